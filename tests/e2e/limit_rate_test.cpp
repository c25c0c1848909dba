// --limit-rate measured through the built binary: an upload to quillora-sandbox, a batch whose
// jobs share one budget, and a download from a scripted server, each against the wall clock with
// a generous tolerance.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>

#include "e2e/manage_fixture.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// Seconds spent by `body`.
template <class F>
double timed(F&& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

using LimitRate = Manage;
using BatchLimitRate = Manage;  // under ThreadSanitizer too, with the other batch runs

TEST_F(LimitRate, AnUploadKeepsThePace) {
  // Paced or not, an upload there stalls once for libcurl's whole 1 s event wait. On a connection
  // that has reported FD_WRITE before, Wine reports it again only after a send that failed with
  // WSAEWOULDBLOCK; libcurl fills the send buffer (which Wine's fixed 64 KiB ideal backlog
  // shrinks) with sends that succeed and re-arms the event with a zero-byte send, as Windows
  // allows, and the event never comes.
  SKIP_UNDER_WINE("an upload stalls for 1 s: Wine does not re-arm FD_WRITE after a zero-byte send");
  box.writeFile(box.work() + "/two.wav", bytes(2 * kMiB));
  CliResult r;
  const double secs = timed([&] {
    r = box.run({"process", "two.wav", "-q", "--limit-rate", "1M"});
  });
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NEAR(secs, 2.0, 0.5);
}

// Two jobs at once, one budget: the two megabytes still take two seconds, not one.
TEST_F(BatchLimitRate, JobsShareOneBudget) {
  box.writeFile(box.work() + "/a.wav", bytes(kMiB));
  box.writeFile(box.work() + "/b.wav", bytes(kMiB));
  CliResult r;
  const double secs = timed([&] {
    r = box.run({"batch", "a.wav", "b.wav", "--jobs", "2", "--limit-rate", "1M:", "-q"});
  });
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NEAR(secs, 2.0, 0.5);
}

TEST(LimitRateDownload, DownloadsKeepThePace) {
  const std::string file = bytes(2 * kMiB);
  TestServer service([&](httplib::Server& s) {
    s.Get("/files/ep.mp3", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(file, "audio/mpeg");
    });
  });
  service.ok("GET", "/api/production/P.json",
             R"({"uuid":"P","status":3,"output_files":[{"format":"mp3","ending":"mp3",)"
             R"("filename":"ep.mp3","download_url":")" +
                 service.url() + R"(/files/ep.mp3"}]})");
  CliRunner box;
  box.env["QUILLORA_API_KEY"] = "test-key-0123456789abcdef";
  box.env["QUILLORA_BASE_URL"] = service.url();
  CliResult r;
  const double secs = timed([&] {
    r = box.run({"download", "P", "--dir", box.work() + "/out", "--limit-rate", ":1M"});
  });
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NEAR(secs, 2.0, 0.5);
  EXPECT_EQ(std::filesystem::file_size(box.work() + "/out/ep.mp3"), 2 * kMiB);
}

}  // namespace
}  // namespace quillora::test
