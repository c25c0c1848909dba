// Commands that change the configuration: changes made at the same moment by several processes
// all survive, and without a home directory nothing is written to (or read from) the working
// directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/cli_runner.hpp"

namespace quillora::test {
namespace {

using ::testing::HasSubstr;

// Starts every command at once (each child waits on a pipe until all are forked) and returns
// their exit statuses; their output is discarded.
std::vector<int> runTogether(const CliRunner& box,
                             const std::vector<std::vector<std::string>>& commands) {
  const std::string& bin = quilloraBinary();
  std::vector<std::string> envs;
  for (auto& [k, v] : box.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::vector<std::string>> words(commands);
  std::vector<std::vector<char*>> argvs;
  for (auto& args : words) {
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    argvs.push_back(std::move(argv));
  }
  std::string work = box.work();
  int gate[2];
  if (pipe(gate) != 0) return {};
  int null = open("/dev/null", O_RDWR);
  std::vector<pid_t> pids;
  for (auto& argv : argvs) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // returns at end of file: the parent released everyone
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(work.c_str()) != 0) _exit(126);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  close(null);
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return codes;
}

// Each round changes all four keys at once, each from its own process, alternating set and
// clear for two of them so that a lost clear shows as well as a lost set.
TEST(ConfigWrites, ConcurrentChangesAllSurvive) {
  // The key goes to the Credential Manager there, which one Wine prefix shares between tests.
  SKIP_UNDER_WINE("the Credential Manager of the shared Wine prefix");
  CliRunner box;
  box.env["QUILLORA_BASE_URL"] =
      "http://127.0.0.1:1";  // `auth set` checks the key: refused at once
  constexpr int kRounds = 10;
  int lost = 0;
  std::string firstLoss;
  for (int round = 0; round < kRounds; ++round) {
    std::string n = std::to_string(round);
    bool set = round % 2 == 0;
    std::vector<std::vector<std::string>> commands = {
        set ? std::vector<std::string>{"auth", "set", "key-" + n}
            : std::vector<std::string>{"auth", "logout"},
        {"config", "set", "base-url", "https://r" + n + ".test"},
        {"config", "set", "default-preset", "preset " + n},
        set ? std::vector<std::string>{"config", "set", "download-dir", "/dl/" + n}
            : std::vector<std::string>{"config", "unset", "download-dir"},
    };
    auto codes = runTogether(box, commands);
    ASSERT_THAT(codes, ::testing::Each(0)) << "round " << round;
    nlohmann::json want = {{"base_url", "https://r" + n + ".test"},
                           {"default_preset", "preset " + n}};
    if (set) {
      want["api_key"] = "key-" + n;
      want["download_dir"] = "/dl/" + n;
    }
    auto got = nlohmann::json::parse(box.readFile(box.configPath()), nullptr, false);
    if (got != want) {
      if (lost++ == 0) firstLoss = "round " + n + ": " + got.dump() + ", want " + want.dump();
    }
  }
  EXPECT_EQ(lost, 0) << "rounds that lost a change; the first: " << firstLoss;
  EXPECT_TRUE(std::filesystem::exists(box.configPath() + ".lock"));
}

// The Windows build finds the home through USERPROFILE.
const std::string kHomeVariable = underWine() ? "USERPROFILE" : "$HOME";
const std::string kNoHome = "Error: cannot find the home directory (" + kHomeVariable +
                            " is not set); use --config PATH to name the configuration file\n";
const std::string kHomeWarning =
    "Warning: could not determine home directory: " + kHomeVariable + " is not defined\n";

// Without a home directory a file in the working directory neither receives a change nor
// decides anything: writers fail and name --config, readers see no configuration.
TEST(ConfigWrites, WithoutAHomeNothingLandsInTheWorkingDirectory) {
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    CliRunner box;
    if (unset)
      box.env.erase("HOME");
    else
      box.env["HOME"] = "";
    box.env["QUILLORA_BASE_URL"] = "http://127.0.0.1:1";
    box.installBrowser();
    const std::string planted = box.work() + "/.quillora/config.json";
    const std::string plantedBytes =
        R"({"api_key": "planted-key-0123", "base_url": "http://127.0.0.1:2"})";
    box.writeFile(planted, plantedBytes);

    for (std::vector<std::string> args : {std::vector<std::string>{"auth", "set", "new-key-0123"},
                                          {"auth", "login"},
                                          {"auth", "logout"},
                                          {"config", "set", "download-dir", "out"},
                                          {"config", "unset", "base-url"}}) {
      auto r = box.run(args);
      EXPECT_EQ(r.code, 1) << args[1];
      EXPECT_EQ(r.err, kNoHome) << args[1];
      EXPECT_EQ(r.out, "") << args[1];
    }
    EXPECT_EQ(box.readFile(planted), plantedBytes);
    std::vector<std::string> beside;
    for (auto& e : std::filesystem::directory_iterator(box.work() + "/.quillora"))
      beside.push_back(e.path().filename());
    EXPECT_THAT(beside, ::testing::ElementsAre("config.json"));

    auto get = box.run({"config", "get", "base-url"});
    EXPECT_EQ(get.code, 0);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, kHomeWarning + "(not set)\n");
    auto show = box.run({"auth", "show"});
    EXPECT_EQ(show.err, kHomeWarning + "No API key configured\n");
    auto user = box.run({"user"});
    EXPECT_EQ(user.code, 1);
    EXPECT_THAT(user.err, HasSubstr("no API key found")) << "the planted key was used";

    // Naming the file works as with a home.
    auto named = box.run({"config", "set", "download-dir", "out", "--config", "mine.json"});
    EXPECT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(named.err, "Set download-dir = out\n");
    EXPECT_EQ(box.readFile(box.work() + "/mine.json"), "{\n  \"download_dir\": \"out\"\n}\n");
    auto key = box.run({"auth", "set", "named-key-0123", "--config", "mine.json"});
    EXPECT_EQ(key.code, 0) << key.err;
    EXPECT_EQ(box.run({"config", "get", "api-key", "--config", "mine.json"}).out,
              "named-key-0123\n");
  }
}

}  // namespace
}  // namespace quillora::test
