// The API client against a real local HTTP server: headers, envelope, errors, retries, trace.
#include "client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/curl_api.hpp"
#include "json/json.hpp"
#include "support/fake_clock.hpp"
#include "support/test_server.hpp"

namespace quillora::client {
namespace {

using namespace std::chrono_literals;
using quillora::test::FakeClock;
using quillora::test::TestServer;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Streams {
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
};

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// "data" as written compactly by our writer.
std::string written(const nlohmann::json& data) { return json::WriteJSON(data, false).value(); }

TEST(ClientTest, GetSendsHeadersInOrderAndReturnsData) {
  // Trailing text after the envelope is ignored; "data" comes back as read.
  const std::string data = R"({"b" : 1.50, "a":[1, 2e3,"\u00e9"]})";
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/user.json", [&](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, R"({"status_code":200,"data":)" + data + "}\n{\"ignored\":true} junk");
    });
  });
  Streams st;
  FakeClock clock;
  Client c(srv.url(), "secret-key-1234", false, st.io, clock);
  c.UserAgent = "Quillora-CLI/1.1.12";
  auto got = c.Get("/api/user.json");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(written(*got), R"({"a":[1,2000,"é"],"b":1.5})");

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-key-1234");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");  // even without a body
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quillora-CLI/1.1.12");
  EXPECT_EQ(st.err.str(), "");  // no trace without debug
}

TEST(ClientTest, NoUserAgentWhenEmptyAndEmptyDataWhenAbsent) {
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/info/algorithms.json", [&](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, R"({"status_code":200})");
    });
  });
  Streams st;
  Client c(srv.url(), "k", false, st.io);
  auto got = c.Get("/api/info/algorithms.json");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, json::RawBytes(""));
  EXPECT_FALSE(srv.requests()[0].has("User-Agent"));
}

TEST(ClientTest, PostEncodesBodyCompactSortedEscaped) {
  TestServer srv([&](httplib::Server& s) {
    s.Post(R"(/api/.*)", [&](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, R"({"data":{"uuid":"abc"}})");
    });
  });
  Streams st;
  Client c(srv.url(), "k", false, st.io);
  auto got =
      c.Post("/api/productions.json", nlohmann::json{{"title", "<a&b>"}, {"action", "save"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(written(*got), R"({"uuid":"abc"})");
  ASSERT_TRUE(c.Post("/api/production/x/start.json"));

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"action":"save","title":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].method, "POST");
}

TEST(ClientTest, PostRefusesUnencodableBody) {
  Streams st;
  Client c("http://127.0.0.1:1", "k", false, st.io);
  auto got = c.Post("/api/presets.json", nlohmann::json{{"x", std::nan("")}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("marshaling request: "));
}

TEST(ClientTest, DeleteAndDeleteWithBody) {
  TestServer srv([&](httplib::Server& s) {
    s.Delete("/api/production/p1.json", [&](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, R"({"status_code":200,"data":null})");
    });
    s.Delete("/api/production/p1/webhook.json",
             [&](const httplib::Request&, httplib::Response& res) {
               reply(res, 200, R"({"status_code":404,"error_type":"not_found"})");
             });
  });
  Streams st;
  Client c(srv.url(), "k", false, st.io);
  EXPECT_TRUE(c.Delete("/api/production/p1.json"));
  auto st2 = c.DeleteWithBody("/api/production/p1/webhook.json", {{"webhook", "https://x/<y>"}});
  ASSERT_FALSE(st2);
  ASSERT_NE(errorAs<APIError>(st2.error()), nullptr);
  EXPECT_EQ(errorAs<APIError>(st2.error())->StatusCode, 404);

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, R"({"webhook":"https://x/\u003cy\u003e"})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

// The envelope decides success; the HTTP status does not (429 aside).
TEST(ClientTest, EnvelopeStatusNotHttpStatusDecides) {
  struct Case {
    int http;
    std::string body;
    bool ok;
    std::string result;  // data, or the error message
    int status;          // APIError status when not ok
  };
  const std::vector<Case> cases = {
      {200, R"({"status_code":404,"error_type":"not_found","error_message":"no such thing"})",
       false, "404 not_found: no such thing", 404},
      {500, R"({"status_code":200,"data":[1,2]})", true, "[1,2]", 0},
      {200, R"({"error_type":"oops"})", false, "0 oops", 0},
      {200, R"({"status_code":0,"error_type":"oops","error_message":"broken"})", false,
       "0 oops: broken", 0},
      {200, R"({"status_code":422,"error_message":"bad"})", false, "422 : bad", 422},
      {404, R"({"status_code":200,"error_type":null,"data":"x"})", true, R"("x")", 0},
  };
  std::size_t next = 0;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/thing.json", [&](const httplib::Request&, httplib::Response& res) {
      reply(res, cases[next].http, cases[next].body);
    });
  });
  Streams st;
  Client c(srv.url(), "k", false, st.io);
  for (next = 0; next < cases.size(); ++next) {
    const Case& tc = cases[next];
    SCOPED_TRACE(tc.body);
    auto got = c.Get("/api/thing.json");
    ASSERT_EQ(got.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(written(*got), tc.result);
      continue;
    }
    EXPECT_EQ(got.error().message(), tc.result);
    const APIError* api = errorAs<APIError>(got.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, tc.status);
    EXPECT_EQ(api->Hint, "");
  }
}

TEST(ClientTest, UndecodableBodiesAreParsingErrors) {
  const std::vector<std::string> bodies = {
      "",
      "<html><body>502 Bad Gateway</body></html>",
      R"({"status_code":200,"data":{"a":)",
      R"({"status_code":"200"})",
      R"({"status_code":200.5})",
      R"({"error_type":5})",
      R"({"form_errors":["a"]})",
      R"({"form_errors":"a"})",
      "[1,2]",
      "null",
  };
  std::size_t next = 0;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/x.json",
          [&](const httplib::Request&, httplib::Response& res) { reply(res, 200, bodies[next]); });
  });
  Streams st;
  Client c(srv.url(), "k", false, st.io);
  for (next = 0; next < bodies.size(); ++next) {
    SCOPED_TRACE(bodies[next]);
    auto got = c.Get("/api/x.json");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("parsing response: "));
    EXPECT_GT(got.error().message().size(), std::string("parsing response: ").size());
    EXPECT_EQ(errorAs<APIError>(got.error()), nullptr);
  }
}

// An answer of `size` bytes once decoded: an envelope, then white space. It goes out as it is, or
// gzip-compressed by hand: fixed Huffman codes, the first space a literal, the rest copies of
// 258 bytes at distance 1 (13 bits each), so that gigabytes take a few megabytes.
class SpaceAnswer {
 public:
  static constexpr std::string_view kEnvelope = R"({"status_code":200,"data":1})";

  // `size` is more than the envelope.
  SpaceAnswer(std::uint64_t size, bool gzip) : size_(size), gzip_(gzip) {}

  // The next bytes on the wire, about `want` of them; empty at the end.
  std::string next(std::size_t want) {
    std::string out;
    if (!gzip_) {
      std::uint64_t left = size_ - done_;
      if (done_ == 0) out = kEnvelope;
      out.append(std::min<std::uint64_t>(want, left) - out.size(), ' ');
      done_ += out.size();
      return out;
    }
    if (done_ == 0) {
      out = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
      bits(1, 1, out);  // the last block
      bits(1, 2, out);  // fixed codes
      for (char c : kEnvelope) literal(static_cast<unsigned char>(c), out);
      literal(' ', out);  // what the copies start from
      done_ = kEnvelope.size() + 1;
    }
    while (out.size() < want && done_ + 258 <= size_) {
      bits(0xA3, 13, out);  // length 258 (code 285), distance 1 (code 0)
      done_ += 258;
    }
    if (out.size() < want && !finished_) {
      for (; done_ < size_; ++done_) literal(' ', out);
      bits(0, 7, out);  // end of block
      if (held_ > 0) bits(0, 8 - held_, out);
      std::uint32_t crc = update(0xFFFFFFFF, kEnvelope);
      for (std::uint64_t i = kEnvelope.size(); i < size_; ++i) crc = update(crc, " ");
      for (std::uint32_t v : {crc ^ 0xFFFFFFFF, static_cast<std::uint32_t>(size_)})
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
      finished_ = true;
    }
    return out;
  }

 private:
  // Deflate packs bits from the least significant end.
  void bits(std::uint32_t value, int n, std::string& out) {
    acc_ |= static_cast<std::uint64_t>(value) << held_;
    for (held_ += n; held_ >= 8; held_ -= 8, acc_ >>= 8) out += static_cast<char>(acc_ & 0xFF);
  }
  // A fixed code of eight bits (every byte here is below 144), most significant bit first.
  void literal(unsigned char c, std::string& out) {
    std::uint32_t code = 0x30 + c, reversed = 0;
    for (int i = 0; i < 8; ++i) reversed |= ((code >> i) & 1) << (7 - i);
    bits(reversed, 8, out);
  }
  // CRC-32 of gzip's trailer.
  static std::uint32_t update(std::uint32_t crc, std::string_view data) {
    static const auto table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
        t[i] = c;
      }
      return t;
    }();
    for (unsigned char c : data) crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
    return crc;
  }

  std::uint64_t size_;
  bool gzip_;
  std::uint64_t done_ = 0;  // bytes of the decoded answer written
  bool finished_ = false;
  std::uint64_t acc_ = 0;
  int held_ = 0;
};

// An API answer is held for parsing only up to 64 MiB, counted after its content encoding is
// undone; the transfer stops as soon as the limit is passed, not after the whole answer.
TEST(ClientTest, AnswersAboveTheLimitFail) {
  constexpr std::uint64_t kLimit = 64ULL << 20;
  struct Case {
    std::string name;
    std::uint64_t size;
    bool gzip;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain, at the limit", kLimit, false, true},
      {"plain, a byte over", kLimit + 1, false, false},
      {"gzip, a byte over once inflated", kLimit + 1, true, false},
      {"gzip of 16 GiB", 16ULL << 30, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SpaceAnswer answer(tc.size, tc.gzip);
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> complete{false};
    auto provide = [&](std::size_t, httplib::DataSink& sink) {
      std::string piece = answer.next(64 * 1024);
      if (piece.empty()) {
        complete = true;
        sink.done();
        return true;
      }
      if (!sink.write(piece.data(), piece.size())) return false;
      sent += piece.size();
      return true;
    };
    TestServer srv([&](httplib::Server& s) {
      s.Get("/api/big.json", [&](const httplib::Request&, httplib::Response& res) {
        if (tc.gzip) res.set_header("Content-Encoding", "gzip");
        // A type the server does not compress by itself.
        res.set_chunked_content_provider("application/octet-stream", provide);
      });
    });
    Streams st;
    Client c(srv.url(), "k", false, st.io);
    auto got = c.Get("/api/big.json");
    if (tc.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 1);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "parsing response: answer larger than 64 MiB");
    if (tc.size > 2 * kLimit) {
      // 64 MiB of white space is about 420 kB of gzip; the rest is what the sockets held.
      EXPECT_FALSE(complete);
      EXPECT_LT(sent.load(), 32u << 20);
    }
  }
}

// Nesting counts from the envelope itself: 512 levels in all read, one more fails.
TEST(ClientTest, AnswersNestedTooDeeplyFail) {
  auto envelope = [](int depth) {
    return R"({"data":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/512.json",
          [&](const httplib::Request&, httplib::Response& res) { reply(res, 200, envelope(512)); });
    s.Get("/api/513.json",
          [&](const httplib::Request&, httplib::Response& res) { reply(res, 200, envelope(513)); });
  });
  Streams st;
  Client c(srv.url(), "k", false, st.io);
  auto ok = c.Get("/api/512.json");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->is_array());
  auto deep = c.Get("/api/513.json");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "parsing response: nesting deeper than 512 levels");
}

TEST(ClientTest, FormErrorsDecoding) {
  auto env = parseEnvelope(
      R"({"status_code":400,"error_type":"invalid","form_errors":)"
      R"({"title":["too long",5],"lang":"unknown","bitrate":3,"x":[true,null,1.5,1e21,{"k":[1]}]}})");
  ASSERT_TRUE(env) << env.error().message();
  FormErrors want = {{"title", {"too long", "5"}},
                     {"lang", {"unknown"}},
                     {"bitrate", {"3"}},
                     {"x", {"true", "<nil>", "1.5", "1e+21", "map[k:[1]]"}}};
  EXPECT_EQ(env->formErrors, want);

  auto none = parseEnvelope(R"({"status_code":400,"form_errors":null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->formErrors.empty());
}

TEST(ClientTest, APIErrorMessageAndWithHintCopy) {
  APIError e;
  e.StatusCode = 404;
  e.ErrorType = "not_found";
  e.formErrors = {{"a", {"x"}}};
  EXPECT_EQ(e.message(), "404 not_found");
  APIError h = e.WithHint("Run 'quillora list' to see your productions");
  h.formErrors["a"].push_back("y");
  EXPECT_EQ(e.Hint, "");
  EXPECT_EQ(e.formErrors.at("a"), std::vector<std::string>{"x"});
  EXPECT_EQ(h.Hint, "Run 'quillora list' to see your productions");
  Error err = makeAPIError(h);
  EXPECT_EQ(err.message(), "404 not_found");
  ASSERT_NE(errorAs<APIError>(wrapf(err, "getting production: ")), nullptr);
}

// A server answering `status` (with Retry-After when set) `limited` times before succeeding.
struct RateLimited {
  int limited;
  std::string limitedBody = R"({"status_code":429,"error_type":"rate_limited"})";
  int status = 429;
  std::string retryAfter{};
  int calls = 0;
  void handle(const httplib::Request&, httplib::Response& res) {
    if (calls++ < limited) {
      reply(res, status, limitedBody);
      if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
    } else {
      reply(res, 200, R"({"status_code":200,"data":{"ok":true}})");
    }
  }
};

// `method` on `path`, without the data.
Status callBy(Client& c, const std::string& method, const std::string& path) {
  if (method == "DELETE") return c.Delete(path);
  auto got = method == "GET" ? c.Get(path) : c.Post(path);
  if (!got) return fail(got.error());
  return {};
}

// The retry notices a client gives.
std::vector<std::string>& collectNotices(Client& c, std::vector<std::string>& into) {
  c.retryNotice = [&into](const std::string& line) { into.push_back(line); };
  return into;
}

TEST(ClientTest, RetriesOnceAfter429WithTrace) {
  RateLimited rl{1};
  TestServer srv([&](httplib::Server& s) {
    s.Post("/api/productions.json",
           [&](const httplib::Request& q, httplib::Response& r) { rl.handle(q, r); });
  });
  Streams st;
  FakeClock clock;
  Client c(srv.url(), "abcdefghijkl-wxyz", true, st.io, clock);
  auto got = c.Post("/api/productions.json", nlohmann::json{{"a", 1}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(rl.calls, 2);
  EXPECT_THAT(clock.sleeps(), ElementsAre(4000ms));
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, R"({"a":1})");  // the body is sent again

  const std::string url = srv.url() + "/api/productions.json";
  const std::string attempt = ">> POST " + url + "\n>> Authorization: ****...wxyz\n";
  EXPECT_EQ(st.err.str(), ">> Body: {\"a\":1}\n" + attempt + "<< 429 Too Many Requests\n" +
                              ">> 429 rate limited, retrying in 4s (attempt 1/3)\n" + attempt +
                              "<< 200 OK\n");
  EXPECT_THAT(st.err.str(), Not(HasSubstr("abcdefghijkl")));
}

TEST(ClientTest, FourthRateLimitIsEvaluatedAndNeverAFifthRequest) {
  for (bool envelope : {true, false}) {
    SCOPED_TRACE(envelope);
    RateLimited rl{10};
    if (!envelope) rl.limitedBody = "Too Many Requests";
    TestServer srv([&](httplib::Server& s) {
      s.Get("/api/productions.json",
            [&](const httplib::Request& q, httplib::Response& r) { rl.handle(q, r); });
    });
    Streams st;
    FakeClock clock;
    Client c(srv.url(), "k", false, st.io, clock);
    auto got = c.Get("/api/productions.json");
    ASSERT_FALSE(got);
    EXPECT_EQ(rl.calls, 4);
    EXPECT_THAT(clock.sleeps(), ElementsAre(4000ms, 4000ms, 4000ms));
    if (envelope) {
      ASSERT_NE(errorAs<APIError>(got.error()), nullptr);
      EXPECT_EQ(errorAs<APIError>(got.error())->StatusCode, 429);
    } else {
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("parsing response: "));
    }
  }
}

TEST(ClientTest, RetryDelayDependsOnPathUnlessBackoffIsSet) {
  struct Case {
    std::string path;
    std::chrono::milliseconds backoff;
    std::chrono::milliseconds want;
    std::string traced;
  };
  const std::vector<Case> cases = {
      {"/api/service/s1/ls.json?path=/x", 0ms, 6000ms, "6s"},
      {"/api/production/p/download/out.mp3", 0ms, 10000ms, "10s"},
      {"/api/productions.json?limit=10&offset=0", 0ms, 4000ms, "4s"},
      {"/api/service/s1/ls.json", 2000ms, 2000ms, "2s"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    RateLimited rl{1};
    TestServer srv([&](httplib::Server& s) {
      s.Get(R"(/api/.*)",
            [&](const httplib::Request& q, httplib::Response& r) { rl.handle(q, r); });
    });
    Streams st;
    FakeClock clock;
    Client c(srv.url(), "k", true, st.io, clock);
    c.RetryBackoff = tc.backoff;
    ASSERT_TRUE(c.Get(tc.path));
    EXPECT_THAT(clock.sleeps(), ElementsAre(tc.want));
    EXPECT_THAT(st.err.str(),
                HasSubstr(">> 429 rate limited, retrying in " + tc.traced + " (attempt 1/3)\n"));
  }
}

// Retry-After of a 429 or 503 replaces the fixed delay, up to a minute; a malformed one, or one
// on another status, leaves it. The FakeClock starts at Tue, 14 Nov 2023 22:13:20 GMT.
TEST(ClientTest, RetryAfterReplacesTheFixedDelay) {
  struct Case {
    int status;
    std::string retryAfter;
    std::string path;
    std::chrono::milliseconds backoff;
    std::chrono::milliseconds want;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {429, "3", "/api/productions.json", 0ms, 3000ms,
       "Rate limited; retrying in 3s (attempt 1/3)"},
      {503, "2", "/api/productions.json", 0ms, 2000ms,
       "Service unavailable (503); retrying in 2s (attempt 1/3)"},
      {429, "Tue, 14 Nov 2023 22:13:25 GMT", "/api/user.json", 0ms, 5000ms,
       "Rate limited; retrying in 5s (attempt 1/3)"},
      {503, "Tue, 14 Nov 2023 22:13:27 GMT", "/api/user.json", 0ms, 7000ms,
       "Service unavailable (503); retrying in 7s (attempt 1/3)"},
      {429, "Mon, 13 Nov 2023 08:00:00 GMT", "/api/user.json", 0ms, 0ms,
       "Rate limited; retrying in 0s (attempt 1/3)"},
      {429, "120", "/api/user.json", 0ms, 60000ms, "Rate limited; retrying in 1m0s (attempt 1/3)"},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", "/api/user.json", 0ms, 60000ms,
       "Service unavailable (503); retrying in 1m0s (attempt 1/3)"},
      // The service's wish beats the delay a test or a path would choose.
      {429, "3", "/api/service/s1/ls.json", 2000ms, 3000ms,
       "Rate limited; retrying in 3s (attempt 1/3)"},
      {429, "soon", "/api/user.json", 0ms, 4000ms, "Rate limited; retrying in 4s (attempt 1/3)"},
      {429, "3.5", "/api/service/s1/ls.json", 0ms, 6000ms,
       "Rate limited; retrying in 6s (attempt 1/3)"},
      {503, "", "/api/user.json", 0ms, 4000ms,
       "Service unavailable (503); retrying in 4s (attempt 1/3)"},
      {502, "2", "/api/user.json", 0ms, 4000ms, "Bad gateway (502); retrying in 4s (attempt 1/3)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.retryAfter);
    RateLimited rl{1, "<html>busy</html>", tc.status, tc.retryAfter};
    TestServer srv([&](httplib::Server& s) {
      s.Get(R"(/api/.*)",
            [&](const httplib::Request& q, httplib::Response& r) { rl.handle(q, r); });
    });
    Streams st;
    FakeClock clock;
    Client c(srv.url(), "k", false, st.io, clock);
    c.RetryBackoff = tc.backoff;
    std::vector<std::string> notices;
    collectNotices(c, notices);
    auto got = c.Get(tc.path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(written(*got), R"({"ok":true})");
    EXPECT_EQ(rl.calls, 2);
    EXPECT_THAT(clock.sleeps(), ElementsAre(tc.want));
    EXPECT_THAT(notices, ElementsAre(tc.notice));
    EXPECT_EQ(st.err.str(), "");  // the notice goes only where the run sends it
  }
}

// A busy gateway or service is asked again only by a GET; a 429 by every request.
TEST(ClientTest, BusyAnswersAreRetriedOnlyForGet) {
  struct Case {
    std::string method;
    int status;
    std::string notice;  // empty: not retried
  };
  const std::vector<Case> cases = {
      {"GET", 502, "Bad gateway (502); retrying in 4s (attempt 1/3)"},
      {"GET", 503, "Service unavailable (503); retrying in 4s (attempt 1/3)"},
      {"GET", 504, "Gateway timeout (504); retrying in 4s (attempt 1/3)"},
      {"GET", 500, ""},
      {"GET", 501, ""},
      {"POST", 429, "Rate limited; retrying in 4s (attempt 1/3)"},
      {"POST", 502, ""},
      {"POST", 503, ""},
      {"POST", 504, ""},
      {"DELETE", 503, ""},
      {"DELETE", 429, "Rate limited; retrying in 4s (attempt 1/3)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + std::to_string(tc.status));
    RateLimited busy{1, "<html>busy</html>", tc.status, ""};
    auto handle = [&](const httplib::Request& q, httplib::Response& r) { busy.handle(q, r); };
    TestServer srv([&](httplib::Server& s) {
      s.Get("/api/thing.json", handle);
      s.Post("/api/thing.json", handle);
      s.Delete("/api/thing.json", handle);
    });
    Streams st;
    FakeClock clock;
    Client c(srv.url(), "k", false, st.io, clock);
    std::vector<std::string> notices;
    collectNotices(c, notices);
    Status got = callBy(c, tc.method, "/api/thing.json");
    if (tc.notice.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith("parsing response: "));
      EXPECT_EQ(busy.calls, 1);
      EXPECT_THAT(clock.sleeps(), ::testing::IsEmpty());
      EXPECT_THAT(notices, ::testing::IsEmpty());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(busy.calls, 2);
      EXPECT_THAT(clock.sleeps(), ElementsAre(4000ms));
      EXPECT_THAT(notices, ElementsAre(tc.notice));
    }
  }
}

// A GET still busy at its fourth answer fails exactly as a request that is never retried does.
TEST(ClientTest, BusyToTheLastAttemptFailsAsWithoutRetries) {
  for (std::string body :
       {"<html>down for maintenance</html>",
        R"({"status_code":503,"error_type":"unavailable","error_message":"maintenance"})"}) {
    SCOPED_TRACE(body);
    RateLimited busy{10, body, 503, "1"};
    auto handle = [&](const httplib::Request& q, httplib::Response& r) { busy.handle(q, r); };
    TestServer srv([&](httplib::Server& s) {
      s.Get("/api/thing.json", handle);
      s.Post("/api/thing.json", handle);
    });
    Streams st;
    FakeClock clock;
    Client c(srv.url(), "k", false, st.io, clock);
    std::vector<std::string> notices;
    collectNotices(c, notices);
    auto once = c.Post("/api/thing.json");
    ASSERT_FALSE(once);
    ASSERT_EQ(busy.calls, 1);
    auto retried = c.Get("/api/thing.json");
    ASSERT_FALSE(retried);
    EXPECT_EQ(busy.calls, 5);
    EXPECT_EQ(retried.error().message(), once.error().message());
    EXPECT_EQ(errorAs<APIError>(retried.error()) != nullptr,
              errorAs<APIError>(once.error()) != nullptr);
    EXPECT_THAT(clock.sleeps(), ElementsAre(1000ms, 1000ms, 1000ms));
    EXPECT_THAT(notices, ElementsAre("Service unavailable (503); retrying in 1s (attempt 1/3)",
                                     "Service unavailable (503); retrying in 1s (attempt 2/3)",
                                     "Service unavailable (503); retrying in 1s (attempt 3/3)"));
  }
}

// A connection that ends before any answer (closed, reset) is tried again by a GET, which is
// safe to send twice; other methods report it at once.
TEST(ClientTest, ConnectionsLostBeforeAnAnswerAreRetriedForGet) {
  using Reply = quillora::test::RawServer::Reply;
  const std::string ok = quillora::test::rawResponse(200, "OK", R"({"data":{"ok":true}})");
  struct Case {
    std::string method;
    Reply first;
    std::string notice;  // empty: not retried
  };
  const std::vector<Case> cases = {
      {"GET", {"", false}, "Connection closed; retrying in 4s (attempt 1/3)"},
      {"GET", {"", true}, "Connection reset; retrying in 4s (attempt 1/3)"},
      {"POST", {"", false}, ""},
      {"POST", {"", true}, ""},
      {"DELETE", {"", true}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + (tc.first.reset ? " reset" : " closed"));
    quillora::test::RawServer srv(std::vector<Reply>{tc.first, {ok}});
    Streams st;
    FakeClock clock;
    Client c(srv.url(), "k", false, st.io, clock);
    std::vector<std::string> notices;
    collectNotices(c, notices);
    Status got = callBy(c, tc.method, "/api/thing.json");
    if (tc.notice.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(),
                  StartsWith(tc.method + " " + srv.url() + "/api/thing.json: "));
      EXPECT_EQ(srv.connections(2, 300ms), 1);
      EXPECT_THAT(clock.sleeps(), ::testing::IsEmpty());
      EXPECT_THAT(notices, ::testing::IsEmpty());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(srv.connections(), 2);
      EXPECT_THAT(clock.sleeps(), ElementsAre(4000ms));
      EXPECT_THAT(notices, ElementsAre(tc.notice));
    }
  }
}

// A refused connection is a transport error, never an APIError, and not tried again: nothing
// listens there, and a wrong address should fail at once.
TEST(ClientTest, RefusedConnectionsAreNotRetried) {
  int port;
  {
    TestServer gone;  // a port that was free a moment ago
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Streams st;
  FakeClock clock;
  Client c(base, "k", false, st.io, clock);
  std::vector<std::string> notices;
  collectNotices(c, notices);
  auto got = c.Get("/api/user.json");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("GET " + base + "/api/user.json: "));
  EXPECT_EQ(errorAs<APIError>(got.error()), nullptr);
  EXPECT_THAT(clock.sleeps(), IsEmpty());
  EXPECT_THAT(notices, IsEmpty());
}

TEST(ClientTest, DebugMasksTheKey) {
  struct Case {
    std::string key;
    std::string masked;
  };
  // "Bearer abcd" is exactly 11 characters: fully masked.
  const std::vector<Case> cases = {{"abcd", "****"},
                                   {"abcde", "****...bcde"},
                                   {"", "****"},
                                   {"sk_live_0123456789", "****...6789"}};
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/user.json", [&](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, R"({"status_code":200,"data":{}})");
    });
  });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    Streams st;
    Client c(srv.url(), tc.key, true, st.io);
    ASSERT_TRUE(c.Get("/api/user.json"));
    EXPECT_EQ(st.err.str(), ">> GET " + srv.url() +
                                "/api/user.json\n>> Authorization: " + tc.masked + "\n<< 200 OK\n");
  }
}

// A password in the base URL is shown as "****" in the trace and in errors; the user name stays.
TEST(ClientTest, PasswordInTheBaseURLIsMasked) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"http://ann:s3cret@host/x", "http://ann:****@host/x"},
      {"https://ann:p%40ss:w@example.com:8443", "https://ann:****@example.com:8443"},
      {"http://:pw@host", "http://:****@host"},
      {"http://a:b@c@host/p?q=1", "http://a:****@host/p?q=1"},
      {"http://ann@host/x", "http://ann@host/x"},
      {"http://ann:@host/", "http://ann:@host/"},
      {"http://host/p?next=u:p@elsewhere", "http://host/p?next=u:p@elsewhere"},
      {"http://host#u:p@elsewhere", "http://host#u:p@elsewhere"},
      {"ann:pw@host", "ann:pw@host"},
  };
  for (const auto& [url, shown] : forms) EXPECT_EQ(maskURL(url), shown) << url;

  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/user.json", [&](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, R"({"status_code":200,"data":{}})");
    });
  });
  const std::string port = std::to_string(srv.port());
  Streams st;
  FakeClock clock;
  Client c("http://ann:s3cret@127.0.0.1:" + port, "k", true, st.io, clock);
  ASSERT_TRUE(c.Get("/api/user.json"));
  EXPECT_THAT(st.err.str(), ::testing::StartsWith(">> GET http://ann:****@127.0.0.1:" + port +
                                                  "/api/user.json\n"));

  int gone;
  {
    TestServer closed;
    gone = closed.port();
  }
  c.BaseURL = "http://ann:s3cret@127.0.0.1:" + std::to_string(gone);
  auto got = c.Get("/api/user.json");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("GET http://ann:****@127.0.0.1:" + std::to_string(gone) +
                                    "/api/user.json: "));
  auto download = c.Download(c.BaseURL + "/f.mp3", "/nonexistent/f.mp3");
  ASSERT_FALSE(download);
  EXPECT_THAT(download.error().message(), HasSubstr("GET http://ann:****@127.0.0.1:"));
  EXPECT_THAT(st.err.str() + got.error().message() + download.error().message(),
              Not(HasSubstr("s3cret")));
}

TEST(ClientTest, OverallTimeLimitOfOrdinaryCalls) {
  TestServer* self = nullptr;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/slow.json", [&](const httplib::Request&, httplib::Response& res) {
      self->hold(3s);
      reply(res, 200, R"({"data":1})");
    });
  });
  self = &srv;
  Streams st;
  Client c(srv.url(), "k", false, st.io);
  c.requestTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto got = c.Get("/api/slow.json");
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(got.error().message(), HasSubstr("GET " + srv.url() + "/api/slow.json: "));
}

// A library under the name that is not libcurl (or one too old): the missing function is
// named, with the remedy. The library that is found is loaded once.
TEST(ClientTest, LibcurlIsLoadedOnceAndMustHaveEveryFunction) {
  auto wrong = LoadCurl("libm.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("cannot load libcurl (libm.so.6): "));
  EXPECT_THAT(wrong.error().message(), HasSubstr("curl_global_init"));
  EXPECT_THAT(wrong.error().message(), EndsWith("; install the libcurl4 package"));

  auto first = Curl();
  ASSERT_TRUE(first) << first.error().message();
  auto second = Curl();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

TEST(ClientTest, StatusTextUsesStandardPhrases) {
  EXPECT_EQ(StatusText(200), "200 OK");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(413), "413 Request Entity Too Large");
  EXPECT_EQ(StatusText(500), "500 Internal Server Error");
}

}  // namespace
}  // namespace quillora::client
