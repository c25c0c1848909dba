// The commands' run functions called on filled options structs, in process: what each prints
// in the output modes and on a terminal or off one, and how its failures are reported, with
// the preparation step and the executor of the program around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/results.hpp"
#include "config/config.hpp"
#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

// A namespace of its own: the unity build puts this file beside others with the same helpers.
namespace quillora::test::run_functions {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// The fixture hands this to the commands through QUILLORA_API_KEY, so rows run by it need no key
// in a configuration file.
const std::string kKey = "test-key-0123456789abcdef";

// T is deduced from the argument, so the literal's type decides the flag's type: given(5LL) makes
// a Flag<long long>, and text has to be passed as a std::string, because a bare literal would
// deduce a const char pointer.
template <class T>
flags::Flag<T> given(T value) {
  // The flag counts as set: the value is moved in, the second member is true and the third stays
  // empty.
  return {std::move(value), true, ""};
}

// The JSON error object of a failure of our own.
std::string jsonError(const std::string& message) {
  // The message is pasted in as it is, without escaping, so a caller whose text holds quotes must
  // pass them already escaped for JSON. The result has to match the printed object byte for byte,
  // down to the two-space indent and the final newline.
  return "{\n  \"error_message\": \"" + message +
         "\",\n  \"error_type\": \"CLIError\",\n  \"status_code\": 0\n}\n";
}

// One run of a command and what it must give. The rows fill this by position, so the order of the
// fields is part of every table below.
struct Case {
  std::string label;
  RunBody body;
  // A row gives either a bare Needs value, which converts, or a Declares with both members spelled
  // out.
  Declares needs;
  std::vector<std::string> globals;
  CommandOptions options;
  int code;
  // With a matcher type a row can put a plain string, which then means equality, or a looser
  // matcher such as IsEmpty or StartsWith.
  Matcher<std::string> out;
  Matcher<std::string> err;
};

// Runs every row in the same home, so a file one row changes is seen by the rows after it. The
// trace label tells which row failed, as the expectations themselves are shared.
void check(const std::vector<Case>& cases, const TempHome& home,
           const std::map<std::string, std::string>& env = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The row is const and knows neither the home nor the shared environment, so both are filled
    // into a copy. The copy holds only a pointer to the home, which must outlive the run.
    CommandOptions options = c.options;
    options.home = &home;
    // emplace leaves a name that is already there, so a value the row sets itself wins over the
    // shared one.
    for (const auto& [k, v] : env) options.env.emplace(k, v);
    auto r = runFunction(c.body, c.needs, c.globals, options);
    // The error text is printed with a wrong exit code, since it usually tells why the command
    // ended differently.
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.out, c.out);
    EXPECT_THAT(r.err, c.err);
  }
}

using cli::Needs;
const CommandOptions kPipe{};
// Standard input is left out on purpose of the row: output is coloured, but a question could not
// be answered. The row that answers one sets stdinTTY itself.
const CommandOptions kTerminal{.stdoutTTY = true, .stderrTTY = true};

// The commands that work on the configuration file: text only, whatever the mode, while their
// failures follow the mode.
TEST(RunFunctions, ConfigurationCommands) {
  TempHome home;
  // The key has ten characters, so its masked form is six stars and the last four, "******ghij".
  // The angle brackets in the preset name must come out unchanged in the listing.
  home.writeFile(home.configPath(), R"({"api_key": "abcdefghij", "default_preset": "My <P>"})");
  const std::string origin = config::DefaultBaseURL();
  // The quotes carry a backslash in the text itself because jsonError does not escape. The
  // text-mode row spells the same message out with plain quotes.
  const std::string unknown =
      "unknown config key \\\"nokey\\\" (allowed: api-key, base-url, default-preset, "
      "download-dir)";
  // These instructions are expected on standard error before the failure, in text mode and with
  // --json alike, so in JSON mode the error object follows plain text.
  const std::string login = "Open your browser to get your API key:\n  " + origin +
                            "/accounts/settings/#api-key\n\nFor help getting started, see:\n  " +
                            origin + "/help/resources/cli.html\n\n";
  const std::string notTerminal = "stdin is not a terminal; use 'quillora auth set KEY' instead";
  auto version = [](cmd::Run& run) { return cmd::runVersion(run); };
  // The key is captured by value because the returned function runs later, inside check, when the
  // argument of this lambda is gone.
  auto get = [](std::string key) {
    return [key](cmd::Run& run) { return cmd::runConfigGet({.key = key}, run); };
  };
  // The successful rows print the same text with --json as without, while a failure turns into the
  // JSON object under both --json and the jsonl format. An unset key is no failure: it exits 0
  // with an empty standard output and "(not set)" on standard error. A bad key name, a missing
  // terminal and a blank API key all exit 2.
  const std::vector<Case> cases = {
      {"version",
       version,
       Declares{Needs::Nothing, false},
       {},
       kPipe,
       0,
       "quillora 1.1.12\nUpdate here: " + origin + "/cli\n",
       IsEmpty()},
      {"version has no JSON form",
       version,
       Declares{Needs::Nothing, false},
       {"--json"},
       kPipe,
       0,
       "quillora 1.1.12\nUpdate here: " + origin + "/cli\n",
       IsEmpty()},
      {"config get", get("api-key"), Needs::Config, {}, kPipe, 0, "abcdefghij\n", IsEmpty()},
      {"config get unset",
       get("download-dir"),
       Declares{Needs::Config, false},
       {"--json"},
       kPipe,
       0,
       IsEmpty(),
       "(not set)\n"},
      {"config get unknown",
       get("nokey"),
       Declares{Needs::Config, false},
       {},
       kPipe,
       2,
       IsEmpty(),
       "Error: unknown config key \"nokey\" (allowed: api-key, base-url, default-preset, "
       "download-dir)\n"},
      {"config get unknown --json",
       get("nokey"),
       Declares{Needs::Config, false},
       {"--json"},
       kPipe,
       2,
       IsEmpty(),
       jsonError(unknown)},
      {"config get unknown jsonl",
       get("nokey"),
       Declares{Needs::Config, false},
       {"--output-format", "jsonl"},
       kPipe,
       2,
       IsEmpty(),
       jsonError(unknown)},
      {"config list",
       [](cmd::Run& run) { return cmd::runConfigList({}, run); },
       Declares{Needs::Config, false},
       {"--json"},
       kPipe,
       0,
       "api-key = ******ghij\ndefault-preset = My <P>\n",
       IsEmpty()},
      {"auth show",
       [](cmd::Run& run) { return cmd::runAuthShow(run); },
       Declares{Needs::Config, false},
       {"-q"},
       kPipe,
       0,
       "******ghij\n",
       IsEmpty()},
      {"auth login off a terminal",
       [](cmd::Run& run) { return cmd::runAuthLogin({}, run); },
       Declares{Needs::Config, false},
       {},
       {.env = {{"PATH", home.bin()}}},
       2,
       IsEmpty(),
       login + "Error: " + notTerminal + "\n"},
      {"auth login off a terminal --json",
       [](cmd::Run& run) { return cmd::runAuthLogin({}, run); },
       Declares{Needs::Config, false},
       {"--json"},
       {.env = {{"PATH", home.bin()}}},
       2,
       IsEmpty(),
       login + jsonError(notTerminal)},
      {"auth set without a key",
       [](cmd::Run& run) { return cmd::runAuthSet({.key = "  "}, run); },
       Declares{Needs::Config, false},
       {},
       kPipe,
       2,
       IsEmpty(),
       "Error: no API key provided\n"},
  };
  check(cases, home);
  // The rows include a login that fails and a key of blanks only. Neither may have written
  // anything, so the file is compared as raw text and not as parsed JSON.
  EXPECT_EQ(home.readFile(home.configPath()),
            R"({"api_key": "abcdefghij", "default_preset": "My <P>"})");

  // A file that cannot be read fails every one of them, as a plain usage error in text mode.
  TempHome broken;
  // The text starts like an object but does not parse, so loading fails after the file was found
  // and read.
  broken.writeFile(broken.configPath(), "{not json");
  // The --help line belongs to text mode only; the --json row checks that it is absent. Both modes
  // carry the same "loading config: parsing config: " prefix.
  const std::vector<Case> unreadable = {
      {"config list",
       [](cmd::Run& run) { return cmd::runConfigList({}, run); },
       Declares{Needs::Config, false},
       {},
       kPipe,
       2,
       IsEmpty(),
       AllOf(StartsWith("Error: loading config: parsing config: "),
             HasSubstr("\nRun with --help for usage information.\n"))},
      {"auth show --json",
       [](cmd::Run& run) { return cmd::runAuthShow(run); },
       Declares{Needs::Config, false},
       {"--json"},
       kPipe,
       2,
       IsEmpty(),
       AllOf(StartsWith("{\n  \"error_message\": \"loading config: parsing config: "),
             Not(HasSubstr("Run with --help")))},
      {"config set",
       [](cmd::Run& run) {
         // The key name is a valid one, so the failure can only come from loading the file.
         return cmd::runConfigSet({"download-dir", "d"}, run);
       },
       Declares{Needs::Config, false},
       {},
       kPipe,
       2,
       IsEmpty(),
       StartsWith("Error: loading config: ")},
  };
  check(unreadable, broken);
  // A set that went on with an empty configuration after the failed load would have replaced the
  // user's file here.
  EXPECT_EQ(broken.readFile(broken.configPath()), "{not json");
}

// Each test gets a new home and a new service, so answers scripted and requests seen in one test
// do not reach another.
class RunFunctionsWithService : public ::testing::Test {
 protected:
  void check(const std::vector<Case>& cases) {
    // The qualification is needed: inside the class the plain name finds this member first and the
    // free function is hidden. The service's address goes in through the environment, so the
    // commands talk to it instead of the default origin.
    run_functions::check(cases, home,
                         {{"QUILLORA_API_KEY", kKey}, {"QUILLORA_BASE_URL", service.url()}});
  }
  TempHome home;
  TestServer service;
};

TEST_F(RunFunctionsWithService, ProductionsOnATerminalAndOff) {
  // "b side" comes first in the answer and the request has no sort parameter. The tables below
  // show p22, "A side", first, so the order is made by the command after the answer came.
  service.ok("GET", "/api/productions.json?limit=5&offset=0&minimal_data=1",
             R"([{"uuid":"p1","status":3,"metadata":{"title":"b side"}},)"
             R"({"uuid":"p22","status":2,"metadata":{"title":"A side"}}])");
  service.ok("POST", "/api/production/p1/stop.json", R"({"uuid":"p1","status":13})");
  // HTTP says 200 but the envelope says 404. The rows for "gone" expect a failure with exit code
  // 1, so it is the envelope that decides.
  service.answer(
      "GET", "/api/production/gone.json", 200,
      R"({"status_code":404,"error_type":"not_found","error_message":"No such production"})");
  service.answer("DELETE", "/api/production/p1.json", 200, R"({"status_code":200,"data":null})");

  cmd::ProductionListOptions list;
  list.list.limit = given(5LL);
  list.sort = given(std::string("title"));
  auto runList = [list](cmd::Run& run) { return cmd::runList(list, run); };
  auto stop = [](cmd::Run& run) { return cmd::runStop({.uuid = "p1"}, run); };
  auto get = [](cmd::Run& run) { return cmd::runGet({.uuid = "gone"}, run); };
  // Without the confirmation flag the command has to ask, so del(false) covers the question and
  // del(true) the way past it.
  auto del = [](bool yes) {
    return [yes](cmd::Run& run) {
      cmd::DeleteOptions o;
      o.uuids = {"p1"};
      o.yes = given(yes);
      return cmd::runDelete(o, run);
    };
  };
  // Red marks the failed status, green the finished one and successful deletions, blue the one in
  // progress. The deletion message closes with a plain reset instead of this end sequence, which
  // its row spells out.
  const std::string red = "\x1b[31;1m", green = "\x1b[32;1m", blue = "\x1b[34;1m",
                    end = "\x1b[0;22m";
  // The second line of the hint is indented by eight spaces to stand under the first. The JSON
  // form of the same hint has a bare line break there.
  const std::string notFound =
      "Error: 404 not_found\n  No such production\n  Hint: production \"gone\" not found\n"
      "        Verify the UUID with: quillora list\n";
  // On a terminal the padding stays outside the colour codes, so the columns line up as they do in
  // a pipe. The "y" on standard input counts only when that input is a terminal; otherwise the
  // deletion is refused with exit code 2. The question and the confirmation go to standard error,
  // -q prints the bare UUID on standard output, and --json prints nothing at all for a deletion.
  const std::vector<Case> cases = {
      {"list",
       runList,
       Needs::Key,
       {},
       kPipe,
       0,
       "  UUID    TITLE     STATUS     TYPE      CREATED  \n"
       "-------+--------+---------+--------+----------\n"
       "  p22     A side    \u25cf Error    Single             \n"
       "  p1      b side    \u25cf Done     Single             \n",
       IsEmpty()},
      {"list on a terminal",
       runList,
       Needs::Key,
       {},
       kTerminal,
       0,
       "  UUID    TITLE     STATUS     TYPE      CREATED  \n"
       "-------+--------+---------+--------+----------\n"
       "  p22     A side    " +
           red + "\u25cf " + end + red + "Error" + end +
           "    Single             \n"
           "  p1      b side    " +
           green + "\u25cf " + end + green + "Done" + end + "     Single             \n",
       IsEmpty()},
      {"stop",
       stop,
       Needs::Key,
       {},
       kPipe,
       0,
       "UUID:    p1\nStatus:  \u25cf Stopping the Production\nType:    Singletrack\n",
       IsEmpty()},
      {"stop on a terminal",
       stop,
       Needs::Key,
       {},
       kTerminal,
       0,
       "\x1b[1mUUID:\x1b[0m    p1\n\x1b[1mStatus:\x1b[0m  " + blue + "\u25cf " + end + blue +
           "Stopping the Production" + end + "\n\x1b[1mType:\x1b[0m    Singletrack\n",
       IsEmpty()},
      {"stop -q", stop, Needs::Key, {"-q"}, kPipe, 0, "p1\n", IsEmpty()},
      {"get, not found", get, Needs::Key, {}, kPipe, 1, IsEmpty(), notFound},
      {"get, not found --json",
       get,
       Needs::Key,
       {"--json"},
       kPipe,
       1,
       IsEmpty(),
       HasSubstr("  \"hint\": \"production \\\"gone\\\" not found\\nVerify the UUID with: "
                 "quillora list\",\n")},
      // Only a terminal can answer the question.
      {"delete off a terminal",
       del(false),
       Declares{Needs::Key, false},
       {},
       {.stdinText = "y\n"},
       2,
       IsEmpty(),
       "Error: --yes is required to confirm deletion\n"},
      {"delete off a terminal --json",
       del(false),
       Declares{Needs::Key, false},
       {"--json"},
       {.stdinText = "y\n"},
       2,
       IsEmpty(),
       jsonError("--yes is required to confirm deletion")},
      {"delete on a terminal",
       del(false),
       Declares{Needs::Key, false},
       {},
       {.stdinText = "y\n", .stdinTTY = true, .stdoutTTY = true, .stderrTTY = true},
       0,
       IsEmpty(),
       "Delete production p1? [y/N]: " + green + "Production p1 deleted\n\x1b[0m"},
      {"delete --yes", del(true), Needs::Key, {}, kPipe, 0, IsEmpty(), "Production p1 deleted\n"},
      {"delete --yes -q", del(true), Needs::Key, {"-q"}, kPipe, 0, "p1\n", IsEmpty()},
      {"delete --yes --json", del(true), Needs::Key, {"--json"}, kPipe, 0, IsEmpty(), IsEmpty()},
  };
  check(cases);
}

TEST_F(RunFunctionsWithService, PresetsTracksAndWebhooks) {
  service.answer("DELETE", "/api/preset/k1.json", 200, R"({"status_code":200,"data":null})");
  service.answer(
      "DELETE", "/api/preset/k2.json", 200,
      R"({"status_code":404,"error_type":"not_found","error_message":"No such preset"})");
  // k2 is looked up as a name too, and no preset has it.
  service.ok("GET", "/api/presets.json?limit=100&offset=0&preset_type=all_presets", "[]");
  service.answer("DELETE", "/api/production/p1/multi_input_files/guest.json", 200,
                 R"({"status_code":200,"data":null})");
  service.ok("POST", "/api/production/p1/webhook.json", R"({"webhook":"https://h.test/x"})");

  auto presetDelete = [](cmd::Run& run) {
    cmd::DeleteOptions o;
    // The failing one goes first, so the deletion of k1 proves that the command carries on after
    // an error.
    o.uuids = {"k2", "k1"};
    o.yes = given(true);
    return cmd::runPresetDelete(o, run);
  };
  auto trackRemove = [](cmd::Run& run) {
    return cmd::runTrackRemove({.uuid = "p1", .trackID = "guest"}, run);
  };
  auto webhookAdd = [](std::string uuid) {
    return [uuid](cmd::Run& run) {
      return cmd::runWebhookAdd({.uuid = uuid, .url = "https://h.test/x"}, run);
    };
  };
  // Quotes are plain here because this text is compared with a text line, not pasted into a JSON
  // object.
  const std::string badUUID =
      "invalid uuid \"a/b\": must contain only alphanumeric characters, hyphens, and underscores";
  // A partly failed deletion exits 1, yet what did succeed is still reported, and before the list
  // of errors. The bad UUID exits 2.
  const std::vector<Case> cases = {
      // Each failure is named under one heading; the others still go.
      {"preset delete",
       presetDelete,
       Needs::Key,
       {},
       kPipe,
       1,
       IsEmpty(),
       "Preset k1 deleted\nError: deletion errors:\n  k2: 404 not_found: No such preset\n"},
      {"preset delete -q",
       presetDelete,
       Needs::Key,
       {"-q"},
       kPipe,
       1,
       "k1\n",
       "Error: deletion errors:\n  k2: 404 not_found: No such preset\n"},
      {"track remove",
       trackRemove,
       Needs::Key,
       {},
       kPipe,
       0,
       IsEmpty(),
       "Track guest removed from production p1\n"},
      {"track remove on a terminal",
       trackRemove,
       Needs::Key,
       {},
       kTerminal,
       0,
       IsEmpty(),
       "\x1b[32;1mTrack guest removed from production p1\n\x1b[0m"},
      {"webhook add",
       webhookAdd("p1"),
       Needs::Key,
       {"--json"},
       kPipe,
       0,
       "{\n  \"webhook\": \"https://h.test/x\"\n}\n",
       IsEmpty()},
      {"webhook add, bad uuid",
       webhookAdd("a/b"),
       Needs::Key,
       {},
       kPipe,
       2,
       IsEmpty(),
       "Error: " + badUUID + "\n"},
      // A usage error of a command with a JSON form keeps its text line in the JSON modes.
      {"webhook add, bad uuid --json",
       webhookAdd("a/b"),
       Needs::Key,
       {"--json"},
       kPipe,
       2,
       IsEmpty(),
       "Error: invalid uuid \"a/b\": must contain only alphanumeric characters, hyphens, and "
       "underscores\n"},
  };
  check(cases);
  // The slash would have turned the UUID into two path segments. The exit code alone does not show
  // that the check came before the request, so the recorded paths are looked at too.
  for (const auto& r : service.requests()) EXPECT_NE(r.path, "/api/production/a/b/webhook.json");
}

// A value that cannot be written as JSON fails the command once, through the executor, after
// what was printed before it; nothing is half written.
TEST(RunFunctions, AValueThatCannotBeWrittenFailsTheCommand) {
  TempHome home;
  // The JSON library by itself would write NaN as null, so the expected error has to come from a
  // check in the program. The bad value sits in the middle to leave one good element before it.
  const nlohmann::json list = {1, std::numeric_limits<double>::quiet_NaN(), 3};
  // The list is captured by reference and must outlive the check call below. The callback for text
  // output does nothing and succeeds, so a run that took that path by mistake would exit 0 and
  // fail the row.
  auto print = [&list](cmd::Run& run) {
    return cmd::outputListResult(run, list, [](const nlohmann::json&) -> Status { return {}; });
  };
  const std::string message = "marshaling JSON: json: unsupported value: NaN";
  // As one JSON document the list is refused whole and standard output stays empty. As jsonl each
  // element is its own line, so "1" is already out when the second one fails. The jq filter picks
  // only the first element, which is a valid number, but the run still fails because the whole
  // list is its input.
  const std::vector<Case> cases = {
      {"json", print, Needs::Nothing, {"--json"}, kPipe, 1, IsEmpty(), jsonError(message)},
      {"jsonl",
       print,
       Declares{Needs::Nothing, false},
       {"--output-format", "jsonl"},
       kPipe,
       1,
       "1\n",
       jsonError(message)},
      {"jq", print, Needs::Nothing, {"--jq", ".[0]"}, kPipe, 1, IsEmpty(), jsonError(message)},
  };
  check(cases, home);
}

}  // namespace
}  // namespace quillora::test::run_functions
