// How one command shows a production run: the same lines on a terminal and off one (where the
// terminal also gets a spinner), service text escaped, and nothing but the failure's document in
// the JSON modes.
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

using ::testing::HasSubstr;

TEST(ProductionView, WaitLinesOnAndOffATerminal) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    TestServer service;
    TempHome box;
    auto run = [&](std::vector<std::string> args, const std::string& status) {
      service.ok("GET", "/api/production/P8/status.json", status);
      return runCommand(args, {.stdoutTTY = terminal,
                               .stderrTTY = terminal,
                               .home = &box,
                               .env = {{"QUILLORA_BASE_URL", service.url()},
                                       {"QUILLORA_API_KEY", "k"},
                                       {"NO_COLOR", "1"}}});
    };
    // --verbose: a line for the status, whose service text is escaped.
    auto r = run({"wait", "P8", "--verbose", "--wait-timeout", "7"},
                 R"({"status":11,"status_string":"Outdated\u001b]0;owned\u0007\nDone"})");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Warning: Status: Outdated\\x1b]0;owned\\x07\\x0aDone (11) - "
                                 "continuing to wait\n"));
    EXPECT_THAT(r.err, ::testing::EndsWith("Timeout waiting for production P8\n"));
    EXPECT_EQ(r.err.find_first_of("\x07"), std::string::npos);
    if (terminal)
      EXPECT_THAT(r.err, HasSubstr("Waiting for production P8..."));
    else
      EXPECT_EQ(r.err,
                "Warning: Status: Outdated\\x1b]0;owned\\x07\\x0aDone (11) - continuing to wait\n"
                "Timeout waiting for production P8\n");

    // JSON: the failure's document and nothing else, exit status 3 all the same.
    auto j = run({"wait", "P8", "--verbose", "--wait-timeout", "7", "--json"}, R"({"status":4})");
    EXPECT_EQ(j.code, 3);
    if (!terminal) {
      EXPECT_EQ(nlohmann::json::parse(j.err),
                nlohmann::json({{"error_message", "timed out waiting for the production"},
                                {"error_type", "CLIError"},
                                {"status_code", 0}}));
    }
    EXPECT_THAT(j.err, ::testing::Not(HasSubstr("Timeout waiting")));
  }
}

// A service that asks for long pauses cannot hold a wait past --wait-timeout: a pause that fits
// in the time left is honoured, a longer one is not waited out. Each notice starts a line of its
// own above the spinner.
TEST(ProductionView, RetryWaitsStayWithinTheWaitAndOffTheSpinnerLine) {
  int polls = 0;
  TestServer service([&](httplib::Server& s) {
    s.Get("/api/production/P8/status.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_header("Retry-After", polls++ == 0 ? "2" : "60");
      res.set_content(R"({"status_code":429,"error_type":"rate_limited"})", "application/json");
    });
  });
  TempHome box;
  FakeClock clock;
  auto r = runCommand(
      {"wait", "P8", "--wait-timeout", "10"},
      {.stdoutTTY = true,
       .stderrTTY = true,
       .home = &box,
       .env = {{"QUILLORA_BASE_URL", service.url()}, {"QUILLORA_API_KEY", "k"}, {"NO_COLOR", "1"}},
       .clock = &clock});
  EXPECT_EQ(r.code, 3) << r.err;
  std::chrono::milliseconds total{0};
  for (auto d : clock.sleeps()) total += d;
  EXPECT_LE(total, std::chrono::seconds(10));
  EXPECT_EQ(clock.sleeps().front(), std::chrono::seconds(2));

  const std::string notice = "Rate limited; retrying in 2s (attempt 1/3)";
  const auto at = r.err.find(notice);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_THAT(r.err.substr(0, at), HasSubstr("Waiting for production P8..."));
  // The spinner's frame on this line was blanked and the cursor sent back first.
  const auto lineStart = r.err.rfind('\n', at);
  const std::string before = r.err.substr(lineStart + 1, at - lineStart - 1);
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before.back(), '\r') << ::testing::PrintToString(before);
  const auto blank = before.rfind('\r', before.size() - 2);
  ASSERT_NE(blank, std::string::npos) << ::testing::PrintToString(before);
  EXPECT_EQ(before.substr(blank + 1, before.size() - blank - 2).find_first_not_of(' '),
            std::string::npos)
      << ::testing::PrintToString(before);
}

}  // namespace
}  // namespace quillora::test
