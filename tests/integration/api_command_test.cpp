// `quillora api` against scripted servers: where the key may go, what is sent for fields,
// headers and bodies, retries, and what -i shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/command_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kApiTestKey = "test-key-0123456789abcdef";

class ApiCommand : public ::testing::Test {
 protected:
  // Against `service`, or the server at `base`.
  CommandResult run(const std::vector<std::string>& args, const std::string& input = "",
                    const std::string& base = "") {
    return runCommand(args, {.stdinText = input,
                             .home = &box,
                             .env = {{"QUILLORA_API_KEY", kApiTestKey},
                                     {"QUILLORA_BASE_URL", base.empty() ? service.url() : base}},
                             .clock = &clock});
  }

  TempHome box;
  FakeClock clock;
  TestServer service;
};

// The key is sent only to the base URL's origin: an address elsewhere (another port, host or
// scheme) is refused before anything is sent, and a header cannot replace or carry it.
TEST_F(ApiCommand, TheKeyNeverLeavesItsOrigin) {
  TestServer other;
  const std::string port = std::to_string(service.port());
  for (const std::string& target :
       {other.url() + "/api/user.json", "http://localhost:" + port + "/api/user.json",
        "HTTP://ann:secret@127.0.0.2:" + port + "/api/user.json",
        "https://127.0.0.1:" + port + "/api/user.json", "ftp://127.0.0.1:" + port + "/x"}) {
    SCOPED_TRACE(target);
    auto r = run({"api", target});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("the API key is only sent to " + service.url()));
    EXPECT_THAT(r.err, Not(HasSubstr("secret")));
  }
  auto header = run({"api", "user.json", "-H", "authorization: Bearer other"});
  EXPECT_EQ(header.code, 2);
  EXPECT_THAT(header.err, HasSubstr("use --api-key"));
  for (const char* bad : {"X-Note: a\r\nAuthorization: x", "No colon", ": empty"}) {
    auto r = run({"api", "user.json", "-H", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_THAT(r.err, HasSubstr("invalid header")) << bad;
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(service.requests().empty());

  // The base URL's own origin, written out, is the same as a path.
  service.ok("GET", "/api/user.json", R"({"username":"ann"})");
  auto same = run({"api", service.url() + "/api/user.json"});
  EXPECT_EQ(same.code, 0) << same.err;
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kApiTestKey);
}

TEST_F(ApiCommand, FieldsBodiesAndHeadersAsSent) {
  box.writeFile(box.work() + "/notes.txt", "line one\nline two\n");
  box.writeFile(box.work() + "/body.json", R"({"z": 12345678901234567890, "a": [1.5]})");
  service.ok("POST", "/api/productions.json", R"({"id":12345678901234567890,"b":1,"a":2})");
  service.ok("PUT", "/api/preset/P.json", "{}");
  service.ok("GET", "/api/productions.json", "[]");

  // Typed values, nested keys, arrays and a file's content; the answer's integers stay exact
  // and its keys sorted.
  auto made = run({"api", "productions.json",
                   "-F",  "n=12345678901234567890",
                   "-F",  "r=-0.25",
                   "-F",  "t=true",
                   "-F",  "z=null",
                   "-F",  "s=0x10",
                   "-f",  "k=5",
                   "-F",  "m[title]=Ep",
                   "-f",  "tags[]=a",
                   "-F",  "tags[]=2",
                   "-F",  "notes=@notes.txt",
                   "-H",  "X-Trace: abc",
                   "-H",  "Accept: text/plain"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "{\n  \"a\": 2,\n  \"b\": 1,\n  \"id\": 12345678901234567890\n}\n");

  // --input sends the file as it is and puts the fields into the query; -X chooses the method.
  auto put = run({"api", "/preset/P.json", "-X", "put", "--input", "body.json", "-f", "q=a b"});
  ASSERT_EQ(put.code, 0) << put.err;
  auto piped = run({"api", "productions.json", "--input", "-"}, R"({"from":"stdin"})");
  ASSERT_EQ(piped.code, 0) << piped.err;
  auto get = run({"api", "productions.json?next=http://elsewhere/", "-X", "GET", "-F", "limit=5",
                  "-f", "q=x&y"});
  ASSERT_EQ(get.code, 0) << get.err;

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(json::parse(seen[0].body),
            json::parse(R"({"m":{"title":"Ep"},"n":12345678901234567890,"k":"5",)"
                        R"("notes":"line one\nline two\n","r":-0.25,"s":"0x10","t":true,)"
                        R"("tags":["a",2],"z":null})"));
  EXPECT_THAT(seen[0].body, HasSubstr("12345678901234567890"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Trace"), "abc");
  EXPECT_EQ(seen[0].header("Accept"), "text/plain");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/api/preset/P.json?q=a+b");
  EXPECT_EQ(seen[1].body, R"({"z": 12345678901234567890, "a": [1.5]})");
  EXPECT_EQ(seen[2].body, R"({"from":"stdin"})");
  EXPECT_EQ(seen[3].target, "/api/productions.json?next=http://elsewhere/&q=x%26y&limit=5");
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer " + kApiTestKey);
  EXPECT_EQ(seen[3].body, "");
}

TEST_F(ApiCommand, UsageErrorsSendNothing) {
  box.writeFile(box.work() + "/bad.json", "{nope");
  const std::vector<std::vector<std::string>> cases = {
      {"api", "user.json", "-f", "novalue"},
      {"api", "user.json", "-f", "[x]=1"},
      {"api", "user.json", "-f", "a[]b=1"},
      {"api", "user.json", "-f", "a=1", "-f", "a[b]=2"},
      {"api", "user.json", "-F", "a=@missing.txt"},
      {"api", "user.json", "--input", "bad.json"},
      {"api", "user.json", "--input", "-", "-F", "a=@-"},
      {"api", "user.json", "-X", "GET /x"},
      {"api", "user.json", "-X", "HEAD"},
      {"api", "user.json", "-X", "POST", "--paginate"},
      {"api", "user json"},
      {"api", "user.json", "--limit-rate", "fast"},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_NE(r.code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(service.requests().empty());
}

// A 429 is waited out as Retry-After asks, for a POST too, and the answer after it is printed.
TEST_F(ApiCommand, RetryAfterIsHonoured) {
  int limited = 2;
  TestServer limiting([&](httplib::Server& s) {
    s.Post("/api/production/P/start.json", [&](const httplib::Request&, httplib::Response& res) {
      if (limited-- > 0) {
        res.status = 429;
        res.set_header("Retry-After", "7");
        res.set_content(R"({"status_code":429,"error_type":"rate_limited"})", "application/json");
        return;
      }
      res.set_content(R"({"status_code":200,"data":{"status":1}})", "application/json");
    });
  });
  auto r = run({"api", "production/P/start.json", "-X", "POST"}, "", limiting.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"status\": 1\n}\n");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(7),
                                                                    std::chrono::seconds(7)}));
  EXPECT_EQ(limiting.requests().size(), 3u);
}

// -i shows the final answer's status line and headers on standard error, service text made safe;
// the request's headers (and so the key) are not among them.
TEST_F(ApiCommand, IncludeShowsTheAnswersHead) {
  TestServer heads([&](httplib::Server& s) {
    s.Get("/api/user.json", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Note", "hi\x1b]0;owned\x07");
      res.set_content(R"({"status_code":200,"data":{"username":"ann"}})", "application/json");
    });
  });
  auto r = run({"api", "user.json", "-i", "--debug"}, "", heads.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"username\": \"ann\"\n}\n");
  EXPECT_THAT(r.err, HasSubstr("HTTP/1.1 200 OK\n"));
  EXPECT_THAT(r.err, HasSubstr("Content-Type: application/json\n"));
  EXPECT_THAT(r.err, HasSubstr("X-Note: hi\\x1b]0;owned\\x07\n"));
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos);
  EXPECT_THAT(r.err, Not(HasSubstr(kApiTestKey)));

  // A service error shows its head too, then fails with the service's message.
  service.answer("GET", "/api/production/X.json", 404,
                 R"({"status_code":404,"error_type":"not_found","error_message":"No X."})");
  auto missing = run({"api", "production/X.json", "-i"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("HTTP/1.1 404 Not Found\n"));
  EXPECT_THAT(missing.err, HasSubstr("No X."));
}

}  // namespace
}  // namespace quillora::test
