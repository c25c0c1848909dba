// Uploads and downloads against local servers: exact lengths, the size ceiling, failures,
// stalls, redirects, and what a failed download leaves on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quillora::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::test::FakeClock;
using quillora::test::rawResponse;
using quillora::test::RawServer;
using quillora::test::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Steps = std::vector<RawServer::Step>;

// The io member points at the three streams above it, so they must be declared first, and the
// object must stay in place for as long as a client writes through it.
struct TransferStreams {
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
};

// The framework builds a new fixture for each test, so the directory, the streams and the clock
// start out empty. Tests that want a progress bar use a TransferStreams of their own and mark its
// error stream as a terminal.
class TransferTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned. A file of the same name is overwritten.
  std::string write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // A file that cannot be opened reads as an empty string, so a check for absence has to go
  // through entries().
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names are sorted because directory order is unspecified. Dot files are included, which is
  // how leftover parts and temporary files show up.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path dir_ = tmp_.path();
  TransferStreams st_;
  // Retry waits are recorded here instead of being slept. Stall and header limits are another
  // matter: those tests run against real time.
  FakeClock clock_;
};

const std::string kOK = R"({"status_code":200,"data":{"uuid":"p1"}})";

// `head`, then `piece` `times` times 100 ms apart, then `tail`.
Steps trickle(const std::string& head, const std::string& piece, int times,
              const std::string& tail) {
  // With 40 pieces the answer takes about 4 s, which is longer than the 3.5 s within which the
  // tests expect a client with one-second limits to give up.
  Steps steps{{0ms, head}};
  for (int i = 0; i < times; ++i) steps.push_back({100ms, piece});
  steps.push_back({0ms, tail});
  return steps;
}

// A file of `size` zero bytes that exists only in memory.
class ZeroFile : public ReadableFile {
 public:
  // Serves uploads of hundreds of megabytes without touching the disk; the matching size has to be
  // supplied through fileOps.size.
  explicit ZeroFile(std::uint64_t size) : left_(size) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The minimum is taken in 64 bits, so a large remainder is not cut down to size_t before the
    // comparison. With 100 bytes left and room for 65536 it gives 100, and the next call gives 0,
    // which marks the end.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    std::memset(buf, 0, k);
    left_ -= k;
    return k;
  }

 private:
  std::uint64_t left_;
};

// The length must be known before the first byte of a file is read, so it is worked out from file
// sizes and part headers. An error of one byte shows either as a short body or as extra bytes
// after it.
TEST_F(TransferTest, UploadLengthIsExactForOneAndSeveralFiles) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::string description;
  };
  // Quotes, an apostrophe and spaces in the names change the length of the part headers once they
  // are written out, and the empty file is a part with headers only.
  const std::vector<Case> cases = {
      {{{"episode.wav", std::string(300000, 'a')}}, "Uploading episode.wav"},
      {{{"my track \"one\".wav", "first"},
        {"it's a b.flac", std::string(70000, 'b')},
        {"empty.wav", ""}},
       "Uploading"},
  };
  for (const Case& tc : cases) {
    RawServer srv(rawResponse(200, "OK", kOK));
    std::vector<UploadFile> files;
    for (const auto& [name, content] : tc.files)
      files.push_back({"input_file", write(name, content)});
    Client c(srv.url(), "key-12345678", false, st_.io, clock_);
    auto body = c.Upload("/api/production/p1/upload.json", files);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, kOK);  // the whole envelope, not only "data"

    auto cap = srv.captured();
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_THAT(cap[0].head, StartsWith("POST /api/production/p1/upload.json HTTP/1.1\r\n"));
    EXPECT_THAT(cap[0].head, HasSubstr("Content-Type: multipart/form-data; boundary="));
    EXPECT_THAT(cap[0].head, HasSubstr("Authorization: Bearer key-12345678\r\n"));
    // A chunked body would carry no Content-Length at all.
    EXPECT_THAT(cap[0].head, ::testing::Not(HasSubstr("chunked")));
    // libcurl can add "Expect: 100-continue" to larger uploads by itself and then waits for an
    // interim answer before it sends the body.
    EXPECT_THAT(cap[0].head, ::testing::Not(HasSubstr("Expect")));
    // Without this, a missing length would count as 0 and an empty body would pass the comparison
    // that follows.
    EXPECT_GT(cap[0].declared, 0u);
    EXPECT_EQ(cap[0].body.size(), cap[0].declared);
    EXPECT_FALSE(cap[0].extra);
    for (const auto& [name, content] : tc.files) {
      // The blank line before and the line break after pin the content down at both ends, so
      // nothing may be converted or added. For empty.wav the searched text is simply three line
      // breaks in a row.
      EXPECT_THAT(cap[0].body,
                  HasSubstr("Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n"));
    }
    EXPECT_EQ(st_.err.str(), "");  // no terminal, no bar
  }
}

TEST_F(TransferTest, UploadProgressBarOnTerminal) {
  // A single file is named in front of the bar; with several the bar covers the whole upload and
  // has no name.
  for (bool several : {false, true}) {
    // New streams for each pass, so the check of the ending cannot be met by the bar of the pass
    // before.
    TransferStreams st;
    st.io.errIsTerminal = true;
    RawServer srv(rawResponse(200, "OK", kOK));
    std::vector<UploadFile> files = {{"input_file", write("a.wav", std::string(1000, 'x'))}};
    if (several) files.push_back({"image", write("cover.png", "png")});
    Client c(srv.url(), "k", false, st.io, clock_);
    ASSERT_TRUE(c.Upload("/api/production/p1/upload.json", files));
    std::string total = std::to_string(srv.captured()[0].declared);
    std::string err = st.err.str();
    // The bar is 30 characters wide and each redraw starts with a carriage return, so the finished
    // state is a full row of '=' after one.
    EXPECT_THAT(err, HasSubstr((several ? "\rUploading 100% [" : "\rUploading a.wav 100% [") +
                               std::string(30, '=') + "]"));
    // The line break after the closing bracket leaves the cursor on a new line for whatever is
    // printed next.
    EXPECT_TRUE(err.ends_with(")\n")) << err;
  }
}

TEST_F(TransferTest, UploadCeilingIsCheckedBeforeAnyTraffic) {
  // Two files of 2684354560 bytes make exactly 5368709120, the 5 GiB limit. With one extra byte in
  // the second file the sum is 5368709121, the number in the expected message.
  const std::uint64_t half = kMaxUploadSize / 2;
  for (std::uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    RawServer srv(rawResponse(200, "OK", kOK));
    Client c(srv.url(), "k", false, st_.io, clock_);
    // The sizes are made up, so neither file has to exist, and the limit is tested on the sum of
    // both rather than on one file.
    c.fileOps.size = [&](const std::string& p) -> Result<std::uint64_t> {
      return p == "b.wav" ? half + extra : half;
    };
    // Nothing is streamed: opening fails as soon as the body is read.
    c.fileOps.open = [](const std::string& p) -> Result<std::unique_ptr<ReadableFile>> {
      return fail(errorf("open {}: permission denied", p));
    };
    auto got = c.Upload("/api/production/p1/upload.json",
                        {{"input_file", "a.wav"}, {"input_file", "b.wav"}});
    ASSERT_FALSE(got);
    if (extra == 0) {
      // Exactly 5 GiB passes the ceiling and gets as far as streaming.
      EXPECT_EQ(got.error().message(), "POST " + srv.url() +
                                           "/api/production/p1/upload.json: opening a.wav: open "
                                           "a.wav: permission denied");
      // The request did go out, so the failure comes from reading the body and not from the size
      // check.
      ASSERT_EQ(srv.connections(), 1);
      // The declared length also counts the multipart headers and boundaries. The limit applies to
      // the file sizes alone, or this upload would have been refused.
      EXPECT_GT(srv.captured()[0].declared, kMaxUploadSize);
    } else {
      EXPECT_EQ(got.error().message(),
                "total file size 5368709121 bytes exceeds maximum upload size of 5 GB");
      // No connection at all: the refusal comes before the client contacts the server.
      EXPECT_EQ(srv.connections(), 0);
    }
  }
}

TEST_F(TransferTest, UploadFileErrors) {
  RawServer srv(rawResponse(200, "OK", kOK));
  Client c(srv.url(), "k", false, st_.io, clock_);
  std::string good = write("good.wav", "data");

  // A missing file fails before any request.
  std::string missing = (dir_ / "missing.wav").string();
  // The good file comes first, so the test shows that all files are looked at before a request is
  // made, not one after another while sending.
  auto got = c.Upload("/u", {{"input_file", good}, {"input_file", missing}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("opening " + missing + ": "));
  EXPECT_EQ(srv.connections(), 0);

  // The second file cannot be opened once streaming has begun.
  std::string locked = write("locked.wav", "more");
  // Kept outside the lambda, which holds it by reference and still opens the good file the normal
  // way.
  auto real = osFileOps();
  // The locked file does exist, so looking up its size succeeds and only opening it fails.
  c.fileOps.open = [&](const std::string& p) -> Result<std::unique_ptr<ReadableFile>> {
    if (p == locked) return fail(Error("boom"));
    return real.open(p);
  };
  got = c.Upload("/u", {{"input_file", good}, {"input_file", locked}});
  ASSERT_FALSE(got);
  // Failures during the transfer carry the method and URL in front; the missing file above was
  // reported without them because no request had started.
  EXPECT_EQ(got.error().message(), "POST " + srv.url() + "/u: opening " + locked + ": boom");

  // A read error while copying.
  struct Broken : ReadableFile {
    // Opening works and the first read fails, which gives a message that names the copying and not
    // the opening.
    Result<std::size_t> read(char*, std::size_t) override { return fail(Error("disk gone")); }
  };
  c.fileOps.open = [](const std::string&) -> Result<std::unique_ptr<ReadableFile>> {
    // The conversion to the base pointer is spelled out because the return type wraps that pointer
    // in a Result.
    return std::unique_ptr<ReadableFile>(std::make_unique<Broken>());
  };
  got = c.Upload("/u", {{"input_file", good}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "POST " + srv.url() + "/u: copying file data: disk gone");
}

TEST_F(TransferTest, UploadAnswers) {
  struct Case {
    std::string response;
    bool ok;
    // The expected error text or, when ok is true, the body that Upload must return.
    std::string message;
    // The status held by the APIError, or 0 when the failure must not be an APIError at all.
    int apiStatus;
  };
  // An answer in the service's error format becomes an APIError with its own status; any other
  // failure quotes the body as it came. In the 413 row the server sends "Payload Too Large" but
  // the message has "Request Entity Too Large", so the phrase is not taken from the status line. A
  // successful body is handed back even when it is not JSON.
  const std::vector<Case> cases = {
      {rawResponse(500, "Internal Server Error", "something broke\n", "text/plain"), false,
       "upload failed (500 Internal Server Error): something broke\n", 0},
      {rawResponse(404, "Not Found", R"({"status_code":404,"error_type":"not_found"})"), false,
       "404 not_found", 404},
      // An error envelope fails the upload even with HTTP 200.
      {rawResponse(200, "OK",
                   R"({"status_code":400,"error_type":"invalid","error_message":"bad"})"),
       false, "400 invalid: bad", 400},
      {rawResponse(413, "Payload Too Large", "<html>too big</html>", "text/html"), false,
       "upload failed (413 Request Entity Too Large): <html>too big</html>", 0},
      {rawResponse(201, "Created", "not json"), true, "not json", 0},
  };
  std::string f = write("a.wav", "abc");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    RawServer srv(tc.response);
    Client c(srv.url(), "k", false, st_.io, clock_);
    auto got = c.Upload("/api/preset/x/upload.json", {{"image", f}});
    ASSERT_EQ(got.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*got, tc.message);
      // A success holds no error, so the checks below must not run for it.
      continue;
    }
    EXPECT_EQ(got.error().message(), tc.message);
    // errorAs gives a null pointer when the error is of another type, which is what tells the two
    // kinds of failure apart.
    const APIError* api = errorAs<APIError>(got.error());
    if (tc.apiStatus == 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, tc.apiStatus);
    }
    EXPECT_EQ(srv.connections(), 1);  // never retried here
  }
}

// A download is a GET: a reset and a busy file host are waited out (Retry-After honoured, the
// download delay otherwise) and the file arrives whole, with nothing else left behind.
TEST_F(TransferTest, DownloadsAreRetriedLikeOtherGets) {
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\nbusy";
  // One reply for each connection, in order: a reset without any answer, the busy answer, then the
  // file.
  RawServer files(std::vector<RawServer::Reply>{
      {"", true}, {busy}, {rawResponse(200, "OK", "take two", "audio/mpeg")}});
  Client c(files.url(), "k", false, st_.io, clock_);
  std::vector<std::string> notices;
  c.retryNotice = [&](const std::string& line) { notices.push_back(line); };
  auto got = c.Download(files.url() + "/download/t/ep.mp3", (dir_ / "ep.mp3").string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(read(dir_ / "ep.mp3"), "take two");
  EXPECT_THAT(entries(), ElementsAre("ep.mp3"));
  EXPECT_EQ(files.connections(), 3);
  // The reset carries no hint, so the download delay of 10 s applies. The 503 asks for 2 s through
  // Retry-After, and that is used in its place, not added to it.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(10000ms, 2000ms));
  EXPECT_THAT(notices, ElementsAre("Connection reset; retrying in 10s (attempt 1/3)",
                                   "Service unavailable (503); retrying in 2s (attempt 2/3)"));
}

// Keeps its connections open between answers, except that the first connection's upload is
// read whole and then dropped without an answer. Uploads on later connections are answered.
class DropsFirstUpload {
 public:
  DropsFirstUpload() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is chosen by the system at bind, so it is read back before the thread starts and
    // url() is right from the beginning.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DropsFirstUpload() {
    // Set before the socket is shut down, so the loop in serve ends instead of waiting for another
    // connection.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int uploads() const { return uploads_.load(); }

 private:
  void serve() {
    // n is the number of the connection and not of the request; the rule that drops an upload
    // applies only while it is 0.
    for (int n = 0; !stop_; ++n) {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept fails once the destructor has shut the listening socket down, which is how the
      // thread gets out of its wait.
      if (c < 0) return;
      // Kept across the requests of one connection, because a read can bring in the start of the
      // next request along with the end of this one.
      std::string buf;
      char chunk[65536];
      while (true) {
        // One request: its head, then Content-Length bytes of body.
        std::size_t end;
        // The break inside leaves only this loop. A closed connection is then recognised by end
        // still being npos.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
          if (got <= 0) break;
          buf.append(chunk, static_cast<std::size_t>(got));
        }
        if (end == std::string::npos) break;
        const std::string head = buf.substr(0, end);
        // Stays 0 for a request without a Content-Length, such as a GET, which then ends at its
        // blank line.
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos)
          length = std::stoul(head.substr(at + 16));
        // The 4 is the blank line that ends the head. With the head ending at 100 and a length of
        // 10, the request is complete at 114 bytes.
        while (buf.size() < end + 4 + length) {
          ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
          if (got <= 0) break;
          buf.append(chunk, static_cast<std::size_t>(got));
        }
        // Removes just the request that was read and leaves anything after it for the next turn.
        buf.erase(0, end + 4 + length);
        const bool upload = head.starts_with("POST");
        if (upload) ++uploads_;
        // Leaves the loop after the whole body was read and counted, so the client sees the
        // connection close with no answer. It cannot know whether the upload was accepted.
        if (upload && n == 0) break;
        // The length lets the client find the end of the answer without the connection being
        // closed, so the next request can use the same connection.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(kOK.size()) + "\r\n\r\n" + kOK;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // Written by the test's thread and read by the serving one; uploads_ crosses the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> uploads_{0};
  std::thread thread_;
};

// An upload on a reused connection that breaks before its answer is not sent again behind the
// retry policy's back (libcurl would, on a new connection): the attempt fails, and the server
// got the body once.
TEST_F(TransferTest, UploadOnABrokenReusedConnectionIsNotSentAgainSilently) {
  DropsFirstUpload srv;
  // Declared after the server and therefore destroyed before it. The serving thread may sit in
  // recv until the peer closes, and the server's destructor waits for that thread.
  Client c(srv.url(), "k", false, st_.io, clock_);
  // The completed GET leaves an open connection that the upload then reuses. On a new connection
  // the silent resend this test guards against would not come into play.
  ASSERT_TRUE(c.Get("/api/me.json"));
  auto got = c.Upload("/api/production/p1/upload.json", {{"input_file", write("a.wav", "RIFF")}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("connection lost while sending the upload"));
  // The error message alone would not rule out a second sending, so the server's own count is
  // checked.
  EXPECT_EQ(srv.uploads(), 1);
}

TEST_F(TransferTest, UploadStallsWhenThePeerStopsReading) {
  // The server reads the head and then nothing more, so the client can send only until the socket
  // buffers are full.
  RawServer srv(rawResponse(200, "OK", kOK), /*readBody=*/false);
  TransferStreams st;
  st.io.errIsTerminal = true;
  Client c(srv.url(), "k", false, st.io, clock_);
  c.stallTimeout = 1s;
  const std::uint64_t size = 256ULL << 20;  // far more than the socket buffers hold
  // Size and content are both made up and have to agree: the 256 MiB announced here are what
  // ZeroFile delivers.
  c.fileOps.size = [&](const std::string&) -> Result<std::uint64_t> { return size; };
  c.fileOps.open = [&](const std::string&) -> Result<std::unique_ptr<ReadableFile>> {
    return std::unique_ptr<ReadableFile>(std::make_unique<ZeroFile>(size));
  };
  auto start = std::chrono::steady_clock::now();
  auto got = c.Upload("/u", {{"input_file", "big.wav"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "upload stalled: no data sent for 1s");
  // Loose on purpose: the limit is 1 s, and the bound only has to show that the upload does not
  // hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The bar is abandoned where it stopped, not completed.
  EXPECT_THAT(st.err.str(), ::testing::Not(HasSubstr("100%")));
}

// Once the body is out, the answer must start in time, end its header block in time, keep a
// pace and come whole; a server that keeps the connection but never answers does not hold the
// upload forever.
TEST_F(TransferTest, UploadAnswerIsBoundedAndComplete) {
  struct Case {
    Steps answer;
    // Failures in reading the header block are reported with the request in front; the time and
    // pace limits have a message of their own.
    bool named;           // the message starts with the method and URL
    std::string message;  // a pattern
  };
  // The first server says nothing for 10 s. The second sends one header line every 100 ms and
  // would finish its valid answer after 4 s. The third sends a body of one byte per 100 ms, about
  // 10 bytes a second against a minimum of 100. The last closes in the middle of its headers.
  const std::vector<Case> cases = {
      {{{10s, ""}}, false, "no answer for 1s"},
      {trickle("HTTP/1.1 200 OK\r\n", "X-Wait: still here\r\n", 40,
               "Content-Length: " + std::to_string(kOK.size()) + "\r\n\r\n" + kOK),
       true, "timeout awaiting response headers"},
      {trickle("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", " ", 40, ""), false,
       "upload stalled: only [0-9]+ bytes received in 1s"},
      {{{0ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"}},
       true,
       "connection closed before the response headers ended"},
  };
  std::string f = write("a.wav", "abc");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    RawServer srv(tc.answer);
    Client c(srv.url(), "k", false, st_.io, clock_);
    c.answerTimeout = 1s;
    c.headerTimeout = 1s;
    // Together with the window below, fewer than 100 bytes in one second counts as a stall, even
    // though bytes do keep coming.
    c.minRate = 100;  // bytes per second
    c.rateWindow = 1s;
    auto start = std::chrono::steady_clock::now();
    auto got = c.Upload("/u", {{"input_file", f}});
    ASSERT_FALSE(got) << *got;
    // MatchesRegex has to match the whole message, so text added before or after it fails the test
    // as well.
    EXPECT_THAT(got.error().message(),
                MatchesRegex((tc.named ? "POST " + srv.url() + "/u: " : "") + tc.message));
    // Less than the 4 s a trickled answer takes, so the client must have given up by itself and
    // not waited for the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
    EXPECT_EQ(srv.captured()[0].body.size(), srv.captured()[0].declared);  // all of it was sent
  }
}

TEST_F(TransferTest, DownloadFollowsRedirectAndReplacesAtomically) {
  const std::string content(200000, 'z');
  TestServer srv([&](httplib::Server& s) {
    s.Get("/files/out.mp3", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/cdn/out.mp3", 302);
    });
    s.Get("/cdn/out.mp3", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "audio/mpeg");
    });
  });
  // Something is already at the destination, so the test covers replacing a file and not merely
  // creating one.
  std::string dest = write("out.mp3", "old");
  Client c(srv.url(), "k", false, st_.io, clock_);
  auto st = c.Download(srv.url() + "/files/out.mp3", dest);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(read(dest), content);
  EXPECT_THAT(entries(), ElementsAre("out.mp3"));  // no temporary file left
  // The download is written under another name first. The permissions of the final file are
  // checked so that it ends up readable by its owner and not writable by everyone.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_NE(fs::status(dest).permissions() & fs::perms::owner_read, fs::perms::none);
}

TEST_F(TransferTest, DownloadFailureLeavesNoFileAndExistingUntouched) {
  // The handlers need the server that is still being constructed when they are set up. They go
  // through this pointer, which is filled in before the first request.
  TestServer* self = nullptr;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"status_code":404,"error_type":"not_found"})", "application/json");
    });
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      // 100000 bytes are announced and only 1000 sent, so the client knows that the file is
      // incomplete.
      res.set_content_provider(100000, "audio/mpeg",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   // Ends early when the server shuts down, so the test does not
                                   // have to sit out the 10 s after the client has given up.
                                   self->hold(10s);
                                   return false;
                                 }
                                 sink.write(std::string(1000, 'p').data(), 1000);
                                 return true;
                               });
    });
    s.Get("/drop", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "audio/mpeg",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // connection closed mid-body
                                 sink.write(std::string(1000, 'p').data(), 1000);
                                 return true;
                               });
    });
  });
  self = &srv;
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/missing", "download failed: 404 Not Found"},
      {"/stall", "download stalled: no data received for 1s"},
      {"/drop", "writing file: GET " + srv.url() + "/drop: "},
  };
  Client c(srv.url(), "k", false, st_.io, clock_);
  c.stallTimeout = 1s;
  // The pass without an existing file goes first, while the directory is still empty. In the
  // second pass the file is written anew before each case.
  for (bool existing : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.path + (existing ? " over an existing file" : ""));
      std::string dest = (dir_ / "result.mp3").string();
      if (existing) write("result.mp3", "precious");
      auto st = c.DownloadWithProgress(srv.url() + tc.path, dest);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), StartsWith(tc.message));
      if (existing) {
        EXPECT_EQ(read(dest), "precious");
        EXPECT_THAT(entries(), ElementsAre("result.mp3"));
      } else {
        EXPECT_TRUE(entries().empty());
      }
    }
  }
  // None of these failures led to a wait, so none of them was treated as worth a retry.
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(TransferTest, DownloadRetriesRateLimitsOnDownloadPaths) {
  int calls = 0;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/api/production/p1/download/out.mp3",
          [&](const httplib::Request&, httplib::Response& res) {
            // Only the first request is refused, so exactly one retry is needed. The answer has no
            // Retry-After, which leaves the client with its own 10 s delay.
            if (calls++ == 0) {
              res.status = 429;
              res.set_content("slow down", "text/plain");
              return;
            }
            res.set_content("audio", "audio/mpeg");
          });
  });
  Client c(srv.url(), "k", false, st_.io, clock_);
  std::string dest = (dir_ / "out.mp3").string();
  ASSERT_TRUE(c.Download(srv.url() + "/api/production/p1/download/out.mp3", dest));
  EXPECT_EQ(read(dest), "audio");
  EXPECT_THAT(clock_.sleeps(), ElementsAre(10000ms));
}

TEST_F(TransferTest, ApiKeyOnlyToTheServiceOrigin) {
  // Set up first because the handler for /away needs its address.
  TestServer other([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("elsewhere", "audio/mpeg");
    });
  });
  TestServer service([&](httplib::Server& s) {
    s.Get("/own", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("own", "audio/mpeg");
    });
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url() + "/file", 302);
    });
  });
  Client c(service.url(), "secret", false, st_.io, clock_);
  std::string dest = (dir_ / "f").string();

  ASSERT_TRUE(c.Download(service.url() + "/own", dest));
  ASSERT_TRUE(c.Download(other.url() + "/file", dest));  // another port: another origin
  ASSERT_TRUE(c.Download(service.url() + "/away", dest));
  EXPECT_EQ(read(dest), "elsewhere");

  auto mine = service.requests();
  // The request for its own file and the one for the redirect. Both went to the service's origin
  // and carry the key.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(mine[1].header("Authorization"), "Bearer secret");
  auto theirs = other.requests();
  // One request was made directly and one came through the redirect. Neither may carry the key, so
  // the header must also be dropped when a request moves to another origin.
  ASSERT_EQ(theirs.size(), 2u);
  for (const auto& r : theirs) EXPECT_FALSE(r.has("Authorization"));
}

TEST_F(TransferTest, DownloadWithoutReplacing) {
  TestServer srv([&](httplib::Server& s) {
    s.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("new", "audio/mpeg");
    });
  });
  Client c(srv.url(), "k", false, st_.io, clock_);
  std::string taken = write("taken.mp3", "old");
  // Keep turns an existing file into an error of its own type, which a caller can recognise and
  // which names the path.
  auto st = c.Download(srv.url() + "/f", taken, Existing::Keep);
  ASSERT_FALSE(st);
  ASSERT_NE(errorAs<FileExistsError>(st.error()), nullptr);
  EXPECT_EQ(errorAs<FileExistsError>(st.error())->Path, taken);
  EXPECT_EQ(read(taken), "old");
  std::string fresh = (dir_ / "fresh.mp3").string();
  // The same mode still creates a file when the name is free.
  ASSERT_TRUE(c.Download(srv.url() + "/f", fresh, Existing::Keep));
  EXPECT_EQ(read(fresh), "new");
  EXPECT_THAT(entries(), ElementsAre("fresh.mp3", "taken.mp3"));
}

// A file fetched again replaces what is there only when it is the file saved before.
TEST_F(TransferTest, DownloadWithAKnownDigestKeepsOnlyThatFile) {
  TestServer srv([&](httplib::Server& s) {
    s.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("new", "audio/mpeg");
    });
  });
  Client c(srv.url(), "k", false, st_.io, clock_);
  std::string dest = write("a.mp3", "old");
  // SHA-256 of "other", then of "new".
  const std::string ofOther = "d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa";
  const std::string ofNew = "11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";
  // The digest is that of the bytes to be fetched, not of the file on disk: "old" is at the
  // destination in both calls, and only the digest of "new" lets the download replace it.
  auto wrong = c.Download(srv.url() + "/f", dest, Existing::Replace, {"", {}, ofOther});
  ASSERT_FALSE(wrong);
  EXPECT_NE(errorAs<DigestMismatch>(wrong.error()), nullptr) << wrong.error().message();
  EXPECT_EQ(read(dest), "old");
  EXPECT_THAT(entries(), ElementsAre("a.mp3"));  // no part left either
  auto right = c.Download(srv.url() + "/f", dest, Existing::Replace, {"", {}, ofNew});
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(read(dest), "new");
}

TEST_F(TransferTest, DownloadProgressNeedsAKnownLength) {
  TestServer srv([&](httplib::Server& s) {
    s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [](size_t offset, httplib::DataSink& sink) {
        // Called with offsets 0, 1000 and 2000, each adding 1000 bytes; at 3000 the stream is
        // ended, which makes the size checked below.
        if (offset < 3000) {
          sink.write(std::string(1000, 'c').data(), 1000);
        } else {
          sink.done();
        }
        return true;
      });
    });
    s.Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2048, 's'), "audio/mpeg");
    });
  });
  TransferStreams st;
  st.io.errIsTerminal = true;
  Client c(srv.url(), "k", false, st.io, clock_);
  ASSERT_TRUE(c.DownloadWithProgress(srv.url() + "/chunked", (dir_ / "c.mp3").string()));
  EXPECT_EQ(fs::file_size(dir_ / "c.mp3"), 3000u);
  // Without a total there is no percentage to show, so nothing is drawn even on a terminal.
  EXPECT_EQ(st.err.str(), "");
  ASSERT_TRUE(c.DownloadWithProgress(srv.url() + "/sized", (dir_ / "s.mp3").string()));
  std::string drawn = st.err.str();
  EXPECT_TRUE(drawn.ends_with("\rs.mp3 100% [" + std::string(30, '=') + "] (2.0/2.0 kB)\n"))
      << drawn;
  // Plain Download stays quiet on the same terminal, so the text must be unchanged since the last
  // call.
  ASSERT_TRUE(c.Download(srv.url() + "/sized", (dir_ / "quiet.mp3").string()));
  EXPECT_EQ(st.err.str(), drawn);
}

TEST_F(TransferTest, DownloadWaitsForHeadersOnlySoLong) {
  TestServer* self = nullptr;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      // Ten times longer than the limit set below, so the headers cannot arrive in time.
      self->hold(5s);
      res.set_content("late", "audio/mpeg");
    });
  });
  self = &srv;
  Client c(srv.url(), "k", false, st_.io, clock_);
  c.headerTimeout = 500ms;
  auto st = c.Download(srv.url() + "/slow", (dir_ / "x").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GET " + srv.url() + "/slow: timeout awaiting response headers");
  EXPECT_TRUE(entries().empty());
}

// Header lines that trickle in do not extend the wait for the header block, and a body that
// trickles in has stalled although bytes keep coming; a slow body that keeps the pace is whole.
TEST_F(TransferTest, TricklingDownloadsEnd) {
  struct Case {
    Steps answer;
    std::string message;  // a pattern; empty when the download succeeds
  };
  // One byte per 100 ms is about 10 bytes a second and too slow for the minimum of 100. The last
  // case sends 50 bytes per 100 ms, about 500 a second: it also takes 4 s but never falls below
  // the pace, so all 2000 bytes arrive.
  const std::vector<Case> cases = {
      {trickle("HTTP/1.1 200 OK\r\n", "X-Wait: still here\r\n", 40, "Content-Length: 2\r\n\r\nok"),
       "GET http://127\\.0\\.0\\.1:[0-9]+/f: timeout awaiting response headers"},
      {trickle("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", "x", 40, ""),
       "download stalled: only [0-9]+ bytes received in 1s"},
      {trickle("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", std::string(50, 'y'), 40, ""),
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    RawServer srv(tc.answer);
    Client c(srv.url(), "k", false, st_.io, clock_);
    c.headerTimeout = 1s;
    c.minRate = 100;  // bytes per second
    c.rateWindow = 1s;
    std::string dest = (dir_ / "f.mp3").string();
    auto start = std::chrono::steady_clock::now();
    auto st = c.Download(srv.url() + "/f", dest);
    if (tc.message.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(read(dest), std::string(2000, 'y'));
      // Taken away so that it does not count as a leftover in the entries() check of another case.
      fs::remove(dest);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), MatchesRegex(tc.message));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);  // the answer takes 4 s
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(TransferTest, DownloadIntoMissingDirectory) {
  TestServer srv([&](httplib::Server& s) {
    s.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("x", "audio/mpeg");
    });
  });
  Client c(srv.url(), "k", false, st_.io, clock_);
  std::string dest = (dir_ / "no" / "such" / "f.mp3").string();
  auto st = c.Download(srv.url() + "/f", dest);
  ASSERT_FALSE(st);
  // Missing directories are not created, and the message names the file that was asked for, not a
  // temporary name beside it.
  EXPECT_THAT(st.error().message(), StartsWith("creating file: open " + dest + ": "));
}

// The real write-back calls with a 1 MiB window, logged (offset+length in KiB); a call whose text
// is in `fail` answers that errno value instead of running.
struct LoggedDisk {
  std::vector<std::string> log;
  std::map<std::string, int> fail;

  WriteBackOps ops() {
    WriteBackOps real = osWriteBackOps();
    WriteBackOps o = real;
    o.window = 1 << 20;
    // start and settle take the same arguments, so one wrapper serves both; what gives the word in
    // the log and call does the real work.
    auto range = [this](const char* what, auto call) {
      return [this, what, call](int fd, std::uint64_t offset, std::uint64_t length) {
        // Shifting by 10 turns bytes into KiB. An offset and a length of 1048576 bytes with
        // "start" give "start 1024+1024".
        std::string text = fmt::format("{} {}+{}", what, offset >> 10, length >> 10);
        // Logged before the failure is decided, so a call made to fail is still in the log, as its
        // last entry when nothing follows.
        log.push_back(text);
        return fail.contains(text) ? fail[text] : call(fd, offset, length);
      };
    };
    o.start = range("start", real.start);
    o.settle = range("settle", real.settle);
    o.sync = [this, real](int fd) {
      log.push_back("sync");
      return fail.contains("sync") ? fail["sync"] : real.sync(fd);
    };
    return o;
  }
};

// 5.5 MiB that differ from byte to byte: a window written twice or out of place shows.
std::string patterned() {
  // That is 5767168 bytes: five full windows of 1 MiB and half a window that never fills.
  std::string s((11 << 20) / 2, '\0');
  // The first term alone repeats every 256 bytes, so all windows would look the same. The slow
  // second term shifts the pattern as the file goes on, and swapped windows become visible.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

TEST_F(TransferTest, LargeDownloadIsWrittenBackWhileItArrives) {
  const std::string content = patterned();
  TestServer srv([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "audio/wav");
    });
  });
  LoggedDisk disk;
  Client c(srv.url(), "k", false, st_.io, clock_);
  c.writeBackOps = disk.ops();
  std::string dest = (dir_ / "big.wav").string();
  auto st = c.Download(srv.url() + "/big", dest);
  ASSERT_TRUE(st) << st.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(read(dest) == content);
  EXPECT_THAT(entries(), ElementsAre("big.wav"));
  // Windows 0 to 4 are queued, each waited for once the next is queued; the rest is left to
  // the final sync.
  EXPECT_THAT(disk.log,
              ElementsAre("start 0+1024", "start 1024+1024", "settle 0+1024", "start 2048+1024",
                          "settle 1024+1024", "start 3072+1024", "settle 2048+1024",
                          "start 4096+1024", "settle 3072+1024", "sync"));
}

TEST_F(TransferTest, FailedWriteBackFailsTheDownload) {
  const std::string content = patterned();
  TestServer srv([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "audio/wav");
    });
  });
  // The call is named by its text in the log, so the test picks the exact window that is to fail.
  struct Case {
    std::string call;
    int err;
    bool fails;  // else the download still succeeds, synced at the end only
  };
  // EIO and ENOSPC mean that data may not have reached the disk, so the download has to fail.
  // ENOSYS, EINVAL and ESPIPE only say that the early write-back is not available for this file;
  // the download then goes on without it and relies on the sync at the end.
  const std::vector<Case> cases = {
      {"start 2048+1024", EIO, true},
      {"settle 0+1024", ENOSPC, true},
      {"sync", EIO, true},
      {"start 0+1024", ENOSYS, false},
      {"settle 0+1024", EINVAL, false},
      {"start 1024+1024", ESPIPE, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.call + " " + std::strerror(tc.err));
    std::string dest = write("take.wav", "precious");
    LoggedDisk disk;
    disk.fail = {{tc.call, tc.err}};
    Client c(srv.url(), "k", false, st_.io, clock_);
    c.writeBackOps = disk.ops();
    auto st = c.Download(srv.url() + "/big", dest);
    EXPECT_THAT(entries(), ElementsAre("take.wav"));  // no temporary file left either way
    if (!tc.fails) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(read(dest) == content);
      EXPECT_EQ(disk.log.back(), "sync");
      // After the refusal no further window is tried, so the refused call is the last entry but
      // one.
      EXPECT_EQ(disk.log.end()[-2], tc.call);  // nothing between the refusal and the sync
      continue;
    }
    ASSERT_FALSE(st);
    // The message names the destination the user asked for, although the bytes were going to
    // another file.
    EXPECT_EQ(st.error().message(), "writing file: write " + dest + ": " + std::strerror(tc.err));
    EXPECT_EQ(read(dest), "precious");
    EXPECT_EQ(disk.log.back(), tc.call);  // nothing more after the failure
  }
}

// An answer with these extra header lines whose body is cut after `sent` of `body`'s bytes.
std::string fileAnswer(const std::string& status, const std::string& headers,
                       const std::string& body, std::size_t sent) {
  // The announced length is always that of the full body. With "0123456789" and sent at 4 it
  // promises 10 bytes and delivers "0123", which the client must take for a broken connection.
  // Each line in headers has to bring its own line break.
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body.substr(0, sent);
}

const std::string kRanges = "Accept-Ranges: bytes\r\nETag: \"v1\"\r\n";

// A body cut off mid-file is continued with a ranged request guarded by the first answer's
// validator: a matching 206 appends, a 200 or a 206 naming another validator starts the file
// over, anything else fails it; without range support or a validator nothing is continued. A cut
// that brought bytes is continued at once; only continuations that bring none wait.
TEST_F(TransferTest, DownloadContinuesWhereTheConnectionBroke) {
  const std::string file = "0123456789";
  const std::string cut = fileAnswer("200 OK", kRanges, file, 4);
  // Bytes 4 to 9 of 10 are the six that the cut answer left out, so the two together make the
  // file.
  const std::string rest =
      fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 4-9/10\r\n", "456789", 6);
  struct Case {
    std::string name;
    // One for each connection; the last one goes on answering, so the row for five continuations
    // needs only two replies for its six requests.
    std::vector<std::string> replies;
    std::string content;             // the file on success
    std::string error;               // the start of the failure, else empty
    // An empty string stands for a request without either line, that is, one for the whole file.
    std::vector<std::string> asked;  // the Range and If-Range lines of each request, joined
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> notices;
    std::string trace = "";  // a piece of the --debug trace; empty: not checked
  };
  const std::string range4 = "Range: bytes=4-|If-Range: \"v1\"";
  // A weak ETag cannot vouch for identical bytes, so in that row If-Range carries the
  // Last-Modified date. When a 206 names another ETag its bytes are thrown away and a third
  // request asks for the whole file. In the last row the first continuation starts at once,
  // because the cut answer had brought 4 bytes; the next four bring nothing new and wait 1, 2, 3
  // and 4 s.
  const std::vector<Case> cases = {
      {"206 appends",
       {cut, rest},
       file,
       "",
       {"", range4},
       {},
       {"Connection lost at 4 B; resuming (1/5)"},
       ">> connection lost at byte 4; resuming in 0s (1/5)\n>> GET "},
      {"cut twice",
       {cut,
        fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 4-9/10\r\n", "456789", 3),
        fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 7-9/10\r\n", "789", 3)},
       file,
       "",
       {"", range4, "Range: bytes=7-|If-Range: \"v1\""},
       {},
       {"Connection lost at 4 B; resuming (1/5)", "Connection lost at 7 B; resuming (2/5)"}},
      {"changed file starts over",
       {cut, fileAnswer("200 OK", "Accept-Ranges: bytes\r\nETag: \"v2\"\r\n", "new", 3)},
       "new",
       "",
       {"", range4},
       {},
       {"Connection lost at 4 B; resuming (1/5)"}},
      {"206 naming another ETag starts over",
       {cut,
        fileAnswer("206 Partial Content",
                   "Accept-Ranges: bytes\r\nETag: \"v2\"\r\nContent-Range: bytes 4-9/10\r\n",
                   "ZZZZZZ", 6),
        fileAnswer("200 OK", "Accept-Ranges: bytes\r\nETag: \"v2\"\r\n", "abcdefghij", 10)},
       "abcdefghij",
       "",
       {"", range4, ""},
       {},
       {"Connection lost at 4 B; resuming (1/5)"}},
      {"Last-Modified beside a weak ETag",
       {fileAnswer("200 OK",
                   "Accept-Ranges: bytes\r\nETag: W/\"w1\"\r\n"
                   "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n",
                   file, 4),
        fileAnswer("206 Partial Content",
                   "Accept-Ranges: bytes\r\nETag: W/\"w1\"\r\n"
                   "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n"
                   "Content-Range: bytes 4-9/10\r\n",
                   "456789", 6)},
       file,
       "",
       {"", "Range: bytes=4-|If-Range: Mon, 14 Dec 2026 10:00:00 GMT"},
       {},
       {"Connection lost at 4 B; resuming (1/5)"}},
      {"wrong Content-Range",
       {cut, fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 3-9/10\r\n",
                        "3456789", 7)},
       "",
       "download failed: unexpected Content-Range \"bytes 3-9/10\" for bytes 4-",
       {"", range4},
       {},
       {"Connection lost at 4 B; resuming (1/5)"}},
      {"other answer to the range",
       {cut, rawResponse(404, "Not Found", "gone")},
       "",
       "download failed: 404 Not Found",
       {"", range4},
       {},
       {"Connection lost at 4 B; resuming (1/5)"}},
      {"no range support",
       {fileAnswer("200 OK", "ETag: \"v1\"\r\n", file, 4)},
       "",
       "writing file: GET ",
       {""},
       {},
       {}},
      {"no validator",
       {fileAnswer("200 OK", "Accept-Ranges: bytes\r\n", file, 4)},
       "",
       "writing file: GET ",
       {""},
       {},
       {}},
      {"five continuations at most",
       {cut, fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 4-9/10\r\n",
                        "456789", 0)},
       "",
       "writing file: GET ",
       {"", range4, range4, range4, range4, range4},
       {1000ms, 2000ms, 3000ms, 4000ms},
       {"Connection lost at 4 B; resuming (1/5)", "Connection lost at 4 B; resuming (2/5)",
        "Connection lost at 4 B; resuming (3/5)", "Connection lost at 4 B; resuming (4/5)",
        "Connection lost at 4 B; resuming (5/5)"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<RawServer::Reply> replies;
    for (const auto& r : tc.replies) replies.push_back({r});
    RawServer srv(replies);
    // A clock for each case, so that the recorded waits belong to this case alone.
    FakeClock clock;
    TransferStreams traced;
    // The third argument is true here, unlike in the other tests, to get the trace that some rows
    // look into.
    Client c(srv.url(), "k", true, traced.io, clock);
    std::vector<std::string> notices;
    c.retryNotice = [&](const std::string& line) { notices.push_back(line); };
    std::string dest = (dir_ / "f.mp3").string();
    auto st = c.Download(srv.url() + "/f.mp3", dest);
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(read(dest), tc.content);
      EXPECT_THAT(entries(), ElementsAre("f.mp3"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), StartsWith(tc.error));
    }
    std::vector<std::string> asked;
    for (const auto& cap : srv.captured()) {
      std::string lines;
      // Looked up in a fixed order, so the joined text does not depend on the order in which the
      // client sent the lines.
      for (const char* name : {"Range: ", "If-Range: "}) {
        // The line break in front keeps "Range: " from being found inside "If-Range: ".
        auto at = cap.head.find(std::string("\r\n") + name);
        if (at == std::string::npos) continue;
        auto end = cap.head.find("\r\n", at + 2);
        // Skips the two characters of the leading line break, so the piece runs from the header's
        // name to the end of its line.
        lines += (lines.empty() ? "" : "|") + cap.head.substr(at + 2, end - at - 2);
      }
      asked.push_back(lines);
    }
    EXPECT_EQ(asked, tc.asked);
    EXPECT_EQ(clock.sleeps(), tc.sleeps);
    EXPECT_EQ(notices, tc.notices);
    if (!tc.trace.empty()) {
      EXPECT_THAT(traced.err.str(), HasSubstr(tc.trace));
      EXPECT_THAT(traced.err.str(), HasSubstr(">> Range: bytes=4-\n>> If-Range: \"v1\"\n"));
    }
    // A failed case can leave a part behind, and the next one downloads to the same name. Without
    // clearing the directory it would continue that part instead of starting fresh.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// What a failed download leaves: the part (private) and its record when it can be continued,
// nothing when it cannot; the record never holds the key or a password of the address.
TEST_F(TransferTest, FailedDownloadKeepsAPartThatCanBeContinued) {
  const std::string file = "0123456789";
  // The first answer breaks off after 4 bytes and the continuations bring none, so the download
  // runs out of attempts with a part worth keeping.
  RawServer srv(std::vector<RawServer::Reply>{
      {fileAnswer("200 OK", kRanges, file, 4)},
      {fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 4-9/10\r\n", "456789",
                  0)}});
  std::string base = srv.url();
  base.insert(7, "ann:pw@");
  Client c(srv.url(), "secret-key", false, st_.io, clock_);
  std::string dest = (dir_ / "ep.mp3").string();
  ASSERT_FALSE(c.Download(base + "/ep.mp3?token=t0k", dest, Existing::Replace, {"P1 ep.mp3", {}}));
  EXPECT_THAT(entries(), ElementsAre(".ep.mp3.quillora-part", ".ep.mp3.quillora-part.json"));
  EXPECT_EQ(read(dir_ / ".ep.mp3.quillora-part"), "0123");
  std::string record = read(dir_ / ".ep.mp3.quillora-part.json");
  // The API key, the password in the address and the token in its query, in that order.
  for (const char* secret : {"secret-key", "pw", "t0k"})
    EXPECT_THAT(record, Not(HasSubstr(secret)));
  auto rec = nlohmann::json::parse(record);
  // The validator is kept with its quotes, exactly as it has to be sent back in If-Range.
  EXPECT_EQ(rec["validator"], "\"v1\"");
  EXPECT_EQ(rec["key"], "P1 ep.mp3");
  // The size of the whole file as announced, not the 4 bytes in the part.
  EXPECT_EQ(rec["size"], 10);
  for (const char* name : {".ep.mp3.quillora-part", ".ep.mp3.quillora-part.json"}) {
    // Exactly read and write for the owner; the comparison covers all permission bits, so access
    // for the group or others fails the test too.
    EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

// The head lines of the requests a raw server received that start with `name` ("Range: "),
// one entry per request ("" where the line is missing).
std::vector<std::string> headLines(const RawServer& srv, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& cap : srv.captured()) {
    // Searching with the line break in front finds only whole header names, so "Range: " does not
    // match the If-Range line.
    auto at = cap.head.find("\r\n" + name);
    out.push_back(at == std::string::npos
                      ? ""
                      : cap.head.substr(at + 2, cap.head.find("\r\n", at + 2) - at - 2));
  }
  return out;
}

// A later run takes up the part an earlier one left when its record names the same key, at
// whatever address, and the server still has the same file; otherwise it starts over. A
// complete file leaves nothing.
TEST_F(TransferTest, DownloadContinuesAPartLeftByAnEarlierRun) {
  const std::string file = "0123456789";
  const std::string whole = fileAnswer("200 OK", kRanges, file, 10);
  const std::string rest =
      fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 4-9/10\r\n", "456789", 6);
  // The answer to a range that starts beyond the end. It has no body, and the client is expected
  // to ask again for the whole file.
  const std::string beyond =
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string part;
    std::string recordKey;  // the key the record names; empty: none
    std::vector<std::string> replies;
    std::vector<std::string> ranges;  // the Range line of each request
  };
  // Only the first row continues the part. In "changed file" the range is requested but the server
  // answers 200 with the whole file, so the part is dropped. A record with another key, or none,
  // is not used for a range at all. A part of 12 bytes asks from byte 12 of a 10-byte file, gets
  // the 416 and starts over.
  const std::vector<Case> cases = {
      {"same key", "0123", "P1 ep.mp3", {rest}, {"Range: bytes=4-"}},
      {"changed file", "abcd", "P1 ep.mp3", {whole}, {"Range: bytes=4-"}},
      {"another key", "abcd", "P2 ep.mp3", {whole}, {""}},
      {"record without a key", "abcd", "", {whole}, {""}},
      {"part longer than the file",
       "0123456789xx",
       "P1 ep.mp3",
       {beyond, whole},
       {"Range: bytes=12-", ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<RawServer::Reply> replies;
    for (const auto& r : tc.replies) replies.push_back({r});
    RawServer srv(replies);
    write(".ep.mp3.quillora-part", tc.part);
    // The address it was fetched from before carried another signature.
    nlohmann::json rec = {{"address", srv.url() + "/ep.mp3"}, {"validator", "\"v1\""}};
    if (!tc.recordKey.empty()) rec["key"] = tc.recordKey;
    write(".ep.mp3.quillora-part.json", rec.dump());
    Client c(srv.url(), "k", false, st_.io, clock_);
    std::string dest = (dir_ / "ep.mp3").string();
    // Filled by the callback with the offset at which the part is taken up.
    std::vector<std::uint64_t> continued;
    std::string digest;
    auto st =
        c.Download(srv.url() + "/ep.mp3?sig=2", dest, Existing::Replace,
                   {"P1 ep.mp3", [&](std::uint64_t from) { continued.push_back(from); }}, &digest);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(read(dest), file);
    // The digest covers the bytes taken up from the part as well as those fetched now.
    EXPECT_EQ(digest, "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
    EXPECT_THAT(entries(), ElementsAre("ep.mp3"));
    EXPECT_EQ(headLines(srv, "Range: "), tc.ranges);
    // The callback must report only a continuation that really happened. Asking for a range is not
    // enough, as the "changed file" row shows.
    EXPECT_EQ(continued,
              tc.name == "same key" ? std::vector<std::uint64_t>{4} : std::vector<std::uint64_t>{});
    if (!tc.ranges[0].empty()) {
      EXPECT_EQ(headLines(srv, "If-Range: ")[0], "If-Range: \"v1\"");
    }
    // Part, record and file have the same names in every case, so each one starts with an empty
    // directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A part that another download holds is left alone: this one writes a private temporary file.
TEST_F(TransferTest, DownloadLeavesAPartHeldByAnotherAlone) {
  RawServer srv(fileAnswer("200 OK", kRanges, "0123456789", 10));
  std::string part = write(".ep.mp3.quillora-part", "0123");
  write(".ep.mp3.quillora-part.json",
        nlohmann::json{{"address", srv.url() + "/ep.mp3"}, {"validator", "\"v1\""}}.dump());
  // flock belongs to the open file and not to the process, so this lock also keeps out the client
  // in the same test, which opens the part by itself.
  int held = ::open(part.c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Client c(srv.url(), "k", false, st_.io, clock_);
  auto st = c.Download(srv.url() + "/ep.mp3", (dir_ / "ep.mp3").string());
  ::close(held);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(read(dir_ / "ep.mp3"), "0123456789");
  // No range was asked for, so the held part was not used even as a starting point.
  EXPECT_EQ(headLines(srv, "Range: "), std::vector<std::string>{""});
  EXPECT_EQ(read(part), "0123");
  EXPECT_THAT(entries(),
              ElementsAre(".ep.mp3.quillora-part", ".ep.mp3.quillora-part.json", "ep.mp3"));
}

// Parts and records untouched for a week go, unless a download holds them; nothing else does.
TEST_F(TransferTest, StalePartsAreRemoved) {
  const auto old = [&](const std::string& name) {
    std::string p = write(name, "x");
    // utimes takes the access time first and then the modification time. Both are set eight days
    // back, one day past the week after which a part is stale.
    struct timeval times[2] = {{::time(nullptr) - 8 * 24 * 3600, 0},
                               {::time(nullptr) - 8 * 24 * 3600, 0}};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    return p;
  };
  old(".a.mp3.quillora-part");
  old(".a.mp3.quillora-part.json");
  std::string busy = old(".b.mp3.quillora-part");
  old(".hidden");
  old("c.mp3.quillora-part");  // not one of ours: ours start with a dot
  // The right kind of name but just written, so only its age protects it.
  write(".d.mp3.quillora-part", "recent");
  int held = ::open(busy.c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Of the old files only the part and the record of a.mp3 may go. The b.mp3 part is locked,
  // .hidden is not a part, and the last one lacks the leading dot.
  RemoveStaleParts(dir_.string());
  ::close(held);
  EXPECT_THAT(entries(), ElementsAre(".b.mp3.quillora-part", ".d.mp3.quillora-part", ".hidden",
                                     "c.mp3.quillora-part"));
}

// On a terminal the bar of a continued file starts where the part ends and completes.
TEST_F(TransferTest, ContinuedDownloadProgressStartsAtThePart) {
  const std::string file(4000, 'f');
  RawServer srv(std::vector<RawServer::Reply>{
      {fileAnswer("200 OK", kRanges, file, 1000)},
      {fileAnswer("206 Partial Content", kRanges + "Content-Range: bytes 1000-3999/4000\r\n",
                  file.substr(1000), 3000)}});
  TransferStreams st;
  st.io.errIsTerminal = true;
  Client c(srv.url(), "k", false, st.io, clock_);
  // Notices go to the same stream as the bar, so their order in the text shows what was drawn
  // before the break and what after it.
  c.retryNotice = [&](const std::string& line) { *st.io.err << line << "\n"; };
  ASSERT_TRUE(c.DownloadWithProgress(srv.url() + "/f.mp3", (dir_ / "f.mp3").string()));
  EXPECT_EQ(read(dir_ / "f.mp3"), file);
  std::string drawn = st.err.str();
  auto notice = drawn.find("Connection lost at 1.0 kB; resuming (1/5)\n");
  ASSERT_NE(notice, std::string::npos) << drawn;
  // After the notice the bar never shows less than the part.
  std::string after = drawn.substr(notice);
  EXPECT_THAT(after, Not(HasSubstr("(0.0/4.0 kB)")));
  // The leading space matters: "100% [" contains "0% [" and would otherwise match.
  EXPECT_THAT(after, Not(HasSubstr(" 0% [")));
  // A kB is 1000 bytes here: 4000 bytes show as 4.0 kB, and the break after 1000 bytes as 1.0 kB.
  EXPECT_TRUE(drawn.ends_with("\rf.mp3 100% [" + std::string(30, '=') + "] (4.0/4.0 kB)\n"))
      << drawn;
}

// Two downloads of the same file into the same folder at once: one writes the part, the other a
// private temporary file, and the file that ends up there is whole.
TEST_F(TransferTest, ConcurrentDownloadsOfOneFileDoNotMix) {
  std::string file;
  // Counting numbers make each stretch of the file different from the others, so pieces mixed up
  // or written twice by the two downloads show.
  for (int i = 0; file.size() < 400000; ++i) file += std::to_string(i) + ",";
  TestServer srv([&](httplib::Server& s) {
    s.Get("/f.mp3", [&](const httplib::Request&, httplib::Response& res) {
      // With a validator and range support the file qualifies for a part, so both downloads have a
      // reason to want the same one.
      res.set_header("ETag", "\"v1\"");
      res.set_header("Accept-Ranges", "bytes");
      res.set_content_provider(file.size(), "audio/mpeg",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 // About 20 pieces with 5 ms before each make a download last some
                                 // 100 ms, long enough for the two to overlap.
                                 std::this_thread::sleep_for(5ms);
                                 size_t n = std::min<size_t>(20000, file.size() - offset);
                                 return sink.write(file.data() + offset, n);
                               });
    });
  });
  std::string dest = (dir_ / "f.mp3").string();
  // Sized beforehand, so each thread writes its own element and the vector never moves while they
  // run.
  std::vector<Status> results(2);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads are already running.
    // Streams and clock are made inside the thread, so the two clients share only the server and
    // the destination.
    runs.emplace_back([&, i] {
      TransferStreams st;
      FakeClock clock;
      Client c(srv.url(), "k", false, st.io, clock);
      results[i] = c.Download(srv.url() + "/f.mp3", dest);
    });
  }
  // Both threads must be done before the results and the file are read, and references to the
  // locals above are held until then.
  for (auto& t : runs) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(dest), file);
  // The private temporary file and the part must both be gone, whichever download finished last.
  EXPECT_THAT(entries(), ElementsAre("f.mp3"));
}

}  // namespace
}  // namespace quillora::client
