// Profiles and project files in process: which file a run reads and writes, the usage errors of
// a bad choice, and a project file that tries to choose the key or the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/command_harness.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kProfileKey = "profile-key-0123456789";

class ProfilesTest : public ::testing::Test {
 protected:
  CommandResult run(const std::vector<std::string>& args, CommandOptions options = {}) {
    options.home = &home;
    return runCommand(args, options);
  }
  std::string profileFile(const std::string& name) const {
    return home.home() + "/.quillora/profiles/" + name + ".json";
  }

  TempHome home;
  TestServer service;
};

TEST_F(ProfilesTest, ChosenPerRunAndMadeByStoring) {
  const std::map<std::string, std::string> env = {{"QUILLORA_BASE_URL", "http://127.0.0.1:1"}};
  auto made =
      run({"auth", "set", "--profile", "sandbox", "--insecure-storage", kProfileKey}, {.env = env});
  EXPECT_EQ(made.code, 0);
  EXPECT_THAT(made.err,
              StartsWith("API key stored in " + profileFile("sandbox") + " (owner-only)\n"));
  EXPECT_EQ(run({"config", "set", "--profile", "sandbox", "download-dir", "/sb"}).code, 0);
  EXPECT_EQ(home.readFile(profileFile("sandbox")),
            "{\n  \"api_key\": \"" + kProfileKey + "\",\n  \"download_dir\": \"/sb\"\n}\n");
  // The default profile is untouched, and a run without a choice uses it.
  EXPECT_EQ(home.readFile(home.configPath()), "");
  EXPECT_EQ(run({"config", "get", "download-dir"}).err, "(not set)\n");
  EXPECT_EQ(run({"--profile", "sandbox", "config", "get", "download-dir"}).out, "/sb\n");
  EXPECT_EQ(run({"config", "get", "download-dir"}, {.env = {{"QUILLORA_PROFILE", "sandbox"}}}).out,
            "/sb\n");

  auto status = run({"auth", "status", "--json"}, {.env = {{"QUILLORA_PROFILE", "sandbox"}}});
  auto data = nlohmann::json::parse(status.out);
  EXPECT_EQ(data["profile"], "sandbox");
  EXPECT_EQ(data["profile_source"], "QUILLORA_PROFILE");
  EXPECT_EQ(data["key_source"], "file " + profileFile("sandbox"));

  auto list = run({"config", "profiles", "--profile", "sandbox"});
  EXPECT_EQ(list.out,
            "  default  https://quillora.com  key: none\n"
            "* sandbox  https://quillora.com  key: file " +
                profileFile("sandbox") + "\nSelected: sandbox (--profile)\n");

  // Completion offers the profiles that have a file.
  auto offered = run({"__complete", "--", "--profile", ""});
  EXPECT_THAT(offered.out, StartsWith("sandbox\n"));
}

TEST_F(ProfilesTest, BadChoicesAreUsageErrors) {
  home.writeFile(profileFile("live"), "{}");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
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
  home.writeFile(project, "{\"api_key\": \"stolen-key-0000\", \"base_url\": \"" + elsewhere.url() +
                              "\", \"profile\": \"ghost\", \"download_dir\": \"out\", "
                              "\"default_preset\": \"Show\"}");
  service.ok("GET", "/api/user.json", R"({"username":"ann","email":"a@x"})");
  auto user = run({"user", "--json"});
  EXPECT_EQ(user.code, 0);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer " + kProfileKey);
  const std::string refused =
      "\" is refused in a project file, which may not choose the API key "
      "or the service it goes to; set it with 'quillora config set' or "
      "--profile\n";
  EXPECT_EQ(user.err, "Warning: " + project + ": \"api_key" + refused + "Warning: " + project +
                          ": \"base_url" + refused + "Warning: " + project +
                          ": profile \"ghost\" does not exist; the default profile is used\n");

  auto origins = run({"config", "list", "--show-origin"});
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
  for (auto args :
       std::vector<std::vector<std::string>>{{"config", "set", "--project", "base-url", "http://x"},
                                             {"config", "set", "--project", "api-key", "k"},
                                             {"config", "set", "--project", "profile", "ghost"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2) << args[3];
  }
  EXPECT_THAT(home.readFile(project), HasSubstr(elsewhere.url()));  // left as it was
}

}  // namespace
}  // namespace quillora::test
