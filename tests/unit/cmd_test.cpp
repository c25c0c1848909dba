// Output-mode decision, the error helpers and the quiet list output of the command layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/errors.hpp"
#include "cmd/process.hpp"
#include "cmd/results.hpp"
#include "cmd/run.hpp"
#include "json/json.hpp"

namespace quillora::cmd {
namespace {

TEST(ResolveMode, Table) {
  struct Case {
    bool json;
    std::string format;
    bool quiet;
    bool jq;
    std::optional<OutputMode> mode;
    std::string error;
  };
  const std::string quietErr = "--quiet cannot be combined with --json or --output-format";
  const std::vector<Case> cases = {
      {false, "", false, false, OutputMode::ModeText, ""},
      {false, "text", false, false, OutputMode::ModeText, ""},
      // A format the program does not know is refused, naming those it does.
      {false, "xml", false, false, std::nullopt,
       "invalid --output-format \"xml\": use text, json or jsonl"},
      {false, "JSON", false, false, std::nullopt,
       "invalid --output-format \"JSON\": use text, json or jsonl"},
      {false, "json", false, false, OutputMode::ModeJSON, ""},
      {false, "jsonl", false, false, OutputMode::ModeJSONL, ""},
      {true, "", false, false, OutputMode::ModeJSON, ""},
      {true, "text", false, false, OutputMode::ModeJSON, ""},
      {true, "jsonl", false, false, std::nullopt, "--json conflicts with --output-format jsonl"},
      {true, "xml", false, false, std::nullopt, "--json conflicts with --output-format xml"},
      {false, "text", true, false, OutputMode::ModeQuiet, ""},
      {false, "yaml", true, false, std::nullopt,
       "invalid --output-format \"yaml\": use text, json or jsonl"},
      {false, "json", true, false, std::nullopt, quietErr},
      {false, "jsonl", true, false, std::nullopt, quietErr},
      {true, "", true, false, std::nullopt, quietErr},
      // --jq asks for JSON on its own and filters each JSON Lines value alike.
      {false, "", false, true, OutputMode::ModeJSON, ""},
      {true, "", false, true, OutputMode::ModeJSON, ""},
      {false, "json", false, true, OutputMode::ModeJSON, ""},
      {false, "jsonl", false, true, OutputMode::ModeJSONL, ""},
      {false, "", true, true, std::nullopt, "--jq cannot be combined with --quiet"},
      {true, "json", true, true, std::nullopt, "--jq cannot be combined with --quiet"},
      {false, "text", false, true, std::nullopt,
       "--jq cannot be combined with --output-format text"},
      {true, "text", false, true, std::nullopt,
       "--jq cannot be combined with --output-format text"},
      {false, "xml", false, true, std::nullopt, "--jq cannot be combined with --output-format xml"},
  };
  for (auto& c : cases) {
    auto r = ResolveMode(c.json, c.format, c.quiet, c.jq);
    if (c.mode) {
      ASSERT_TRUE(r) << c.format << " jq=" << c.jq;
      EXPECT_EQ(*r, *c.mode) << c.format << " jq=" << c.jq;
    } else {
      ASSERT_FALSE(r) << c.format << " jq=" << c.jq;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

Error notFound() {
  client::APIError api;
  api.StatusCode = 404;
  api.ErrorType = "not_found";
  api.ErrorMessage = "gone";
  // Filled so that the hint test can see the other fields survive when the hint is added.
  api.formErrors["f"] = {"a"};
  return client::makeAPIError(api);
}

TEST(WithHint, OnlyNotFoundAnswersGetTheHint) {
  client::APIError server;
  server.StatusCode = 500;
  server.ErrorType = "boom";
  Error e500 = client::makeAPIError(server);
  // A 500 answer is an API error too, so the status decides about the hint, not the error type.
  EXPECT_EQ(errorAs<client::APIError>(withHint(e500, "h"))->Hint, "");
  EXPECT_EQ(withHint(Error("plain"), "h").message(), "plain");

  Error direct = withHint(notFound(), "look here");
  EXPECT_EQ(direct.message(), "404 not_found: gone");
  EXPECT_EQ(errorAs<client::APIError>(direct)->Hint, "look here");
  EXPECT_EQ(errorAs<client::APIError>(direct)->formErrors.at("f"), std::vector<std::string>{"a"});

  // The hint must reach the API error below the wrapper while the wrapper's prefix stays in the
  // message.
  Error wrapped = withHint(Error::wrap("getting production: ", notFound()), "look here");
  EXPECT_EQ(wrapped.message(), "getting production: 404 not_found: gone");
  EXPECT_EQ(errorAs<client::APIError>(wrapped)->Hint, "look here");
}

// Each failure a handler returns is printed once, by the executor, by its kind and in the
// run's output mode: in the JSON modes every one as a JSON object, the exit status telling a
// usage error from a failure.
TEST(Execute, PrintsEachFailureOnceByItsKind) {
  auto json = [](const std::string& message) {
    return "{\n  \"error_message\": \"" + message +
           "\",\n  \"error_type\": \"CLIError\",\n  \"status_code\": 0\n}\n";
  };
  const std::string boom = json("boom"), bad = json("bad");
  struct Case {
    Error returned;
    std::string mode;  // a global option, or "" for text
    bool jsonForm;     // the command has a JSON form of its own
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {Error("boom"), "--json", true, 1, boom},
      {Error("boom"), "", true, 1, "Error: boom\n"},
      // A line in text mode already said it; the JSON modes get its document.
      {Error::wrap("x: ", shownInText(Error("t"), 3)), "--json", true, 3, json("x: t")},
      {Error::wrap("x: ", shownInText(Error("t"), 3)), "", true, 3, ""},
      {withExitCode(Error("late"), 3), "--json", true, 3, json("late")},
      // Usage errors keep their text line for a command with a JSON form, as scripts know it.
      {usageError(Error("bad")), "--json", true, 2, "Error: bad\n"},
      {usageError(Error("bad")), "--json", false, 2, bad},
      {usageError(Error("bad")), "-q", false, 2, "Error: bad\n"},
      {plainError(Error("bad")), "--json", false, 2, bad},
      {plainError(Error("bad")), "", true, 2,
       "Error: bad\nRun with --help for usage information.\n"},
      {usageError(shownInText(Error("shown"), 1)), "--json", true, 1, json("shown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.returned.message() + " " + c.mode);
    std::ostringstream out, err;
    IO io{&out, &err, nullptr};
    cmd::Run run(io, systemClock());
    auto root = cmd::NewRootCommand(run);
    auto& fails = root->Add("fails", "test");
    fails.JSONOutput = c.jsonForm;
    fails.Run = [&](cli::Invocation&) -> Status { return fail(c.returned); };
    std::vector<std::string> args = {"fails", "--api-key", "k"};
    if (!c.mode.empty()) args.push_back(c.mode);
    EXPECT_EQ(cli::Execute(*root, args, io), c.code);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// A command runs on a filled options struct; the run context makes only what it is asked for.
TEST(RunCreate, TakesAFilledOptionsStruct) {
  std::ostringstream out, err;
  IO io{&out, &err, nullptr};
  // Starts from the system factories and replaces only the two that this test watches.
  Factories made = Factories::System();
  int configLoads = 0;
  made.loadConfig = [&](const std::string&) -> Result<config::Config> {
    ++configLoads;
    config::Config c;
    // The options name no preset, so Weekly in the output can only come from this configuration.
    c.DefaultPreset = "Weekly";
    return c;
  };
  made.makeClient = [](const ClientSpec&) -> std::unique_ptr<client::Client> {
    // ADD_FAILURE records the failure and goes on; FAIL would return void from a lambda that has
    // to return a pointer.
    ADD_FAILURE() << "a dry run made a client";
    return nullptr;
  };
  cmd::Run run(io, systemClock(), made);
  ProductionOptions o;
  o.dryRun.value = true;
  auto& title = o.body.simpleFlag<std::string>(builder::SimpleRow("title"));
  title.value = "T";
  // No parser runs here, so the test marks the option as given itself, besides storing its value.
  title.set = true;
  ASSERT_TRUE(runCreate(o, {"https://example.com/a.wav"}, run));
  EXPECT_EQ(configLoads, 1);
  EXPECT_EQ(out.str(),
            "{\n  \"action\": \"save\",\n  \"input_file\": \"https://example.com/a.wav\",\n"
            "  \"metadata\": {\n    \"title\": \"T\"\n  },\n  \"preset\": \"Weekly\"\n}\n");
  // The warning goes to the error stream, which leaves the output a single JSON document.
  EXPECT_EQ(err.str(), "Warning: Using default preset Weekly (from config)\n");

  // Nothing to send is a usage error naming the command.
  ProductionOptions empty;
  empty.dryRun.value = true;
  // Replaced before the second Run is built, so that this one finds no default preset either.
  made.loadConfig = [](const std::string&) -> Result<config::Config> { return config::Config{}; };
  cmd::Run bare(io, systemClock(), made);
  auto st = runProcess(empty, {}, bare);
  ASSERT_FALSE(st);
  EXPECT_EQ(errorAs<ExitError>(st.error())->Kind, FailureKind::Usage);
  EXPECT_THAT(st.error().message(),
              ::testing::EndsWith("Run 'quillora process --help' for usage details"));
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
    auto st =
        outputListResult(run, quillora::json::ParseData(data), [](const nlohmann::json&) -> Status {
          ADD_FAILURE() << "text printer in quiet mode";
          return {};
        });
    EXPECT_TRUE(st) << data;
    EXPECT_EQ(out.str(), want) << data;
    EXPECT_EQ(err.str(), "") << data;
  }
}

// A production in error says why under its status, in the service's words made safe for a
// terminal; other statuses and empty texts add no row.
TEST(PrintProductionText, ErrorShowsItsReason) {
  // The expected text is cut after the status row, because that is where a reason row is inserted.
  const std::string head = "UUID:    P\nStatus:  \u25cf Error\n";
  // The documents below carry no type, and the row is expected all the same.
  const std::string tail = "Type:    Singletrack\n";
  // Status 2 prints as Error and 3 as Done. The JSON escapes decode to real control characters,
  // which must come out as visible text: escape as \x1b and bell as \x07, with the trailing
  // newline dropped. A text of blanks alone counts as empty, and the Done case has a text but gets
  // no reason row.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"uuid":"P","status":2,"status_string":"Input file not found: a.wav"})",
       head + "Reason:  Input file not found: a.wav\n" + tail},
      {R"({"uuid":"P","status":2,"status_string":"bad\u001b]0;owned\u0007 input\n"})",
       head + "Reason:  bad\\x1b]0;owned\\x07 input\n" + tail},
      {R"({"uuid":"P","status":2,"status_string":" \n"})", head + tail},
      {R"({"uuid":"P","status":2})", head + tail},
      {R"({"uuid":"P","status":3,"status_string":"Done"})",
       "UUID:    P\nStatus:  \u25cf Done\n" + tail},
  };
  for (const auto& [data, want] : cases) {
    std::ostringstream out, err;
    IO io{&out, &err, nullptr};
    cmd::Run run{io, systemClock()};
    printProductionText(run, quillora::json::ParseData(data));
    EXPECT_EQ(out.str(), want) << data;
  }
}

}  // namespace
}  // namespace quillora::cmd
