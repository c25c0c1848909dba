// Output-mode decision, the error helpers and the quiet list output of the command layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/errors.hpp"
#include "cmd/productions.hpp"
#include "cmd/run.hpp"
#include "json/json.hpp"

namespace quillora::cmd {
namespace {

TEST(ResolveMode, Table) {
  struct Case {
    bool json;
    std::string format;
    bool quiet;
    std::optional<OutputMode> mode;
    std::string error;
  };
  const std::string quietErr = "--quiet cannot be combined with --json or --output-format";
  const std::vector<Case> cases = {
      {false, "", false, OutputMode::ModeText, ""},
      {false, "xml", false, OutputMode::ModeText, ""},
      {false, "JSON", false, OutputMode::ModeText, ""},
      {false, "json", false, OutputMode::ModeJSON, ""},
      {false, "jsonl", false, OutputMode::ModeJSONL, ""},
      {true, "", false, OutputMode::ModeJSON, ""},
      {true, "text", false, OutputMode::ModeJSON, ""},
      {true, "jsonl", false, std::nullopt, "--json conflicts with --output-format jsonl"},
      {true, "xml", false, std::nullopt, "--json conflicts with --output-format xml"},
      {false, "text", true, OutputMode::ModeQuiet, ""},
      {false, "xml", true, OutputMode::ModeQuiet, ""},
      {false, "json", true, std::nullopt, quietErr},
      {false, "jsonl", true, std::nullopt, quietErr},
      {true, "", true, std::nullopt, quietErr},
  };
  for (auto& c : cases) {
    auto r = ResolveMode(c.json, c.format, c.quiet);
    if (c.mode) {
      ASSERT_TRUE(r) << c.format;
      EXPECT_EQ(*r, *c.mode) << c.format;
    } else {
      ASSERT_FALSE(r) << c.format;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

Error notFound() {
  client::APIError api;
  api.StatusCode = 404;
  api.ErrorType = "not_found";
  api.ErrorMessage = "gone";
  api.formErrors["f"] = {"a"};
  return client::makeAPIError(api);
}

TEST(WithHint, OnlyNotFoundAnswersGetTheHint) {
  client::APIError server;
  server.StatusCode = 500;
  server.ErrorType = "boom";
  Error e500 = client::makeAPIError(server);
  EXPECT_EQ(errorAs<client::APIError>(withHint(e500, "h"))->Hint, "");
  EXPECT_EQ(withHint(Error("plain"), "h").message(), "plain");

  Error direct = withHint(notFound(), "look here");
  EXPECT_EQ(direct.message(), "404 not_found: gone");
  EXPECT_EQ(errorAs<client::APIError>(direct)->Hint, "look here");
  EXPECT_EQ(errorAs<client::APIError>(direct)->formErrors.at("f"), std::vector<std::string>{"a"});

  Error wrapped = withHint(Error::wrap("getting production: ", notFound()), "look here");
  EXPECT_EQ(wrapped.message(), "getting production: 404 not_found: gone");
  EXPECT_EQ(errorAs<client::APIError>(wrapped)->Hint, "look here");
}

TEST(HandleError, ReportsOnceInTheRunsMode) {
  std::ostringstream out, err;
  IO io{&out, &err, nullptr};
  cmd::Run run(io, systemClock());
  run.mode = OutputMode::ModeJSON;
  Error reported = handleError(run, Error("boom"));
  EXPECT_EQ(errorAs<ExitError>(reported)->Code, 1);
  EXPECT_EQ(
      err.str(),
      "{\n  \"error_message\": \"boom\",\n  \"error_type\": \"CLIError\",\n  \"status_code\": "
      "0\n}\n");
  err.str("");
  Error again = handleError(run, Error::wrap("x: ", makeExitError(Error("t"), 3)));
  EXPECT_EQ(errorAs<ExitError>(again)->Code, 3);
  EXPECT_EQ(err.str(), "");
  Error usage = usageError(run, Error("bad"));
  EXPECT_EQ(err.str(), "Error: bad\n");
  EXPECT_EQ(errorAs<ExitError>(usage)->Code, 2);
}

// Quiet lists print identifiers: the "uuid" of objects, or the strings of a uuids-only answer;
// anything else prints nothing rather than part of a list.
TEST(OutputListResult, QuietPrintsIdentifiers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"uuid":"a1","title":"x"},{"uuid":"b2"}])", "a1\nb2\n"},
      {R"(["a1","b2"])", "a1\nb2\n"},
      {R"([])", ""},
      {R"([{"uuid":"a1"},7])", ""},
      {R"([{"uuid":"a1"},{"uuid":7}])", ""},
      {R"({"uuid":"a1"})", ""},
      {R"(not json)", ""},
  };
  for (const auto& [data, want] : cases) {
    std::ostringstream out, err;
    std::istringstream in;
    IO io{&out, &err, &in};
    cmd::Run run{io, systemClock()};
    run.mode = OutputMode::ModeQuiet;
    outputListResult(run, json::ParseData(data),
                     [](const nlohmann::json&) { FAIL() << "text printer in quiet mode"; });
    EXPECT_EQ(out.str(), want) << data;
    EXPECT_EQ(err.str(), "") << data;
  }
}

}  // namespace
}  // namespace quillora::cmd
