// The program as users and scripts meet it: help, version, argument rules, output modes,
// configuration and auth commands, account and information commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/cli_runner.hpp"
#include "e2e/fake_service.hpp"

namespace quillora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kKey = "test-key-0123456789abcdef";
const std::string kRunHelp = "Run with --help for usage information.\n";

class Foundation : public ::testing::Test {
 protected:
  // A run against the fake service with the key in the environment.
  CliResult api(std::vector<std::string> args) {
    box.env["QUILLORA_API_KEY"] = kKey;
    box.env["QUILLORA_BASE_URL"] = service.url();
    auto r = box.run(args);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey))) << "the key leaked";
    return r;
  }
  Sandbox box;
  FakeService service;
};

TEST_F(Foundation, HelpPages) {
  auto root = box.run({});
  EXPECT_EQ(root.code, 0);
  EXPECT_THAT(root.out,
              StartsWith("Command-line interface for the Quillora audio processing API.\n\n"
                         "The most common workflow is a single command:\n"));
  EXPECT_THAT(root.out, HasSubstr("\nUsage:\n  quillora [command]\n\nAvailable Commands:\n"));
  EXPECT_THAT(root.out, HasSubstr("  auth        Manage API authentication\n"));
  EXPECT_THAT(root.out,
              HasSubstr("  -q, --quiet                  Suppress all output except the UUID\n"));
  EXPECT_THAT(
      root.out,
      HasSubstr("\nUse \"quillora [command] --help\" for more information about a command.\n"));
  EXPECT_EQ(box.run({"--help"}).out, root.out);

  auto group = box.run({"auth"});
  EXPECT_EQ(group.code, 0);
  EXPECT_THAT(group.out,
              StartsWith("Manage API authentication\n\nUsage:\n  quillora auth [command]\n"));
  EXPECT_THAT(group.out, HasSubstr("\nGlobal Flags:\n      --api-key string"));

  auto cmd = box.run({"config", "set", "-h"});
  EXPECT_EQ(cmd.code, 0);
  EXPECT_THAT(cmd.out,
              HasSubstr("Usage:\n  quillora config set <key> <value> [flags]\n\nExamples:\n"
                        "  quillora config set default-preset \"My Podcast\"\n"));
  EXPECT_THAT(cmd.err, IsEmpty());
}

TEST_F(Foundation, VersionNeedsNothing) {
  box.writeFile(box.configPath(), "{not json");
  auto r = box.run({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex("quillora 1\\.1\\.12\nUpdate here: https://[^ ]+/cli\n"));
  EXPECT_THAT(r.err, IsEmpty());
}

TEST_F(Foundation, UsageErrorsBeforeAnyTraffic) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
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
      {{"user", "--json=yes"}, "invalid argument \"yes\" for \"--json\" flag"},
      {{"user", "--config"}, "flag needs an argument: --config"},
  };
  for (auto& c : cases) {
    auto r = api(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message)) << c.args[0];
    EXPECT_THAT(r.err, ::testing::EndsWith(kRunHelp)) << c.args[0];
    EXPECT_THAT(r.out, IsEmpty());
  }
  EXPECT_THAT(service.received(), IsEmpty());
}

TEST_F(Foundation, OutputModeConflicts) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--quiet", "--json", "user"}, {"-q", "--output-format", "jsonl", "user"}}) {
    auto r = api(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Error: --quiet cannot be combined with --json or --output-format\n");
  }
  auto r = api({"user", "--json", "--output-format", "xml"});
  EXPECT_EQ(r.err, "Error: --json conflicts with --output-format xml\n");
  EXPECT_THAT(service.received(), IsEmpty());
  // The auth and config commands skip the preparation, so the conflict does not matter there.
  EXPECT_EQ(box.run({"auth", "show", "--quiet", "--json"}).code, 0);
}

TEST_F(Foundation, MissingKeyIsReportedInTheRunsMode) {
  auto text = box.run({"user"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err,
            "Error: no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora "
            "auth set'\n");
  auto json = box.run({"user", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err,
            "{\n  \"error_message\": \"no API key found. Set via --api-key, QUILLORA_API_KEY env "
            "var, or 'quillora auth set'\",\n  \"error_type\": \"CLIError\",\n  \"status_code\": "
            "0\n}\n");
  // `help` is prepared like any other command; --help is not.
  EXPECT_EQ(box.run({"help"}).code, 1);
  EXPECT_EQ(box.run({"--help"}).code, 0);
}

TEST_F(Foundation, KeyAndBaseURLPrecedence) {
  service.ok("GET", "/api/user.json", R"({"username":"ann"})");
  box.writeFile(box.configPath(),
                "{\"api_key\": \"file-key\", \"base_url\": \"http://127.0.0.1:1\"}");
  box.env["QUILLORA_API_KEY"] = "";  // empty counts as unset: the file's key is used
  box.env["QUILLORA_BASE_URL"] = service.url() + "///";
  auto r = box.run({"whoami", "--quiet"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ann\n");
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].headers["Authorization"], "Bearer file-key");
  EXPECT_EQ(service.received()[0].headers["User-Agent"], "Quillora-CLI/1.1.12");

  box.run({"whoami", "--api-key", "option-key"});
  EXPECT_EQ(service.received().back().headers["Authorization"], "Bearer option-key");

  // A corrupt file does not stop a command that has its key elsewhere.
  box.writeFile(box.configPath(), "{corrupt");
  EXPECT_EQ(box.run({"whoami", "--api-key", "k"}).code, 0);
}

TEST_F(Foundation, ConfigCommands) {
  auto set = box.run({"config", "set", "base-url", "https://example.test/"});
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.err, "Set base-url = https://example.test/\n");
  EXPECT_EQ(box.run({"config", "get", "base-url"}).out, "https://example.test\n");

  auto key = box.run({"config", "set", "api-key", "abcdefghij"});
  EXPECT_EQ(key.err, "Set api-key = ******ghij\n");
  EXPECT_EQ(box.run({"config", "get", "api-key"}).out, "abcdefghij\n");
  box.run({"config", "set", "default-preset", "My <Podcast> & co"});
  EXPECT_EQ(box.readFile(box.configPath()),
            "{\n  \"api_key\": \"abcdefghij\",\n  \"base_url\": \"https://example.test\",\n"
            "  \"default_preset\": \"My \\u003cPodcast\\u003e \\u0026 co\"\n}\n");

  auto list = box.run({"config", "list"});
  EXPECT_EQ(list.out,
            "api-key = ******ghij\nbase-url = https://example.test\ndefault-preset = My <Podcast> "
            "& co\n");

  auto unset = box.run({"config", "unset", "default-preset"});
  EXPECT_EQ(unset.err, "Unset default-preset\n");
  auto notSet = box.run({"config", "get", "download-dir"});
  EXPECT_EQ(notSet.code, 0);
  EXPECT_EQ(notSet.out, "");
  EXPECT_EQ(notSet.err, "(not set)\n");

  auto bad = box.run({"config", "set", "default_preset", "X"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "Error: unknown config key \"default_preset\" (allowed: api-key, base-url, "
            "default-preset, download-dir)\n");

  struct stat st {};
  ASSERT_EQ(stat(box.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((box.home() + "/.quillora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Foundation, BrokenConfigIsNeverOverwritten) {
  const std::string corrupt = "{\"api_key\": 5}";
  box.writeFile(box.configPath(), corrupt);
  for (auto args : std::vector<std::vector<std::string>>{{"config", "list"},
                                                         {"config", "set", "download-dir", "./out"},
                                                         {"config", "unset", "api-key"},
                                                         {"auth", "set", "KEY"},
                                                         {"auth", "logout"},
                                                         {"auth", "show"}}) {
    auto r = box.run(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_THAT(r.err, StartsWith("Error: loading config: parsing config: ")) << args[1];
    EXPECT_EQ(box.readFile(box.configPath()), corrupt);
  }
  std::filesystem::remove(box.configPath());
  std::filesystem::create_directories(box.configPath());
  auto dir = box.run({"config", "list"});
  EXPECT_EQ(dir.code, 2);
  EXPECT_THAT(dir.err, StartsWith("Error: loading config: reading config: "));
}

TEST_F(Foundation, AuthSetShowLogout) {
  service.ok("GET", "/api/user.json", R"({"username":"ann","email":"ann@example.test"})");
  box.env["QUILLORA_BASE_URL"] = service.url();
  box.writeFile(box.configPath(), "{\"default_preset\": \"P\", \"download_dir\": \"/d\"}");

  auto piped = box.run({"auth", "set"}, "  " + kKey + "  \nsecond line\n");
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.err, "API key saved. Authenticated as: ann (ann@example.test)\n");
  EXPECT_EQ(service.received().at(0).headers["Authorization"], "Bearer " + kKey);

  auto show = box.run({"auth", "show"});
  EXPECT_EQ(show.out, std::string(kKey.size() - 4, '*') + "cdef\n");

  auto logout = box.run({"auth", "logout"});
  EXPECT_EQ(logout.err, "API key removed.\n");
  EXPECT_EQ(box.readFile(box.configPath()),
            "{\n  \"default_preset\": \"P\",\n  \"download_dir\": \"/d\"\n}\n");
  auto none = box.run({"auth", "show"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No API key configured\n");

  auto empty = box.run({"auth", "set"}, "   \n");
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "Error: no API key provided\n");

  box.env["QUILLORA_BASE_URL"] = "http://127.0.0.1:1";
  auto unreachable = box.run({"auth", "set", "abc"});
  EXPECT_EQ(unreachable.code, 0);
  EXPECT_THAT(unreachable.err, StartsWith("API key saved. Warning: could not verify API key: "));
  EXPECT_EQ(box.run({"auth", "show"}).out, "****\n");
}

TEST_F(Foundation, AuthLoginThroughATerminal) {
  service.ok("GET", "/api/user.json", R"({"username":"ann","email":"a@x"})");
  box.env["QUILLORA_BASE_URL"] = service.url();
  std::string log = box.installBrowser();
  auto r = box.runTerminal({"auth", "login"}, {{"Paste your API key: ", "secret-key-42\n"}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Open your browser to get your API key:\r\n  " + service.url() +
                               "/accounts/settings/#api-key\r\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("secret-key-42"))) << "the typed key was echoed";
  EXPECT_THAT(r.out, HasSubstr("Authenticated as: ann (a@x)"));
  EXPECT_EQ(box.waitForLines(log, 1), service.url() + "/accounts/settings/#api-key\n");
  EXPECT_EQ(box.run({"config", "get", "api-key"}).out, "secret-key-42\n");

  auto piped = box.run({"auth", "login"});
  EXPECT_EQ(piped.code, 2);
  EXPECT_THAT(piped.err, HasSubstr("For help getting started, see:\n  "));
  EXPECT_THAT(
      piped.err,
      ::testing::EndsWith("Error: stdin is not a terminal; use 'quillora auth set KEY' instead\n"));
}

TEST_F(Foundation, UserInEveryMode) {
  service.ok("GET", "/api/user.json",
             R"({"username":"ann","email":"a@x","credits":12.345,"onetime_credits":0,)"
             R"("recurring_credits":5,"recharge_date":"2027-01-01"})");
  auto text = api({"user"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "Username:          ann\nEmail:             a@x\nCredits:           12.3\n"
            "Recharge Date:     2027-01-01\nAccount Settings:  " +
                service.url() + "/accounts/settings/\n");
  EXPECT_THAT(api({"whoami", "--json"}).out, StartsWith("{\n  \"credits\": 12.345,\n  \"email\""));
  EXPECT_EQ(api({"whoami", "--output-format", "jsonl"}).out.find('\n'),
            api({"whoami", "--output-format", "jsonl"}).out.size() - 1);
  EXPECT_EQ(api({"whoami", "-q"}).out, "ann\n");
}

TEST_F(Foundation, ServiceErrorsAndHints) {
  service.ok("GET", "/api/service/abc/ls.json", "null");
  service.answer(
      "GET", "/api/service/nope/ls.json", 200,
      R"({"status_code":404,"error_type":"not_found","error_message":"No such service"})");
  auto r = api({"services", "ls", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: 404 not_found\n  No such service\n  Hint: service \"nope\" not found\n"
            "        Verify the UUID with: quillora services\n");
  auto json = api({"services", "ls", "nope", "--json"});
  EXPECT_THAT(json.err, HasSubstr("\"hint\": \"service \\\"nope\\\" not found\\nVerify"));
  EXPECT_EQ(api({"services", "ls", "abc", "-q"}).out, "");

  service.answer("GET", "/api/info/algorithms.json", 502, "<html>Bad gateway</html>");
  auto html = api({"info", "algorithms"});
  EXPECT_EQ(html.code, 1);
  EXPECT_THAT(html.err, StartsWith("Error: parsing response: "));
}

TEST_F(Foundation, ServicesAndInfo) {
  service.ok("GET", "/api/services.json",
             R"([{"uuid":"s1","display_name":"Dropbox","type":"dropbox"},)"
             R"({"uuid":"s22","display_name":"YouTube","type":"youtube"}])");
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

  service.ok("GET", "/api/services.json", "[]");
  auto none = api({"services"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No services connected.\n");
  EXPECT_EQ(api({"services", "--json"}).out, "[]\n");

  service.ok("GET", "/api/info/output_files.json", R"({"z":1,"a":[1.50,"<&>"]})");
  EXPECT_EQ(api({"info", "formats", "--quiet"}).out,
            "{\n  \"a\": [\n    1.5,\n    \"\\u003c\\u0026\\u003e\"\n  ],\n  \"z\": 1\n}\n");
  EXPECT_EQ(api({"info", "formats", "--output-format", "jsonl"}).out,
            "{\"a\":[1.5,\"\\u003c\\u0026\\u003e\"],\"z\":1}\n");
}

TEST_F(Foundation, OpenAndEdit) {
  std::string log = box.installBrowser();
  box.env["QUILLORA_BASE_URL"] = service.url() + "/";
  auto dash = box.run({"open"});
  EXPECT_EQ(dash.code, 0);
  EXPECT_EQ(dash.err, "Opening " + service.url() + "/engine/\n");
  box.run({"open", "p1"});

  service.ok("GET", "/api/production/p2.json", R"({"edit_page":"https://web.test/edit/p2"})");
  service.ok("GET", "/api/production/p3.json", R"({"edit_page":""})");
  EXPECT_EQ(api({"edit", "p2"}).err, "Opening https://web.test/edit/p2\n");
  EXPECT_EQ(api({"edit", "p3"}).err, "Opening " + service.url() + "/engine/upload/edit/p3/\n");
  EXPECT_EQ(box.waitForLines(log, 4), service.url() + "/engine/\n" + service.url() +
                                          "/engine/status/p1\nhttps://web.test/edit/p2\n" +
                                          service.url() + "/engine/upload/edit/p3/\n");

  box.installBrowser(false);
  std::filesystem::remove(box.bin() + "/xdg-open");
  auto broken = box.run({"open"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, StartsWith("Opening " + service.url() + "/engine/\nError: "));
}

TEST_F(Foundation, DebugTraceMasksTheKey) {
  service.ok("GET", "/api/user.json", R"({"username":"ann"})");
  auto r = api({"user", "--debug", "-q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr(">> GET " + service.url() + "/api/user.json\n"));
  EXPECT_THAT(r.err, HasSubstr(">> Authorization: ****...cdef\n"));
  EXPECT_THAT(r.err, HasSubstr("<< 200 OK\n"));
}

}  // namespace
}  // namespace quillora::test
