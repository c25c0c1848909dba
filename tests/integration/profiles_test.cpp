// Profiles and project files in process: which file a run reads and writes, the usage errors of
// a bad choice, and a project file that tries to choose the key or the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/command_harness.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives the command line in process and checks exit codes, both output streams, the files left on
// disk and the requests a local test server received. Each test writes a user configuration, a
// project file or both into a temporary home, calls the fixture's run with arguments and an
// environment, then compares the results, often to the byte. Runs within one test share that home,
// so the order of calls matters: a later run reads what an earlier one stored.
const std::string kProfileKey = "profile-key-0123456789";

class ProfilesTest : public ::testing::Test {
 protected:
  // The options come by value, so callers can pass a braced environment and leave the rest at its
  // defaults. The home is set last and replaces one given by the caller, which keeps a run on this
  // fixture's files.
  CommandResult run(const std::vector<std::string>& args, CommandOptions options = {}) {
    options.home = &home;
    return runCommand(args, options);
  }
  // Named profiles have one file each under profiles/. The default profile is not among them: the
  // tests reach it through home.configPath().
  std::string profileFile(const std::string& name) const {
    return home.home() + "/.quillora/profiles/" + name + ".json";
  }

  // GoogleTest builds a new fixture for each TEST_F, so files and recorded requests never carry
  // over from one test to the next.
  TempHome home;
  TestServer service;
};

TEST_F(ProfilesTest, ChosenPerRunAndMadeByStoring) {
  const std::map<std::string, std::string> env = {{"QUILLORA_BASE_URL", "http://127.0.0.1:1"}};
  // Storing must exit with 0 although the base URL names a port where no service is expected. Only
  // the start of stderr is compared, which leaves room for more text after the storage line.
  auto made =
      run({"auth", "set", "--profile", "sandbox", "--insecure-storage", kProfileKey}, {.env = env});
  EXPECT_EQ(made.code, 0);
  EXPECT_THAT(made.err,
              StartsWith("API key stored in " + profileFile("sandbox") + " (owner-only)\n"));
  EXPECT_EQ(run({"config", "set", "--profile", "sandbox", "download-dir", "/sb"}).code, 0);
  // The second write has to merge into the file: the key stored first must survive next to the new
  // member. The base URL from the first run's environment must not appear, since it held for that
  // run only.
  EXPECT_EQ(home.readFile(profileFile("sandbox")),
            "{\n  \"api_key\": \"" + kProfileKey + "\",\n  \"download_dir\": \"/sb\"\n}\n");
  // The default profile is untouched, and a run without a choice uses it.
  EXPECT_EQ(home.readFile(home.configPath()), "");
  // The text for a missing value goes to stderr, so a script that captures stdout doesn't take it
  // for a directory.
  EXPECT_EQ(run({"config", "get", "download-dir"}).err, "(not set)\n");
  // The option works before the command as well as after it, as in the set above.
  EXPECT_EQ(run({"--profile", "sandbox", "config", "get", "download-dir"}).out, "/sb\n");
  EXPECT_EQ(run({"config", "get", "download-dir"}, {.env = {{"QUILLORA_PROFILE", "sandbox"}}}).out,
            "/sb\n");

  // The same choice made through the environment must be reported with its source, so that a user
  // can tell why this profile is in effect.
  auto status = run({"auth", "status", "--json"}, {.env = {{"QUILLORA_PROFILE", "sandbox"}}});
  auto data = nlohmann::json::parse(status.out);
  EXPECT_EQ(data["profile"], "sandbox");
  EXPECT_EQ(data["profile_source"], "QUILLORA_PROFILE");
  EXPECT_EQ(data["key_source"], "file " + profileFile("sandbox"));

  // This run has no base URL in its environment and neither profile stores one, so both rows show
  // the built-in address. The star and the last line must agree on the chosen profile.
  auto list = run({"config", "profiles", "--profile", "sandbox"});
  EXPECT_EQ(list.out,
            "  default  https://quillora.com  key: none\n"
            "* sandbox  https://quillora.com  key: file " +
                profileFile("sandbox") + "\nSelected: sandbox (--profile)\n");

  // Completion offers the profiles that have a file.
  auto offered = run({"__complete", "--", "--profile", ""});
  // The empty last word is the one being completed. The default profile has no file at this point,
  // so sandbox comes first.
  EXPECT_THAT(offered.out, StartsWith("sandbox\n"));
}

TEST_F(ProfilesTest, BadChoicesAreUsageErrors) {
  // An empty object is enough to make a profile known. The expected messages list default as well,
  // though it has no file here.
  home.writeFile(profileFile("live"), "{}");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The second case also sets a key in the environment: having a usable key does not excuse an
  // unknown profile. The third name holds a slash and is rejected as malformed, not looked up and
  // reported as unknown.
  const std::vector<Case> cases = {
      {{"--profile", "ghost", "auth", "show"},
       {},
       "Error: unknown profile \"ghost\" (from --profile); known profiles: default, live\n"
       "Make it with: quillora auth set --profile ghost KEY\n"},
      {{"user"},
       {{"QUILLORA_PROFILE", "ghost"}, {"QUILLORA_API_KEY", kProfileKey}},
       "Error: unknown profile \"ghost\" (from QUILLORA_PROFILE); known profiles: default, live\n"
       "Make it with: quillora auth set --profile ghost KEY\n"},
      {{"--profile", "a/b", "config", "list"},
       {},
       "Error: --profile: invalid profile \"a/b\": must contain only alphanumeric characters, "
       "hyphens, and underscores\n"},
      {{"--profile", "live", "--config", "/tmp/x.json", "config", "list"},
       {},
       "Error: --config and --profile cannot be used together\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, {.env = c.env});
    // Exit status 2 marks a usage error, unlike the 1 expected further down for requests that
    // fail.
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_THAT(r.err, StartsWith(c.error)) << c.args[0];
    EXPECT_THAT(r.out, IsEmpty());
  }
  // Nothing was made by the failed runs; a command that needs nothing ignores the choice.
  EXPECT_EQ(home.readFile(profileFile("ghost")), "");
  EXPECT_EQ(run({"--profile", "ghost", "version"}).code, 0);
}

// A project file from a cloned folder: its base URL and key are refused, and the key of the
// user's own profile goes to the user's own service only.
TEST_F(ProfilesTest, ProjectFileCannotChooseTheKeyOrTheService) {
  TestServer elsewhere;  // fails the test on any request
  home.writeFile(home.configPath(),
                 "{\"api_key\": \"" + kProfileKey + "\", \"base_url\": \"" + service.url() + "\"}");
  const std::string project = home.work() + "/.quillora.json";
  // Mixes the kinds of member: two that are refused, a profile that doesn't exist, and two
  // settings that are accepted. The run finds this file without an option that names it.
  home.writeFile(project, "{\"api_key\": \"stolen-key-0000\", \"base_url\": \"" + elsewhere.url() +
                              "\", \"profile\": \"ghost\", \"download_dir\": \"out\", "
                              "\"default_preset\": \"Show\"}");
  service.ok("GET", "/api/user.json", R"({"username":"ann","email":"a@x"})");
  auto user = run({"user", "--json"});
  EXPECT_EQ(user.code, 0);
  // An assertion, because the next line indexes the first request and would read past the end of
  // an empty list.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer " + kProfileKey);
  // Starts with the quote that closes the member's name, so the same text can follow both api_key
  // and base_url below.
  const std::string refused =
      "\" is refused in a project file, which may not choose the API key "
      "or the service it goes to; set it with 'quillora config set' or "
      "--profile\n";
  // The whole of stderr is compared, so the order of the warnings counts too. An unknown profile
  // named here only warns and falls back, while the same name from the option or the environment
  // ends the run with status 2.
  EXPECT_EQ(user.err, "Warning: " + project + ": \"api_key" + refused + "Warning: " + project +
                          ": \"base_url" + refused + "Warning: " + project +
                          ": profile \"ghost\" does not exist; the default profile is used\n");

  auto origins = run({"config", "list", "--show-origin"});
  // The key is masked except for its last four characters: 22 characters give 18 stars and then
  // 6789. The relative "out" is resolved against the folder of the project file, so it prints as
  // an absolute path.
  EXPECT_EQ(origins.out,
            "default\tprofile = default\n"
            "profile file " +
                home.configPath() + "\tapi-key = " + std::string(kProfileKey.size() - 4, '*') +
                "6789\n"
                "profile file " +
                home.configPath() + "\tbase-url = " + service.url() +
                "\n"
                "project file " +
                project +
                "\tdefault-preset = Show\n"
                "project file " +
                project + "\tdownload-dir = " + home.work() + "/out\n");

  // Written only with --project, and never with a member it may not hold.
  auto preset = run({"config", "set", "--project", "default-preset", "Other"});
  EXPECT_EQ(preset.code, 0);
  EXPECT_THAT(home.readFile(project), HasSubstr("\"default_preset\": \"Other\""));
  EXPECT_EQ(home.readFile(home.configPath()).find("Other"), std::string::npos);
  // The third argument after the command's name is the member, and it labels a failure. None of
  // these three may be written to a project file, even when asked for explicitly.
  for (auto args :
       std::vector<std::vector<std::string>>{{"config", "set", "--project", "base-url", "http://x"},
                                             {"config", "set", "--project", "api-key", "k"},
                                             {"config", "set", "--project", "profile", "ghost"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2) << args[3];
  }
  // This covers the successful write as well: setting default-preset must keep the members that a
  // run refuses to use.
  EXPECT_THAT(home.readFile(project), HasSubstr(elsewhere.url()));  // left as it was
}

// A refused key names where it came from and which service refused it; an address that cannot
// be reached names where it came from and why. The failure's own text stays first.
TEST_F(ProfilesTest, FailuresSayWhatWasUsed) {
  const std::string refusal =
      R"({"status_code":401,"error_type":"Unauthorized","error_message":"Invalid API key"})";
  service.answer("GET", "/api/user.json", 401, refusal);
  // The stored key stays in place for all the cases, which is what lets the hint speak of a key
  // hidden by the environment.
  home.writeFile(home.configPath(), "{\"api_key\": \"" + kProfileKey + "\"}");
  const std::map<std::string, std::string> viaEnv = {{"QUILLORA_BASE_URL", service.url()},
                                                     {"QUILLORA_API_KEY", "env-key-0123456789"}};
  // The form of err selects the check: empty means the JSON checks after the loop's first branch,
  // a leading newline means only the end of stderr is compared, and other text must match stderr
  // in full.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::string file = home.configPath();
  const std::vector<Case> cases = {
      {"key from the file",
       {"user"},
       {{"QUILLORA_BASE_URL", service.url()}},
       "Error: 401 Unauthorized\n  Invalid API key\n  Hint: the API key from file " + file +
           " was refused by " + service.url() +
           "\n        Store a valid key with: quillora auth login\n"},
      {"the environment hides a stored key",
       {"user"},
       viaEnv,
       "Error: 401 Unauthorized\n  Invalid API key\n  Hint: the API key from environment "
       "QUILLORA_API_KEY was refused by " +
           service.url() + "\n        QUILLORA_API_KEY overrides the stored key (file " + file +
           "); unset it to use that one\n"},
      {"the same in JSON",
       {"user", "--json"},
       viaEnv,
       "{\n  \"error_message\": \"Invalid API key\",\n  \"error_type\": \"Unauthorized\",\n  "
       "\"hint\": \"the API key from environment QUILLORA_API_KEY was refused by " +
           service.url() + "\\nQUILLORA_API_KEY overrides the stored key (file " + file +
           "); unset it to use that one\",\n  \"status_code\": 401\n}\n"},
      {"nothing listens",
       {"user", "--base-url", "http://127.0.0.1:1"},
       {{"HTTPS_PROXY", "http://proxy.invalid:3128"}},
       // After libcurl's own line, which names the time it took.
       "\n  Hint: http://127.0.0.1:1 (base URL from --base-url): "
       "nothing accepted a connection at that address and port\n        Check the address and "
       "the network, and the proxy variables in use: HTTPS_PROXY\n"},
      {"TLS to a plain-HTTP server, in JSON",
       {"user", "--json"},
       {{"QUILLORA_BASE_URL", "https" + service.url().substr(4)}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, {.env = c.env});
    EXPECT_EQ(r.code, 1) << c.name;
    if (!c.err.empty()) {
      if (c.err.starts_with("\n"))
        EXPECT_THAT(r.err, EndsWith(c.err)) << c.name;
      else
        EXPECT_EQ(r.err, c.err) << c.name;
      continue;
    }
    auto error = nlohmann::json::parse(r.err);
    EXPECT_THAT(error["error_message"].get<std::string>(),
                StartsWith("GET https" + service.url().substr(4) + "/api/user.json: "));
    EXPECT_EQ(error["hint"], "https" + service.url().substr(4) +
                                 " (base URL from QUILLORA_BASE_URL): the TLS handshake failed (a "
                                 "plain-HTTP server, or a certificate that is not trusted)\nCheck "
                                 "the address and the network");
  }
}

// A web page where the service should be (a captive portal, a proxy's page, a web server) is
// named as such, not left as a bare parse error.
TEST_F(ProfilesTest, AWebPageInTheServicesPlaceIsNamed) {
  // The status is 200, so the run cannot notice the wrong server by its status code; only the body
  // and its type give it away.
  TestServer page([](httplib::Server& s) {
    s.Get("/api/user.json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content("<!doctype html><title>Sign in to the network</title>", "text/html");
    });
  });
  auto r = run({"user", "--base-url", page.url()}, {.env = {{"QUILLORA_API_KEY", kProfileKey}}});
  EXPECT_EQ(r.code, 1);
  // The start and the end are checked separately because the parser's own wording lies between
  // them.
  EXPECT_THAT(r.err, StartsWith("Error: parsing response: "));
  EXPECT_THAT(r.err, EndsWith("\n  Hint: " + page.url() +
                              " (base URL from --base-url): it answered with a web page, not the "
                              "service's JSON\n        Check the address and the network\n"));
  EXPECT_EQ(r.out, "");
}

// A project's production defaults lie under the command line: its outputs stand unless outputs
// are given, its algorithm settings unless the same ones are; publishing is never taken.
TEST_F(ProfilesTest, ProjectProductionDefaults) {
  const std::string project = home.work() + "/.quillora.json";
  home.writeFile(project, R"({"production": {"output_files": [{"format": "flac"}],
      "algorithms": {"denoise": false, "loudnesstarget": -16},
      "outgoing_services": [{"outgoing_service": "x"}]}})");
  home.writeFile(home.work() + "/in.wav", "RIFF");
  const std::map<std::string, std::string> env = {{"QUILLORA_API_KEY", kProfileKey},
                                                  {"QUILLORA_BASE_URL", service.url()}};
  // Shared by both runs below, so each of them must also give the warning, and nothing else on
  // stderr. It uses EXPECT because GoogleTest's ASSERT macros need a function that returns void.
  auto body = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"process", "in.wav", "--dry-run", "--output-format", "jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args, {.env = env});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: " + project +
                         ": \"production.outgoing_services\" is not taken from a project file "
                         "(allowed: output_files, a list, and algorithms, an object); ignored\n");
    return nlohmann::json::parse(r.out);
  };
  auto plain = body({});
  EXPECT_EQ(plain["output_files"], nlohmann::json::parse(R"([{"format": "flac"}])"));
  EXPECT_EQ(plain["algorithms"]["loudnesstarget"], -16);
  EXPECT_FALSE(plain.contains("outgoing_services"));
  // Lists are replaced whole and algorithms are merged by name: mp3 leaves no flac behind, -23
  // takes the place of -16, and denoise keeps the project's false because no option named it.
  auto own = body({"--output", "mp3", "--loudness", "-23"});
  EXPECT_EQ(own["output_files"], nlohmann::json::parse(R"([{"format": "mp3"}])"));
  EXPECT_EQ(own["algorithms"]["loudnesstarget"], -23);
  EXPECT_EQ(own["algorithms"]["denoise"], false);
  // Counts both runs: a dry run must print the production without sending a request.
  EXPECT_THAT(service.requests(), IsEmpty());
}

// The default preset's warning says where the preset came from; a typed --preset needs none.
TEST_F(ProfilesTest, DefaultPresetWarningNamesItsOrigin) {
  home.writeFile(home.configPath(), R"({"default_preset": "Own"})");
  home.writeFile(home.work() + "/in.wav", "RIFF");
  const std::map<std::string, std::string> env = {{"QUILLORA_API_KEY", kProfileKey},
                                                  {"QUILLORA_BASE_URL", service.url()}};
  const std::string project = home.work() + "/.quillora.json";
  struct Case {
    std::string projectFile;  // "": none
    std::vector<std::string> extra;
    std::string warning, preset;
  };
  // The user's own default stays stored throughout, so the second case shows the project file
  // winning over it and the third shows the typed option winning over both.
  const std::vector<Case> cases = {
      {"", {}, "Warning: Using default preset Own (from config)\n", "Own"},
      {R"({"default_preset": "Show"})",
       {},
       "Warning: Using default preset Show (from project file " + project + ")\n",
       "Show"},
      {R"({"default_preset": "Show"})", {"--preset", "Typed"}, "", "Typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // Clears the project file of the previous case. Removing a file that isn't there is no error,
    // which the first case relies on.
    std::filesystem::remove(project);
    if (!c.projectFile.empty()) home.writeFile(project, c.projectFile);
    std::vector<std::string> args = {"process", "in.wav", "--dry-run"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args, {.env = env});
    EXPECT_EQ(r.code, 0) << r.err;
    // An empty warning demands an empty stderr, not merely the absence of this one message.
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(nlohmann::json::parse(r.out)["preset"], c.preset);
  }
  EXPECT_THAT(service.requests(), IsEmpty());
}

}  // namespace
}  // namespace quillora::test
