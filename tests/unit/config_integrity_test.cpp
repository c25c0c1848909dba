// The configuration file is never seen half-written: saves from several processes at once, and a
// process killed in the middle of a save, leave the old or a new file, each complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace quillora::config {
namespace {

namespace fs = std::filesystem;

// A record big enough that writing it takes many system calls, recognisable by its writer.
Config recordOf(int writer, int round) {
  Config c;
  c.APIKey = "key-" + std::to_string(writer);
  c.DefaultPreset = std::string(256 * 1024, static_cast<char>('a' + writer));
  c.DownloadDir = "/round/" + std::to_string(round);
  return c;
}

// Whole: it loads, and every member carries the same writer's mark.
::testing::AssertionResult whole(const std::string& path) {
  auto c = Load(path);
  if (!c) return ::testing::AssertionFailure() << c.error().message();
  if (c->APIKey.size() != 5 || c->DefaultPreset.size() != 256 * 1024)
    return ::testing::AssertionFailure() << "members cut short";
  char mark = static_cast<char>('a' + (c->APIKey[4] - '0'));
  if (c->DefaultPreset.find_first_not_of(mark) != std::string::npos)
    return ::testing::AssertionFailure() << "members of two writers mixed";
  return ::testing::AssertionSuccess();
}

class ConfigIntegrity : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "sub" / "config.json").string(); }

  // The names in the directory besides the file itself: left-over temporary files.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
      if (e.path().filename() != "config.json") names.push_back(e.path().filename());
    return names;
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(ConfigIntegrity, ConcurrentSavesNeverMix) {
  ASSERT_TRUE(Save(path_, recordOf(0, 0)));
  constexpr int kWriters = 4, kRounds = 40;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round)
        if (!Save(path_, recordOf(w, round))) _exit(1);
      _exit(0);
    }
    writers.push_back(pid);
  }
  // Read while they write.
  int reads = 0;
  for (bool running = true; running; ++reads) {
    ASSERT_TRUE(whole(path_)) << "after " << reads << " reads";
    running = false;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
        pid = -1;
      }
      running = running || pid > 0;
    }
  }
  EXPECT_TRUE(whole(path_));
  EXPECT_TRUE(others().empty()) << others().front();
}

TEST_F(ConfigIntegrity, KilledSaveLeavesOldOrNewFile) {
  ASSERT_TRUE(Save(path_, recordOf(0, 0)));
  std::mt19937 random(12345);
  int sawNew = 0;
  for (int round = 1; round <= 60; ++round) {
    // Every fourth round waits for one finished save first, so a slow machine still kills
    // some saves after a completed one.
    int saved[2];
    ASSERT_EQ(pipe(saved), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(saved[0]);
      for (int i = 0;; ++i) {
        (void)Save(path_, recordOf(1 + i % 8, round));
        if (i == 0) (void)!write(saved[1], "s", 1);
      }
    }
    close(saved[1]);
    char byte;
    if (round % 4 == 0) {
      ASSERT_EQ(read(saved[0], &byte, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(saved[0]);
    ASSERT_TRUE(whole(path_)) << "round " << round;
    sawNew += Load(path_)->DownloadDir == "/round/" + std::to_string(round);
    // A killed save may leave its temporary file behind, never the target broken.
    for (const std::string& name : others()) {
      EXPECT_EQ(name.rfind("config.json.tmp-", 0), 0u) << name;
      fs::remove(fs::path(path_).parent_path() / name);
    }
  }
  EXPECT_GT(sawNew, 0) << "no save completed before its kill: the loop tests nothing";
}

}  // namespace
}  // namespace quillora::config
