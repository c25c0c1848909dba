// The program's output as users and scripts read it, run in process against a scripted
// service: help, version, argument rules, output modes, configuration and auth commands,
// account and information commands, and what changes when a stream is a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Twenty-five characters ending in "cdef". The masking tests depend on both facts: `auth show`
// must print 21 asterisks and "cdef", and the --debug trace "****...cdef". A new value has to keep
// that ending, or those expectations change with it.
const std::string kKey = "test-key-0123456789abcdef";
// The closing line that a wrong argument, command or flag adds to its error. The conflicts between
// output options are compared whole in their own tests and come without it.
const std::string kRunHelp = "Run with --help for usage information.\n";

// The non-empty lines of a completion answer.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline, and blank lines are skipped, so "a\n\n:4\n" gives {"a", ":4"}. A
  // stray blank line in an answer therefore goes unnoticed by tests that compare through this
  // helper.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// GoogleTest builds a new fixture for each TEST_F, so the home directory, the scripted answers and
// the recorded requests start fresh in each test. Within one test they accumulate: a later run
// sees the configuration an earlier one wrote, and requests() still holds what earlier runs sent.
class Commands : public ::testing::Test {
 protected:
  // Runs the program with the fixture's home and with no key of its own, which is what tests of
  // missing keys and stored keys need. The options come by value, so setting home here leaves the
  // caller's object untouched, even one shared between runs.
  CommandResult run(const std::vector<std::string>& args, CommandOptions options = {}) {
    options.home = &home;
    return runCommand(args, options);
  }
  // A run against the scripted service with the key in the environment.
  CommandResult api(const std::vector<std::string>& args, CommandOptions options = {}) {
    // emplace keeps an entry that is already there, so a test that puts its own QUILLORA_API_KEY
    // or QUILLORA_BASE_URL in options.env wins over these defaults.
    options.env.emplace("QUILLORA_API_KEY", kKey);
    options.env.emplace("QUILLORA_BASE_URL", service.url());
    // Each run through api() also checks both output streams for the whole key, so a test gets
    // this check without asking. It has to be EXPECT: ASSERT returns without a value and does not
    // compile in a function that returns a result.
    auto r = run(args, options);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey))) << "the key leaked";
    return r;
  }

  // Run passes a pointer to this member, so the directory lasts as long as the test and carries
  // state from one run to the next.
  TempHome home;
  TestServer service;
};

TEST_F(Commands, HelpPagesAreTheSameOnATerminal) {
  // Both rounds compare against the same plain text, so a colour code or a terminal-dependent
  // layout slipping into a help page fails the "terminal" round.
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "terminal" : "pipe");
    // No arguments at all counts as a request for help: exit code 0 and the page on standard
    // output, not a usage error.
    auto root = run({}, {.stdoutTTY = tty, .stderrTTY = tty});
    EXPECT_EQ(root.code, 0);
    EXPECT_THAT(root.out,
                StartsWith("Command-line interface for the Quillora audio processing API.\n\n"
                           "The most common workflow is a single command:\n"));
    EXPECT_THAT(root.out, HasSubstr("\nUsage:\n  quillora [command]\n\nAvailable Commands:\n"));
    EXPECT_THAT(root.out, HasSubstr("  auth         Manage API authentication\n"));
    EXPECT_THAT(root.out,
                HasSubstr("  -q, --quiet                  Suppress all output except the UUID\n"));
    EXPECT_THAT(
        root.out,
        HasSubstr("\nUse \"quillora [command] --help\" for more information about a command.\n"));
    // Compared with the page from the run without arguments, so the two ways to the root help
    // cannot drift apart.
    EXPECT_EQ(run({"--help"}, {.stdoutTTY = tty}).out, root.out);

    auto group = run({"auth"}, {.stdoutTTY = tty});
    EXPECT_EQ(group.code, 0);
    EXPECT_THAT(group.out,
                StartsWith("Manage API authentication\n\nUsage:\n  quillora auth [command]\n"));
    // Options inherited from the root are listed under their own heading on a group's page;
    // --api-key is the first of them.
    EXPECT_THAT(group.out, HasSubstr("\nGlobal Flags:\n      --api-key string"));

    auto cmd = run({"config", "set", "-h"}, {.stdoutTTY = tty});
    EXPECT_EQ(cmd.code, 0);
    EXPECT_THAT(cmd.out,
                HasSubstr("Usage:\n  quillora config set <key> <value> [flags]\n\nExamples:\n"
                          "  quillora config set default-preset \"My Podcast\"\n"));
    EXPECT_THAT(cmd.err, IsEmpty());
  }
}

TEST_F(Commands, VersionNeedsNothing) {
  // Deliberately broken JSON. A version command that loaded the configuration would fail on it
  // instead of exiting with 0.
  home.writeFile(home.configPath(), "{not json");
  auto r = run({"version"});
  EXPECT_EQ(r.code, 0);
  // MatchesRegex must match the whole output, so nothing may precede or follow these two lines.
  // The version number is spelled out with escaped dots and has to be changed here when the
  // program's version changes; the host of the address is left open.
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex("quillora 1\\.1\\.12\nUpdate here: https://[^ ]+/cli\n"));
  EXPECT_THAT(r.err, IsEmpty());
  auto option = run({"--version"});
  EXPECT_EQ(option.code, 0);
  EXPECT_EQ(option.out, r.out);
  EXPECT_THAT(run({"--help"}).out,
              HasSubstr("\n      --version                Print CLI version\n"));
  // Only the root has it.
  EXPECT_THAT(run({"list", "--version"}).err, StartsWith("Error: unknown flag: --version\n"));
}

// `help PATH` is `PATH --help`, and like it needs no key and reads no configuration; words after
// the command words are arguments even when they name a command somewhere else in the tree.
TEST_F(Commands, HelpCommandShowsTheNamedCommand) {
  home.writeFile(home.configPath(), "{not json");
  // The path is taken by value because the loop body appends to it. For {"auth", "login"} the two
  // runs are `help auth login` and `auth login --help`; the empty path compares plain `help` with
  // `--help`.
  for (std::vector<std::string> path : std::vector<std::vector<std::string>>{
           {}, {"process"}, {"auth", "login"}, {"preset", "create"}, {"track"}, {"ls"}}) {
    SCOPED_TRACE(path.empty() ? "root" : path[0]);
    std::vector<std::string> help{"help"};
    // The words must be copied before "--help" is appended below, or the help command would
    // receive that option as well.
    help.insert(help.end(), path.begin(), path.end());
    path.push_back("--help");
    auto viaCommand = run(help);
    EXPECT_EQ(viaCommand.code, 0);
    EXPECT_THAT(viaCommand.err, IsEmpty());
    EXPECT_EQ(viaCommand.out, run(path).out);
  }
  EXPECT_THAT(run({"help", "process"}).out, StartsWith("Create a production and start processing"));
  // `config get` does read the configuration, so the broken file has to be replaced first;
  // otherwise the run would fail on loading it and not on the key name. "list" is then taken as
  // the argument of `config get`, although `list` and `config list` are both commands.
  home.writeFile(home.configPath(), "{}");
  auto arg = api({"config", "get", "list"});
  EXPECT_EQ(arg.code, 2);
  EXPECT_THAT(arg.err, StartsWith("Error: unknown config key \"list\""));
}

TEST_F(Commands, UsageErrorsBeforeAnyTraffic) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is only the beginning of what is printed after "Error: ", so it may stop early,
  // as "must contain only" does. Where the absence of something matters the text goes on:
  // "--zzzzzz\nRun with" shows that no suggestion comes between the error and the closing line.
  const std::vector<Case> cases = {
      {{"edit", "abc/def"},
       "invalid argument \"abc/def\": must contain only alphanumeric characters, hyphens, and "
       "underscores"},
      {{"edit", ""}, "invalid argument \"\": must contain only"},
      {{"edit", "abc "}, "invalid argument \"abc \": must contain only"},
      {{"edit", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"open", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"services", "ls"}, "accepts 1 arg(s), received 0"},
      {{"auth", "login", "extra"}, "unknown command \"extra\" for \"quillora auth login\""},
      {{"versoin"},
       "unknown command \"versoin\" for \"quillora\"\n\nDid you mean this?\n\tversion\n"},
      {{"user", "--bogus"}, "unknown flag: --bogus"},
      {{"auth", "whoami"}, "unknown command \"whoami\" for \"quillora auth\""},
      {{"preset", "frobnicate"}, "unknown command \"frobnicate\" for \"quillora preset\""},
      {{"track", "ad", "x"},
       "unknown command \"ad\" for \"quillora track\"\n\nDid you mean this?\n\tadd\n"},
      {{"process", "--loudnes", "-16"},
       "unknown flag: --loudnes\n\nDid you mean this?\n\t--loudness\n\t--loudness-method\n"},
      {{"list", "--jsn"}, "unknown flag: --jsn\n\nDid you mean this?\n\t--jq\n\t--json\n"},
      {{"list", "--zzzzzz"}, "unknown flag: --zzzzzz\nRun with"},
      {{"user", "--json=yes"}, "invalid argument \"yes\" for \"--json\" flag"},
      {{"user", "--config"}, "flag needs an argument: --config"},
  };
  // Exit code 2 marks a usage error; failures at run time give 1. The message is matched from the
  // front and kRunHelp from the back, and standard output stays empty so that a script reading it
  // gets nothing.
  for (auto& c : cases) {
    auto r = api(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message)) << c.args[0];
    EXPECT_THAT(r.err, EndsWith(kRunHelp)) << c.args[0];
    EXPECT_THAT(r.out, IsEmpty());
  }
  // The api() runs had a key and a reachable service, so an empty list means the arguments were
  // rejected before any request, not that a request could not be made.
  EXPECT_THAT(service.requests(), IsEmpty());
}

// The output options are read for every command, those that need no key included: conflicts
// and unknown formats are usage errors before anything else happens, and --jq is refused where
// there is no JSON to filter.
TEST_F(Commands, OutputOptionsAreReadForEveryCommand) {
  home.writeFile(home.configPath(), "{}");
  // These texts are compared whole, so the errors about output options are a single line without
  // the "Run with --help" ending.
  const std::string quiet = "Error: --quiet cannot be combined with --json or --output-format\n";
  const std::string yaml = "Error: invalid --output-format \"yaml\": use text, json or jsonl\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases mix options before and after the command and in either order. Two of them fix which
  // error wins: with -q and an unknown format the format is reported, and with --json and "xml"
  // the conflict is reported, not the unknown format. The delete case carries --yes, so only the
  // refusal of --jq keeps the request from being sent.
  const std::vector<Case> cases = {
      {{"--quiet", "--json", "user"}, quiet},
      {{"-q", "--output-format", "jsonl", "user"}, quiet},
      {{"user", "--json", "--output-format", "xml"},
       "Error: --json conflicts with --output-format xml\n"},
      {{"--output-format", "yaml", "user"}, yaml},
      {{"-q", "--output-format", "yaml", "list"}, yaml},
      {{"--json", "--quiet", "version"}, quiet},
      {{"--version", "--json", "-q"}, quiet},
      {{"auth", "show", "--quiet", "--json"}, quiet},
      {{"config", "list", "--output-format", "yaml"}, yaml},
      {{"completion", "bash", "-q", "--output-format", "json"}, quiet},
      {{"help", "--json", "-q"}, quiet},
      {{"--jq", ".", "config", "list"},
       "Error: --jq cannot be used with quillora config list, which has no JSON output\n"},
      {{"version", "--jq", "."},
       "Error: --jq cannot be used with quillora version, which has no JSON output\n"},
      {{"delete", "P1", "--yes", "--jq", "."},
       "Error: --jq cannot be used with quillora delete, which has no JSON output\n"},
  };
  for (const auto& c : cases) {
    auto r = api(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_THAT(r.out, IsEmpty()) << c.args.back();
  }
  EXPECT_THAT(service.requests(), IsEmpty());
  // The file was written as "{}" without a newline, so even a rewrite with the same content but
  // other formatting would show up here.
  EXPECT_EQ(home.readFile(home.configPath()), "{}");

  // A command without a JSON form prints its text in the JSON modes and its failures as JSON.
  auto version = run({"version", "--json"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, StartsWith("quillora "));
  auto unknown = run({"config", "get", "nokey", "--json"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_THAT(unknown.out, IsEmpty());
  // The error object goes to standard error with its keys in alphabetical order. Its status_code
  // is 0 because no service answer is behind the failure, while the exit code is still the 2 of a
  // usage error.
  EXPECT_EQ(unknown.err,
            "{\n  \"error_message\": \"unknown config key \\\"nokey\\\" (allowed: api-key, "
            "base-url, default-preset, download-dir)\",\n  \"error_type\": \"CLIError\",\n  "
            "\"status_code\": 0\n}\n");
}

TEST_F(Commands, JqUsageErrorsBeforeAnyTraffic) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The program text is compiled before the command runs, so a syntax error and an undefined
  // function are both caught here as usage errors. The wording after "invalid --jq expression:" is
  // libjq's and ends with the expression itself; a libjq with other wording would need these
  // strings changed.
  const std::vector<Case> cases = {
      {{"user", "--jq", ".", "-q"}, "Error: --jq cannot be combined with --quiet\n"},
      {{"user", "--jq", ".", "--output-format", "text"},
       "Error: --jq cannot be combined with --output-format text\n"},
      {{"--jq", ".[[", "user"},
       "Error: invalid --jq expression: syntax error, unexpected $end (Unix shell quoting "
       "issues?) at <top-level>, line 1:\n.[[\n"},
      {{"user", "--json", "--jq", "nosuch"},
       "Error: invalid --jq expression: nosuch/0 is not defined at <top-level>, line 1:\n"
       "nosuch\n"},
  };
  for (const auto& c : cases) {
    auto r = api(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out, IsEmpty());
  }
  // `user` would have had to ask the service for its data, so this shows that a bad filter is
  // found before a request is spent on it.
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(Commands, JqFiltersEveryJSONResult) {
  // The name with angle brackets and the integer of twenty digits are there for the cases below:
  // one shows that raw strings are not escaped, the other what libjq does to a number that a
  // double cannot hold.
  service.ok(
      "GET", "/api/services.json",
      R"([{"uuid":"s1","display_name":"Drop <box>","type":"dropbox"},)"
      R"({"uuid":"s22","display_name":"YouTube","type":"youtube","n":12345678901234567890}])");
  service.ok("GET", "/api/user.json", R"({"username":"ann","credits":12.50,"flags":[true,null]})");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // In JSON mode the program gets the whole array, hence ".[].uuid"; in JSON Lines mode it gets
  // one element at a time, hence plain ".type". The integer 12345678901234567890 comes back as
  // 12345678901234567000 because it passes through a double and is printed with 17 significant
  // digits. `empty` yields no result, which is a success with no output.
  const std::vector<Case> cases = {
      // --jq alone gives JSON: one result per line, strings raw, the rest compact.
      {{"services", "--jq", ".[].uuid"}, "s1\ns22\n"},
      {{"services", "--jq", ".[0].display_name"}, "Drop <box>\n"},
      {{"services", "--jq", ".[1].n"}, "12345678901234567000\n"},
      {{"services", "--json", "--jq", "map(.uuid)"}, "[\"s1\",\"s22\"]\n"},
      // JSON Lines: every value printed goes through the program on its own.
      {{"services", "--output-format", "jsonl", "--jq", ".type"}, "dropbox\nyoutube\n"},
      {{"user", "--jq", ".credits, .flags, {u: .username}"},
       "12.5\n[true,null]\n{\"u\":\"ann\"}\n"},
      {{"whoami", "--output-format", "json", "--jq", "empty"}, ""},
  };
  for (const auto& c : cases) {
    auto r = api(c.args);
    EXPECT_EQ(r.code, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_THAT(r.err, IsEmpty()) << c.args.back();
  }
}

// list hands its answer to the program as the text it came in: keys in our order all the same,
// integers beyond 2^53 as libjq has them, and --filter and --sort still apply.
TEST_F(Commands, JqTakesTheListAsItCameInOurKeyOrder) {
  // The two objects have their keys in different orders, neither of them alphabetical, and their
  // titles run against the order of the list. That way the key order, the kept list order and the
  // effect of --sort can each be seen in the results.
  service.ok("GET", "/api/productions.json",
             R"([{"uuid":"b","status":3,"metadata":{"title":"Z"},"n":12345678901234567890},)"
             R"({"status":2,"uuid":"a","metadata":{"title":"A"}}])");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Without options the order of the service stays: b, then a. `--filter done` keeps only b, whose
  // status is 3, and `--sort title` puts a first because "A" comes before "Z". `keys_unsorted` and
  // `tojson` show that the keys are already ordered inside the filter, not only when a result is
  // printed.
  const std::vector<Case> cases = {
      {{"list", "--jq", ".[0]"},
       "{\"metadata\":{\"title\":\"Z\"},\"n\":12345678901234567000,\"status\":3,\"uuid\":\"b\"}\n"},
      {{"list", "--jq", "map(keys_unsorted)"},
       "[[\"metadata\",\"n\",\"status\",\"uuid\"],[\"metadata\",\"status\",\"uuid\"]]\n"},
      {{"list", "--jq", ".[1] | tojson"},
       "{\"metadata\":{\"title\":\"A\"},\"status\":2,\"uuid\":\"a\"}\n"},
      {{"list", "--jq", ".[] | .uuid"}, "b\na\n"},
      {{"list", "--filter", "done", "--jq", ".[].uuid"}, "b\n"},
      {{"list", "--sort", "title", "--jq", "map(.uuid)"}, "[\"a\",\"b\"]\n"},
  };
  for (const auto& c : cases) {
    auto r = api(c.args);
    EXPECT_EQ(r.code, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST_F(Commands, JqRunTimeErrorsFailAfterTheResultsBeforeThem) {
  service.ok("GET", "/api/services.json",
             R"([{"uuid":"s1","type":"dropbox"},{"uuid":"s22","type":"youtube"},)"
             R"({"uuid":"s3","type":"ftp"}])");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // With `.foo` the first and only evaluation fails, so nothing is printed. In the second case
  // each line is filtered on its own: s1 is printed, s22 raises the error and s3 is not reached,
  // so output already written stays and the exit code tells that it is incomplete.
  const std::vector<Case> cases = {
      // Reported like any run-time failure: a JSON error object in the JSON modes.
      {{"services", "--jq", ".foo"},
       "",
       "{\n  \"error_message\": \"Cannot index array with string \\\"foo\\\"\",\n  "
       "\"error_type\": \"CLIError\",\n  \"status_code\": 0\n}\n"},
      {{"services", "--output-format", "jsonl", "--jq",
        "if .uuid == \"s22\" then error(\"no \\(.type)\") else .uuid end"},
       "s1\n",
       "{\n  \"error_message\": \"no youtube\",\n  \"error_type\": \"CLIError\",\n  "
       "\"status_code\": 0\n}\n"},
  };
  // The exit code is 1, unlike the 2 for an expression that does not compile: here the program was
  // valid and failed on the data.
  for (const auto& c : cases) {
    auto r = api(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }

  // A failure of the service stays the JSON error object, unfiltered.
  service.answer("GET", "/api/user.json", 200,
                 R"({"status_code":401,"error_type":"unauthorized","error_message":"Bad key"})");
  // The error object has no username; had the filter been applied to it, the user would see null
  // in place of "Bad key".
  auto denied = api({"user", "--jq", ".username"});
  EXPECT_EQ(denied.code, 1);
  EXPECT_THAT(denied.out, IsEmpty());
  EXPECT_THAT(denied.err, StartsWith("{\n  \"error_message\": \"Bad key\",\n"));
}

TEST_F(Commands, MissingKeyIsReportedInTheRunsMode) {
  // run() is used here because api() would supply the key. A missing key exits with 1, not 2, and
  // without the "Run with --help" line: the command was typed correctly.
  auto text = run({"user"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err,
            "Error: no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora "
            "auth set'\n");
  // The same sentence as in text mode, now inside the error object, so a script that asked for
  // JSON can parse this failure like those of the service.
  auto json = run({"user", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err,
            "{\n  \"error_message\": \"no API key found. Set via --api-key, QUILLORA_API_KEY env "
            "var, or 'quillora auth set'\",\n  \"error_type\": \"CLIError\",\n  \"status_code\": "
            "0\n}\n");
  // Help of any form needs no key.
  EXPECT_EQ(run({"help", "user"}).code, 0);
  EXPECT_EQ(run({"user", "--help"}).code, 0);
}

TEST_F(Commands, ConfigCommands) {
  // The confirmation repeats the value as typed, with its slash, while the stored value loses it,
  // as `config get` shows next. Confirmations go to standard error and values to standard output,
  // so a script can capture a value by itself.
  auto set = run({"config", "set", "base-url", "https://example.test/"});
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.err, "Set base-url = https://example.test/\n");
  EXPECT_EQ(run({"config", "get", "base-url"}).out, "https://example.test\n");

  // Ten characters: six asterisks and the last four, "ghij". The line about the keyring comes
  // first, because the file is the fallback when there is no keyring.
  auto key = run({"config", "set", "api-key", "abcdefghij"});
  EXPECT_EQ(key.err, "no system keyring here; the key is stored in " + home.configPath() +
                         " (owner-only)\nSet api-key = ******ghij\n");
  // `get` prints the key in full, as a script needs it; `set` and `list` show it masked.
  EXPECT_EQ(run({"config", "get", "api-key"}).out, "abcdefghij\n");
  run({"config", "set", "default-preset", "My <Podcast> & co"});
  EXPECT_EQ(home.readFile(home.configPath()),
            "{\n  \"api_key\": \"abcdefghij\",\n  \"base_url\": \"https://example.test\",\n"
            "  \"default_preset\": \"My \\u003cPodcast\\u003e \\u0026 co\"\n}\n");

  auto list = run({"config", "list"});
  EXPECT_EQ(list.out,
            "api-key = ******ghij\nbase-url = https://example.test\ndefault-preset = My <Podcast> "
            "& co\n");

  auto unset = run({"config", "unset", "default-preset"});
  EXPECT_EQ(unset.err, "Unset default-preset\n");
  // An option that is known but not set is no error. Standard output stays completely empty and
  // the remark goes to standard error, so a script's capture is an empty string and not "(not
  // set)".
  auto notSet = run({"config", "get", "download-dir"});
  EXPECT_EQ(notSet.code, 0);
  EXPECT_EQ(notSet.out, "");
  EXPECT_EQ(notSet.err, "(not set)\n");

  // "default_preset" is how the file spells it; on the command line only the form with hyphens is
  // accepted.
  auto bad = run({"config", "set", "default_preset", "X"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "Error: unknown config key \"default_preset\" (allowed: api-key, base-url, "
            "default-preset, download-dir)\n");

  // The struct keyword is required, since the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(stat(home.configPath().c_str(), &st), 0);
  // The mask drops the file type bits. The file may hold the key in plain text, so only the owner
  // may read it, and its directory is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home.home() + "/.quillora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Commands, BrokenConfigIsNeverOverwritten) {
  // Well-formed JSON with a number where a string belongs, so the type check has to reject it and
  // not just the syntax check.
  const std::string corrupt = "{\"api_key\": 5}";
  home.writeFile(home.configPath(), corrupt);
  // Reading and writing commands both have to stop. A writer that took an unreadable file for an
  // empty one would replace it and lose the user's other settings; the byte comparison after each
  // run guards against that.
  for (auto args : std::vector<std::vector<std::string>>{{"config", "list"},
                                                         {"config", "set", "download-dir", "./out"},
                                                         {"config", "unset", "api-key"},
                                                         {"auth", "set", "KEY"},
                                                         {"auth", "logout"},
                                                         {"auth", "show"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_THAT(r.err, StartsWith("Error: loading config: parsing config: ")) << args[1];
    EXPECT_EQ(home.readFile(home.configPath()), corrupt);
  }
  // The file must go first, because create_directories fails on a path that is a regular file. A
  // directory in its place cannot be read at all, which gives "reading config" where the corrupt
  // file gave "parsing config".
  std::filesystem::remove(home.configPath());
  std::filesystem::create_directories(home.configPath());
  auto dir = run({"config", "list"});
  EXPECT_EQ(dir.code, 2);
  EXPECT_THAT(dir.err, StartsWith("Error: loading config: reading config: "));
}

TEST_F(Commands, AuthSetShowLogout) {
  service.ok("GET", "/api/user.json", R"({"username":"ann","email":"ann@example.test"})");
  // Only the address is given, not the key: the key sent to the service must be the one read from
  // standard input, so api() would spoil the test.
  const std::map<std::string, std::string> env = {{"QUILLORA_BASE_URL", service.url()}};
  // Two unrelated settings, which must still be there after the key has been saved and removed
  // again.
  home.writeFile(home.configPath(), "{\"default_preset\": \"P\", \"download_dir\": \"/d\"}");

  // Only the first line counts, with the blanks around it cut off. The Authorization header
  // checked below proves that the trimmed key is the one used.
  auto piped = run({"auth", "set"}, {.stdinText = "  " + kKey + "  \nsecond line\n", .env = env});
  EXPECT_EQ(piped.code, 0);
  // No session bus in a test's environment: the file, and a line that says so.
  EXPECT_EQ(piped.err,
            "no system keyring here; the key is stored in " + home.configPath() +
                " (owner-only)\nAPI key saved. Authenticated as: ann (ann@example.test)\n");
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer " + kKey);

  auto show = run({"auth", "show"});
  EXPECT_EQ(show.out, std::string(kKey.size() - 4, '*') + "cdef\n");

  // Logging out removes api_key from the file and keeps the rest, so the file is rewritten and not
  // deleted.
  auto logout = run({"auth", "logout"});
  EXPECT_EQ(logout.err, "API key removed.\n");
  EXPECT_EQ(home.readFile(home.configPath()),
            "{\n  \"default_preset\": \"P\",\n  \"download_dir\": \"/d\"\n}\n");
  auto none = run({"auth", "show"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No API key configured\n");

  // Blanks alone trim to nothing, which is a usage error; an empty key is not stored.
  auto empty = run({"auth", "set"}, {.stdinText = "   \n", .env = env});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "Error: no API key provided\n");

  // Nothing is expected to listen on this port of the local machine, so the check of the key fails
  // at once. The key is saved nevertheless and the exit code stays 0: being offline must not
  // prevent setting up a key, and the user gets a warning instead.
  auto unreachable =
      run({"auth", "set", "abc"}, {.env = {{"QUILLORA_BASE_URL", "http://127.0.0.1:1"}}});
  EXPECT_EQ(unreachable.code, 0);
  // A refused connection is not tried again.
  EXPECT_THAT(unreachable.err, HasSubstr("\nAPI key saved. Warning: could not verify API key: "));
  // A key of three characters has no tail that could be shown without giving it all away, so it is
  // replaced by four asterisks whatever its length.
  EXPECT_EQ(run({"auth", "show"}).out, "****\n");
}

TEST_F(Commands, AuthLoginWantsATerminalForTheKey) {
  // PATH holds only the test's own directory, so a program looked up there by name is not one
  // installed on the machine. The instructions are printed before the check for a terminal, so a
  // user who is refused still learns where to get a key.
  auto piped = run({"auth", "login"}, {.env = {{"PATH", home.bin()}}});
  EXPECT_EQ(piped.code, 2);
  EXPECT_THAT(piped.err, StartsWith("Open your browser to get your API key:\n  "));
  EXPECT_THAT(piped.err, HasSubstr("For help getting started, see:\n  "));
  EXPECT_THAT(piped.err,
              EndsWith("Error: stdin is not a terminal; use 'quillora auth set KEY' instead\n"));
}

TEST_F(Commands, UserInEveryMode) {
  service.ok("GET", "/api/user.json",
             R"({"username":"ann","email":"a@x","credits":12.345,"onetime_credits":0,)"
             R"("recurring_credits":5,"recharge_date":"2027-01-01"})");
  auto text = api({"user"});
  EXPECT_EQ(text.code, 0);
  // The labels are padded to 19 columns, the longest, "Account Settings:", plus two. Credits are
  // rounded to one decimal here while the JSON below keeps 12.345. The settings address is built
  // from the base URL in use, so it follows a changed service.
  EXPECT_EQ(text.out,
            "Username:          ann\nEmail:             a@x\nCredits:           12.3\n"
            "Recharge Date:     2027-01-01\nAccount Settings:  " +
                service.url() + "/accounts/settings/\n");
  EXPECT_THAT(api({"whoami", "--json"}).out, StartsWith("{\n  \"credits\": 12.345,\n  \"email\""));
  auto jsonl = api({"whoami", "--output-format", "jsonl"}).out;
  // The first newline must be the last character, so the object takes up exactly one line.
  EXPECT_EQ(jsonl.find('\n'), jsonl.size() - 1);
  // An account has no UUID, so quiet mode prints the user name as its identifier.
  EXPECT_EQ(api({"whoami", "-q"}).out, "ann\n");
}

TEST_F(Commands, LabelsAreBoldOnlyOnAColourTerminal) {
  service.ok("GET", "/api/user.json",
             R"({"username":"ann","email":"a@x","credits":1,"recharge_date":"2027-01-01"})");
  struct Case {
    bool stdoutTTY;
    std::map<std::string, std::string> env;
    std::string firstLine;
  };
  // Bold needs a terminal and an environment that does not object: NO_COLOR set, or TERM being
  // "dumb", turns it off. The codes enclose only the label and the padding follows them, so the
  // columns line up as in plain text.
  const std::vector<Case> cases = {
      {false, {}, "Username:          ann\n"},
      {true, {}, "\x1b[1mUsername:\x1b[0m          ann\n"},
      {true, {{"NO_COLOR", "1"}}, "Username:          ann\n"},
      {true, {{"TERM", "dumb"}}, "Username:          ann\n"},
  };
  for (const auto& c : cases) {
    auto r = api({"user"}, {.stdoutTTY = c.stdoutTTY, .env = c.env});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith(c.firstLine)) << c.stdoutTTY << " " << c.env.size();
  }
}

TEST_F(Commands, DeleteAsksOnlyOnATerminal) {
  service.answer("DELETE", "/api/production/P1.json", 200, R"({"status_code":200,"data":null})");
  // A pipe cannot answer: nothing is asked and nothing deleted.
  auto piped = api({"delete", "P1"}, {.stdinText = "y\n"});
  EXPECT_EQ(piped.code, 2);
  EXPECT_EQ(piped.err, "Error: --yes is required to confirm deletion\n");
  EXPECT_THAT(service.requests(), IsEmpty());

  // Several productions are announced by their number, a single one by its UUID. The prompt ends
  // without a newline, so the error follows on the same captured line; at a terminal the user's
  // Enter would separate them.
  auto declined = api({"rm", "P1", "P2"}, {.stdinText = "n\n", .stdinTTY = true});
  EXPECT_EQ(declined.code, 2);
  EXPECT_EQ(declined.err,
            "Delete 2 productions? [y/N]: Error: --yes is required to confirm deletion\n");
  EXPECT_THAT(service.requests(), IsEmpty());

  auto confirmed = api({"delete", "P1"}, {.stdinText = "y\n", .stdinTTY = true});
  EXPECT_EQ(confirmed.code, 0) << confirmed.err;
  EXPECT_EQ(confirmed.err, "Delete production P1? [y/N]: Production P1 deleted\n");
  // ASSERT, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "DELETE");
}

TEST_F(Commands, DryRunsPrintTheBodyAndSendNothing) {
  home.writeFile(home.work() + "/in.wav", "RIFF");
  // Only the loudness target was given on the command line; denoising, its method and the filter
  // method come from the program's defaults. A change of those defaults has to be made here too,
  // for `process` and `preset create` alike.
  const std::string algorithms =
      "  \"algorithms\": {\n    \"denoise\": true,\n    \"denoisemethod\": \"dynamic\",\n"
      "    \"filtermethod\": \"autoeq\",\n    \"loudnesstarget\": -16\n  },\n";
  // No comma at the end, since this part closes the body of `process` but is followed by
  // preset_name in that of `preset create`.
  const std::string outputs = "  \"output_files\": [\n    {\n      \"format\": \"mp3\"\n    }\n  ]";
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "terminal" : "pipe");
    auto process = api({"process", "in.wav", "--dry-run", "--title", "Ep <1>", "--loudness", "-16"},
                       {.stdoutTTY = tty, .stderrTTY = tty});
    EXPECT_EQ(process.code, 0) << process.err;
    // The body is in alphabetical order: action, algorithms, metadata, output_files. Besides the
    // title and the action it equals that of the preset, and it must be the same bytes on a
    // terminal, so that it can be copied or piped without colour codes.
    EXPECT_EQ(process.out, "{\n  \"action\": \"start\",\n" + algorithms +
                               "  \"metadata\": {\n    \"title\": \"Ep \\u003c1\\u003e\"\n  },\n" +
                               outputs + "\n}\n");
    auto preset = api({"preset", "create", "--name", "T", "--loudness", "-16", "--dry-run"},
                      {.stdoutTTY = tty, .stderrTTY = tty});
    EXPECT_EQ(preset.code, 0) << preset.err;
    EXPECT_EQ(preset.out, "{\n" + algorithms + outputs + ",\n  \"preset_name\": \"T\"\n}\n");
  }
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(Commands, ServiceErrorsAndHints) {
  // A service may answer null where a list belongs. The last check on this service expects it to
  // be treated as an empty list: quiet mode prints nothing.
  service.ok("GET", "/api/service/abc/ls.json", "null");
  service.answer(
      "GET", "/api/service/nope/ls.json", 200,
      R"({"status_code":404,"error_type":"not_found","error_message":"No such service"})");
  // The second line of the hint is indented to stand under the text of the first. In JSON mode the
  // same hint is a field of the error object, with its newline escaped.
  auto r = api({"services", "ls", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: 404 not_found\n  No such service\n  Hint: service \"nope\" not found\n"
            "        Verify the UUID with: quillora services\n");
  auto json = api({"services", "ls", "nope", "--json"});
  EXPECT_THAT(json.err, HasSubstr("\"hint\": \"service \\\"nope\\\" not found\\nVerify"));
  EXPECT_EQ(api({"services", "ls", "abc", "-q"}).out, "");

  // A gateway's error page is not JSON. A 502 is retried three times, each wait announced, and
  // when the last attempt brings the page again the failure is reported as one of parsing the
  // answer.
  service.answer("GET", "/api/info/algorithms.json", 502, "<html>Bad gateway</html>");
  auto html = api({"info", "algorithms"});
  EXPECT_EQ(html.code, 1);
  EXPECT_THAT(html.err, StartsWith("Bad gateway (502); retrying in 4s (attempt 1/3)\n"
                                   "Bad gateway (502); retrying in 4s (attempt 2/3)\n"
                                   "Bad gateway (502); retrying in 4s (attempt 3/3)\n"
                                   "Error: parsing response: "));
}

TEST_F(Commands, ServicesAndInfo) {
  service.ok("GET", "/api/services.json",
             R"([{"uuid":"s1","display_name":"Dropbox","type":"dropbox"},)"
             R"({"uuid":"s22","display_name":"YouTube","type":"youtube"}])");
  // The blanks at the end of each row are part of the layout and compared with the rest; an editor
  // that strips them from the expected text breaks the test.
  auto table = api({"services"});
  EXPECT_EQ(table.out,
            "  UUID    NAME       TYPE     \n"
            "-------+---------+----------\n"
            "  s1      Dropbox    dropbox  \n"
            "  s22     YouTube    youtube  \n");
  EXPECT_EQ(api({"services", "-q"}).out, "s1\ns22\n");
  EXPECT_EQ(api({"services", "--output-format", "jsonl"}).out,
            "{\"display_name\":\"Dropbox\",\"type\":\"dropbox\",\"uuid\":\"s1\"}\n"
            "{\"display_name\":\"YouTube\",\"type\":\"youtube\",\"uuid\":\"s22\"}\n");

  // The same route is scripted again, and the runs from here on get the empty list.
  service.ok("GET", "/api/services.json", "[]");
  auto none = api({"services"});
  EXPECT_EQ(none.out, "");
  // In text mode the remark goes to standard error and standard output stays empty. JSON mode
  // prints "[]" instead, so a parser still gets a valid document.
  EXPECT_EQ(none.err, "No services connected.\n");
  EXPECT_EQ(api({"services", "--json"}).out, "[]\n");

  // There is no identifier to print for this answer, so --quiet gives the JSON as it would be
  // without it: keys sorted, 1.50 shortened to 1.5 and the three special characters escaped. JSON
  // Lines mode puts the object on one line.
  service.ok("GET", "/api/info/output_files.json", R"({"z":1,"a":[1.50,"<&>"]})");
  EXPECT_EQ(api({"info", "formats", "--quiet"}).out,
            "{\n  \"a\": [\n    1.5,\n    \"\\u003c\\u0026\\u003e\"\n  ],\n  \"z\": 1\n}\n");
  EXPECT_EQ(api({"info", "formats", "--output-format", "jsonl"}).out,
            "{\"a\":[1.5,\"\\u003c\\u0026\\u003e\"],\"z\":1}\n");
}

// The service calls the production done but its file has no address yet: the download after
// the wait fails as `download` does, without the hint to wait (that wait has just ended).
TEST_F(Commands, DownloadAfterWaitWithNothingReadyFails) {
  // The three routes are the steps of the command: start, poll the status until it is 3, then
  // fetch the production. Its output file has a name but no address to download from, which is the
  // case under test.
  service.ok("POST", "/api/production/P/start.json", R"({"uuid":"P","status":1})");
  service.ok("GET", "/api/production/P/status.json", R"({"status":3})");
  service.ok("GET", "/api/production/P.json",
             R"({"uuid":"P","status":3,"output_files":[{"format":"mp3","filename":"p.mp3"}]})");
  const std::string out = home.work() + "/out";
  // The interval of 0 keeps the test from pausing between two polls.
  auto r =
      api({"start", "P", "--wait", "--wait-interval", "0", "--download", "--download-dir", out});
  EXPECT_EQ(r.code, 1);
  // EndsWith with a newline in front demands that the error is a line of its own and the last one,
  // so a hint after it would fail the test.
  EXPECT_THAT(r.err,
              EndsWith("\nError: production P has no files ready to download (status: Done)\n"));
  // The target directory must not be left behind by a download that had nothing to fetch.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A wait before a retry is announced on standard error in text mode only; the --debug trace
// keeps its own line in every mode. The retried run prints what an unhindered one prints.
TEST_F(Commands, RetryWaitsAreAnnouncedOnlyInTextMode) {
  // The handler below captures this by reference, so the test can arm it before a run and see
  // afterwards whether it was used.
  bool limited = false;  // the next request is answered 429, once
  TestServer limiting([&](httplib::Server& s) {
    s.Get("/api/user.json", [&](const httplib::Request&, httplib::Response& res) {
      // exchange returns the old value and clears the flag in one step: the first request after
      // arming gets the 429 and the retry gets the normal answer. Were the flag not cleared, the
      // retries would be refused as well.
      if (std::exchange(limited, false)) {
        res.status = 429;
        res.set_header("Retry-After", "3");
        res.set_content(R"({"status_code":429,"error_type":"rate_limited"})", "application/json");
        return;
      }
      res.set_content(R"({"status_code":200,"data":{"username":"ann","email":"a@x"}})",
                      "application/json");
    });
  });
  // The notice and the trace line differ in wording, so neither contains the other and a search
  // for one cannot be satisfied by the other.
  const std::string notice = "Rate limited; retrying in 3s (attempt 1/3)\n";
  const std::string trace = ">> 429 rate limited, retrying in 3s (attempt 1/3)\n";
  struct Case {
    std::vector<std::string> args;
    bool announced;
    bool traced;
  };
  // The notice depends only on the output mode and the trace only on --debug. `user --debug` shows
  // both, while `user --json --debug` keeps the trace and drops the notice.
  const std::vector<Case> cases = {
      {{"user"}, true, false},
      {{"user", "--json"}, false, false},
      {{"user", "--output-format", "jsonl"}, false, false},
      {{"user", "-q"}, false, false},
      {{"user", "--debug"}, true, true},
      {{"user", "--json", "--debug"}, false, true},
  };
  const std::map<std::string, std::string> env = {{"QUILLORA_API_KEY", kKey},
                                                  {"QUILLORA_BASE_URL", limiting.url()}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // The undisturbed run comes first, while the flag is still false, and serves as the reference
    // for the output of the retried one.
    auto plain = run(tc.args, {.env = env});
    limited = true;
    auto retried = run(tc.args, {.env = env});
    // Without this check a run that met no 429 would still pass the cases that expect silence.
    EXPECT_FALSE(limited) << "the 429 was not sent";
    EXPECT_EQ(retried.code, 0);
    EXPECT_EQ(retried.out, plain.out);
    EXPECT_EQ(retried.err.find(notice) != std::string::npos, tc.announced) << retried.err;
    EXPECT_EQ(retried.err.find(trace) != std::string::npos, tc.traced) << retried.err;
    // Without --debug standard error must hold the notice and nothing else, or be empty. With it,
    // the trace adds further lines, so only the two searches above apply.
    if (!tc.traced) {
      EXPECT_EQ(retried.err, tc.announced ? notice : "");
    }
  }
}

TEST_F(Commands, DebugTraceMasksTheKey) {
  service.ok("GET", "/api/user.json", R"({"username":"ann"})");
  // Quiet mode limits the result on standard output, not the trace, so the two options can be used
  // together.
  auto r = api({"user", "--debug", "-q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr(">> GET " + service.url() + "/api/user.json\n"));
  // Four asterisks, dots and the last four characters of kKey: enough to tell which key was used.
  // api() checks in addition that the full key is nowhere in the trace.
  EXPECT_THAT(r.err, HasSubstr(">> Authorization: ****...cdef\n"));
  EXPECT_THAT(r.err, HasSubstr("<< 200 OK\n"));
}

TEST_F(Commands, CompletionHelpArgumentsAndScriptsWithoutAnyConfiguration) {
  home.writeFile(home.configPath(), "{not json");  // unreadable configuration, no key anywhere

  auto help = run({"completion", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out,
              HasSubstr("Generate shell completion scripts for your shell.\n\n"
                        "To load completions:\n"
                        "Bash:\n  $ source <(quillora completion bash)\n\n"
                        "Zsh:\n  $ quillora completion zsh > \"${fpath[1]}/_quillora\"\n\n"
                        "Fish:\n  $ quillora completion fish | source\n\n"
                        "PowerShell:\n"
                        "  PS> quillora completion powershell | Out-String | Invoke-Expression\n"));
  EXPECT_THAT(help.out, HasSubstr("Usage:\n  quillora completion [bash|zsh|fish|powershell]\n"));

  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = run({"completion", shell});
    EXPECT_EQ(r.code, 0) << shell << r.err;
    // This is the call by which each script asks the program for candidates, in the form the next
    // tests use. Renaming the request command breaks scripts that users have already installed.
    EXPECT_THAT(r.out, HasSubstr("__complete -- ")) << shell;
    EXPECT_THAT(r.err, IsEmpty()) << shell;
  }
  // One argument of any kind is accepted here, and a shell without a script gives empty output
  // with exit code 0, while a missing argument is a usage error.
  auto other = run({"completion", "tcsh"});
  EXPECT_EQ(other.code, 0);
  EXPECT_THAT(other.out, IsEmpty());
  EXPECT_THAT(other.err, IsEmpty());

  auto none = run({"completion"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "Error: accepts 1 arg(s), received 0\nRun with --help for usage information.\n");
}

TEST_F(Commands, CompletionRequestsNeedNoKeyNorConfiguration) {
  home.writeFile(home.configPath(), "{not json");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // The last word is the one being completed, an empty string standing for a word not yet begun;
  // the words before it are its context. A tab separates a candidate from its description and the
  // ":4" line closes each answer. Options that would conflict in a real run, such as --quiet with
  // --json, do not stop the completion, and `open` offers nothing after its one argument.
  const std::vector<Case> cases = {
      {{"completion", ""}, {"bash", "zsh", "fish", "powershell", ":4"}},
      {{"--output-format", ""}, {"text", "json", "jsonl", ":4"}},
      {{"--quiet", "--json", "version", "--output-format=js"},
       {"--output-format=json", "--output-format=jsonl", ":4"}},
      {{"services", "l"}, {"ls\tList files/folders on an external service", ":4"}},
      {{"help", "se"}, {"services\tList all connected external services", ":4"}},
      {{"edit", ""}, {":4"}},  // no key: the live look-up offers nothing
      {{"open", "x", ""}, {":4"}},
      // A jq program is nothing a shell can complete, not even a file name.
      {{"--jq", ""}, {":4"}},
  };
  for (const auto& c : cases) {
    // Everything after "--" is the user's command line as data, so an option such as --jq among
    // the words is not taken as an option of the request itself.
    std::vector<std::string> args = {"__complete", "--"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = run(args);
    std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.code, 0) << label;
    // Anything written to standard error would appear in the middle of the line the user is
    // typing, so even a broken configuration has to be passed over in silence.
    EXPECT_THAT(r.err, IsEmpty()) << label;
    EXPECT_THAT(lines(r.out), ElementsAreArray(c.want)) << label;
  }

  // The command words, with descriptions; the request command itself stays hidden.
  auto top = run({"__complete", "--", ""});
  EXPECT_THAT(top.out, HasSubstr("completion\tGenerate shell completion script\n"));
  EXPECT_THAT(top.out, HasSubstr("version\tPrint CLI version\n"));
  EXPECT_THAT(top.out, Not(HasSubstr("__complete")));
  EXPECT_THAT(run({"--help"}).out, Not(HasSubstr("__complete")));
}

TEST_F(Commands, CompletionOfLiveIdentifiersUsesTheResolvedKeyAndBaseURL) {
  // The query is part of the scripted path. The three entries cover a title, which becomes the
  // description, a null title, which leaves the UUID alone, and an entry without a UUID, which is
  // left out.
  service.ok("GET", "/api/productions.json?limit=100&offset=0&minimal_data=1",
             R"([{"uuid":"prodA1","metadata":{"title":"Episode One"}},
              {"uuid":"prodB2","metadata":{"title":null}},{"status":3}])");
  service.ok("GET", "/api/services.json",
             R"([{"uuid":"svc1","display_name":"My Dropbox","type":"dropbox"}])");
  const CommandOptions fromEnv = {
      .env = {{"QUILLORA_API_KEY", "env-key"}, {"QUILLORA_BASE_URL", service.url()}}};

  auto edit = run({"__complete", "--", "edit", ""}, fromEnv);
  EXPECT_EQ(edit.code, 0);
  EXPECT_THAT(edit.err, IsEmpty());
  EXPECT_THAT(lines(edit.out), ElementsAre("prodA1\tEpisode One", "prodB2", ":4"));
  // The service answers with the same list as before; the program itself narrows it to the
  // identifiers that begin with "prodB".
  auto prefix = run({"__complete", "--", "open", "prodB"}, fromEnv);
  EXPECT_THAT(lines(prefix.out), ElementsAre("prodB2", ":4"));
  auto ls = run({"__complete", "--", "services", "ls", ""}, fromEnv);
  EXPECT_THAT(lines(ls.out), ElementsAre("svc1\tMy Dropbox (dropbox)", ":4"));

  auto seen = service.requests();
  // Three completions, three requests: each asks the service once and does not reuse the previous
  // answer. ASSERT protects the indexing that follows.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer env-key");
  EXPECT_THAT(seen[0].header("User-Agent"), HasSubstr("Quillora-CLI/"));
  EXPECT_EQ(seen[2].path, "/api/services.json");

  // Typed global options win, as for any command; a service error offers nothing.
  auto withOptions = runCommand(
      {"__complete", "--", "--api-key", "typed-key", "--base-url", service.url(), "edit", ""});
  EXPECT_THAT(lines(withOptions.out), ElementsAre("prodA1\tEpisode One", "prodB2", ":4"));
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer typed-key");
  service.answer("GET", "/nowhere/api/productions.json", 404,
                 R"({"status_code":404,"error_type":"not_found","error_message":"no route"})");
  // The path in the base URL is kept in front of the API path, so the request reaches the 404
  // scripted above. The failure costs the user nothing but the candidates: exit code 0, the
  // closing line and no message.
  auto missing = runCommand(
      {"__complete", "--", "--api-key", "k", "--base-url", service.url() + "/nowhere", "edit", ""});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, ":4\n");
  EXPECT_THAT(missing.err, IsEmpty());
}

}  // namespace
}  // namespace quillora::test
