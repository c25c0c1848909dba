// The program as a process: its exit statuses, where it finds key and address, login through a
// terminal and the browser it starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_runner.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// api() both passes this value to the program and searches the output for it, so a test that goes
// through api() also checks that the key is not printed.
const std::string kKey = "test-key-0123456789abcdef";

// GoogleTest builds a new fixture for each test, so environment entries and files set through box
// last for the rest of one test and do not reach the next.
class Foundation : public ::testing::Test {
 protected:
  // A run against the fake service with the key in the environment.
  CliResult api(std::vector<std::string> args) {
    // Both entries stay in box.env after the call, so a later plain box.run() in the same test has
    // the key and the service address too.
    box.env["QUILLORA_API_KEY"] = kKey;
    box.env["QUILLORA_BASE_URL"] = service.url();
    auto r = box.run(args);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey))) << "the key leaked";
    return r;
  }
  CliRunner box;
  TestServer service;
};

// What the output says is checked in process (integration/commands_test.cpp); this is the
// status the process itself ends with.
TEST_F(Foundation, ExitStatuses) {
  // The HTTP status is 200 and only the body says 404, so the expected exit status 1 for "services
  // ls nope" depends on the program reading status_code from the body.
  service.answer(
      "GET", "/api/service/nope/ls.json", 200,
      R"({"status_code":404,"error_type":"not_found","error_message":"No such service"})");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // These run through api() with a key set, so a 2 here comes from the arguments and not from a
  // missing key.
  const std::vector<Case> cases = {
      {{"--help"}, 0},
      {{"version"}, 0},
      {{"versoin"}, 2},
      {{"edit", "a", "b"}, 2},
      {{"-q", "--json", "user"}, 2},
      {{"services", "ls", "nope"}, 1},
      {{"--version"}, 0},
      {{"auth", "whoami"}, 2},
      {{"track", "ad", "x"}, 2},
      {{"process", "--loudnes", "-16"}, 2},
  };
  // Has to come before the loop: api() leaves the key in the environment, and this run would then
  // have one.
  EXPECT_EQ(box.run({"user"}).code, 1) << "no key";
  auto help = box.run({"help", "process"});
  EXPECT_EQ(help.code, 0) << "help needs no key";
  EXPECT_EQ(help.out, box.run({"process", "--help"}).out);
  for (const auto& c : cases) EXPECT_EQ(api(c.args).code, c.code) << c.args[0];
  // Valid JSON, but the key is a number instead of a string. It is written last because the file
  // would be there for every later run in this test.
  box.writeFile(box.configPath(), "{\"api_key\": 5}");
  EXPECT_EQ(box.run({"config", "list"}).code, 2) << "broken configuration";
  EXPECT_EQ(box.run({"version"}).code, 0) << "broken configuration";
}

// A mistyped command or help topic, and words from other tools, name the commands meant; both
// are usage errors that print nothing on standard output and need no key.
TEST_F(Foundation, MistypedAndCommonWordsSuggestCommands) {
  // Builds the whole expected error text. For "run" the middle part is "Did you mean this?", then
  // a tab and "process", then a blank line. The texts are compared exactly, so the order of names
  // matters.
  auto block = [](const std::string& head, std::vector<std::string> names) {
    std::string out = "Error: " + head + "\n\nDid you mean this?\n";
    for (auto& n : names) out += "\t" + n + "\n";
    return out + "\nRun with --help for usage information.\n";
  };
  auto unknown = [&](const std::string& word, std::vector<std::string> names) {
    return block("unknown command \"" + word + "\" for \"quillora\"", std::move(names));
  };
  auto topic = [&](const std::string& word, std::vector<std::string> names) {
    return block("unknown help topic \"" + word + "\"", std::move(names));
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Suggestions are relative to where the lookup stopped: "help auth logn" gives "login", but
  // "help login" gives "auth login". "Upload" is quoted as typed yet gets the same names as
  // "upload". The last case is spelled out because block() would print the heading even with no
  // names.
  const std::vector<Case> cases = {
      {{"help", "proces"}, topic("proces", {"process"})},
      {{"help", "auth", "logn"}, topic("logn", {"login"})},
      {{"help", "upload"}, topic("upload", {"process", "create"})},
      {{"help", "login"}, topic("login", {"auth login"})},
      {{"upload", "episode.wav"}, unknown("upload", {"process", "create"})},
      {{"run"}, unknown("run", {"process"})},
      {{"start-job"}, unknown("start-job", {"process"})},
      {{"progress", "UUID"}, unknown("progress", {"process", "status", "get", "wait"})},
      {{"jobs"}, unknown("jobs", {"list", "status"})},
      {{"login"}, unknown("login", {"auth login"})},
      {{"Upload"}, unknown("Upload", {"process", "create"})},
      {{"help", "zzzzzz"},
       "Error: unknown help topic \"zzzzzz\"\nRun with --help for usage information.\n"},
  };
  for (const auto& c : cases) {
    auto r = box.run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Foundation, KeyAndBaseURLPrecedence) {
  service.ok("GET", "/api/user.json", R"({"username":"ann"})");
  box.writeFile(box.configPath(),
                "{\"api_key\": \"file-key\", \"base_url\": \"http://127.0.0.1:1\"}");
  box.env["QUILLORA_API_KEY"] = "";  // empty counts as unset: the file's key is used
  // Replaces the unusable base_url in the file, and the extra slashes must not keep the request
  // from reaching /api/user.json.
  box.env["QUILLORA_BASE_URL"] = service.url() + "///";
  auto r = box.run({"whoami", "--quiet"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ann\n");
  // ASSERT rather than EXPECT, since the next lines index requests()[0], which must not be done on
  // an empty list.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer file-key");
  EXPECT_EQ(service.requests()[0].header("User-Agent"), "Quillora-CLI/1.1.12");

  box.run({"whoami", "--api-key", "option-key"});
  // If the second run sent nothing, back() would still be the first request with "Bearer file-key"
  // and this would fail.
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer option-key");

  // A corrupt file does not stop a command that has its key elsewhere.
  box.writeFile(box.configPath(), "{corrupt");
  // The environment key is still empty and the file unreadable, so the option is the only source
  // of a key.
  EXPECT_EQ(box.run({"whoami", "--api-key", "k"}).code, 0);
}

TEST_F(Foundation, AuthLoginThroughATerminal) {
  SKIP_UNDER_WINE("pseudo-terminals");
  service.ok("GET", "/api/user.json", R"({"username":"ann","email":"a@x"})");
  box.env["QUILLORA_BASE_URL"] = service.url();
  std::string log = box.installBrowser();
  auto r = box.runTerminal({"auth", "login"}, {{"Paste your API key: ", "secret-key-42\n"}});
  EXPECT_EQ(r.code, 0) << r.out;
  // Line ends are "\r\n" here because a terminal turns each "\n" written to it into that pair.
  EXPECT_THAT(r.out, HasSubstr("Open your browser to get your API key:\r\n  " + service.url() +
                               "/accounts/settings/#api-key\r\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("secret-key-42"))) << "the typed key was echoed";
  EXPECT_THAT(r.out, HasSubstr("Authenticated as: ann (a@x)"));
  EXPECT_EQ(box.waitForLines(log, 1), service.url() + "/accounts/settings/#api-key\n");
  // A separate process reads the key back without one in the environment, which shows that login
  // stored it.
  EXPECT_EQ(box.run({"config", "get", "api-key"}).out, "secret-key-42\n");

  // Without a terminal, login has to refuse with a usage status instead of waiting for input.
  auto piped = box.run({"auth", "login"});
  EXPECT_EQ(piped.code, 2);
  EXPECT_THAT(piped.err, HasSubstr("For help getting started, see:\n  "));
  EXPECT_THAT(
      piped.err,
      ::testing::EndsWith("Error: stdin is not a terminal; use 'quillora auth set KEY' instead\n"));
}

TEST_F(Foundation, OpenAndEdit) {
  std::string log = box.installBrowser();
  box.env["QUILLORA_BASE_URL"] = service.url() + "/";
  auto dash = box.run({"open"});
  EXPECT_EQ(dash.code, 0);
  EXPECT_EQ(dash.err, "Opening " + service.url() + "/engine/\n");
  // The result is not checked here; this run shows up as the second line of the browser log below.
  box.run({"open", "p1"});

  service.ok("GET", "/api/production/p2.json", R"({"edit_page":"https://web.test/edit/p2"})");
  // An empty edit_page makes the program build the address itself from the base URL and the id, as
  // the p3 check below expects.
  service.ok("GET", "/api/production/p3.json", R"({"edit_page":""})");
  EXPECT_EQ(api({"edit", "p2"}).err, "Opening https://web.test/edit/p2\n");
  EXPECT_EQ(api({"edit", "p3"}).err, "Opening " + service.url() + "/engine/upload/edit/p3/\n");
  // One line for each of the four runs above, in the order they were made, so adding or moving a
  // run changes this text.
  EXPECT_EQ(box.waitForLines(log, 4), service.url() + "/engine/\n" + service.url() +
                                          "/engine/status/p1\nhttps://web.test/edit/p2\n" +
                                          service.url() + "/engine/upload/edit/p3/\n");

  // Wine hands the address on to the opener without waiting for it.
  SKIP_UNDER_WINE("a failing browser opener");
  box.installBrowser(false);
  std::filesystem::remove(box.bin() + "/xdg-open");
  auto broken = box.run({"open"});
  EXPECT_EQ(broken.code, 1);
  // The address is announced before the opener is tried, so it comes first even on failure. Only
  // the start is compared, leaving the wording of the error free.
  EXPECT_THAT(broken.err, StartsWith("Opening " + service.url() + "/engine/\nError: "));
}

}  // namespace
}  // namespace quillora::test
