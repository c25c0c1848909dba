// How one command shows a production run: the same lines on a terminal and off one (where the
// terminal also gets a spinner), service text escaped, and nothing but the failure's document in
// the JSON modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/command_harness.hpp"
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

}  // namespace
}  // namespace quillora::test
