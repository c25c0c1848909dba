// Checksums of saved files, verify-files and --name-template, through the built program against
// the sandbox.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/manage_fixture.hpp"
#include "fs/fs.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class SavedResults : public Manage {
 protected:
  // A production with several outputs, one of them with a suffix.
  std::string twoOutputs(const std::string& title) {
    std::string uuid = createProduction(
        {{"metadata", {{"title", title}}},
         {"input_file", "https://example.com/take 1.wav"},
         {"output_files", {{{"format", "mp3"}}, {{"format", "flac"}, {"suffix", "-hq"}}}},
         {"action", "start"}});
    for (int i = 0; i < 20; ++i)
      if (get("/api/production/" + uuid + "/status.json")["status"] == 3) break;
    return uuid;
  }

  std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(box.work() + "/" + dir))
      if (e.is_regular_file())
        names.push_back(fs::relative(e.path(), box.work() + "/" + dir).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A hook that starts a command of its own which outlives the hook unless it is ended with it.
  // Under sh a sleep that writes its pid to sleeper.pid; under cmd (no pids to see) a second
  // cmd.exe that writes sleeper.pid, then late.txt 2 s later.
  static std::string lingeringHook() {
    return underWine()
               ? "cmd /c \"echo x>sleeper.pid & ping -n 3 127.0.0.1 >nul & echo x>late.txt\""
               : "sleep 30 & echo $! > sleeper.pid; wait";
  }

  // Whether what lingeringHook started goes on (under Wine: has done its work by now).
  bool lingererRuns() {
    const std::string pid = box.readFile(box.work() + "/sleeper.pid");
    EXPECT_FALSE(pid.empty()) << "the hook started nothing";
    if (underWine()) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      return fs::exists(box.work() + "/late.txt");
    }
    if (pid.empty()) return false;
    // Gone, or ended and not yet reaped by whoever adopted it; the group is told to end as we
    // leave, so it gets a moment.
    for (int n = 0; n < 50; ++n) {
      std::ifstream procStat("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(procStat)), {});
      if (stat.empty() || stat.find(") Z ") != std::string::npos || ::kill(std::stoi(pid), 0) != 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The exit status of a shell command.
  static int shell(const std::string& command) {
    int st = std::system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST_F(SavedResults, ChecksumsFilePassesSha256sumAndJsonCarriesTheDigest) {
  const std::string a = doneProduction("one"), b = twoOutputs("two");
  auto got =
      box.run({"download", a, b, "--dir", "out", "--all", "--checksums", "sums.txt", "--json"});
  ASSERT_EQ(got.code, 0) << got.err;
  auto files = json::parse(got.out);
  ASSERT_EQ(files.size(), 3u);
  for (auto& f : files)
    EXPECT_EQ(f["sha256"], *quillora::fs::Sha256OfFile(localPath(f["path"]))) << f;

  // A second run appends, into a folder whose name sha256sum must read escaped; the list stays
  // one that it checks from any folder.
  // Windows names hold neither a line break nor a backslash.
  const std::string odd = underWine() ? "odd dir" : "odd\\dir\nx";
  ASSERT_EQ(box.run({"download", a, "--dir", odd, "--checksums", "sums.txt"}).code, 0);
  std::ifstream in(box.work() + "/sums.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  // Its paths are Windows paths there, which sha256sum here does not open.
  if (!underWine()) {
    EXPECT_EQ(shell("cd / && sha256sum --quiet -c '" + box.work() + "/sums.txt'"), 0) << text;
  }
}

// A batch names its files by each input's stem and lists them for sha256sum and verify-files.
TEST_F(SavedResults, VerifyFilesFindsAFlippedByteAndAMissingFile) {
  box.writeFile(box.work() + "/in/a.wav", "RIFF" + std::string(48000, 'a'));
  box.writeFile(box.work() + "/in/b.wav", "RIFF" + std::string(48000, 'b'));
  auto batch =
      box.run({"batch", "in", "--wait", "--download", "--download-dir", "out", "--wait-interval",
               "0", "--name-template", "{stem}/take.{ext}", "--checksums", "sums.txt"});
  ASSERT_EQ(batch.code, 0) << batch.err;
  if (!underWine()) {
    EXPECT_EQ(shell("cd / && sha256sum --quiet -c '" + box.work() + "/sums.txt'"), 0);
  }
  const std::string manifest = box.work() + "/out/quillora-batch.jsonl";
  auto fine = box.run({"verify-files", manifest});
  EXPECT_EQ(fine.code, 0) << fine.out << fine.err;
  EXPECT_THAT(fine.out, HasSubstr(shownPath(box.work() + "/out/a/take.mp3") + ": OK\n"));
  EXPECT_THAT(fine.out, HasSubstr(shownPath(box.work() + "/out/b/take.mp3") + ": OK\n"));

  const std::string a = box.work() + "/out/a/take.mp3";
  {
    std::fstream f(a, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    char c = static_cast<char>(f.get());
    f.seekp(100);
    f.put(static_cast<char>(c ^ 1));
  }
  fs::remove(box.work() + "/out/b/take.mp3");
  auto bad = box.run({"verify-files", manifest, "--json"});
  EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
  auto list = json::parse(bad.out);
  ASSERT_EQ(list.size(), 2u) << list;
  for (auto& f : list) {
    EXPECT_FALSE(f["ok"].get<bool>()) << f;
    EXPECT_THAT(f["problem"].get<std::string>(),
                HasSubstr(f["path"] == shownPath(a) ? "content differs" : "missing"));
  }
  EXPECT_THAT(bad.err, HasSubstr("2 of 2 files"));

  // A file that lists nothing this command knows is not passed as all in order.
  box.writeFile(box.work() + "/other.jsonl", "{\"outputs\": []}\n");
  auto unknown = box.run({"verify-files", "other.jsonl"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "Error: other.jsonl holds no records of saved files: give a batch manifest or a sync "
            "state\n");
  if (!underWine()) {  // a device read forever, before
    auto device = box.run({"verify-files", "/dev/zero"});
    EXPECT_EQ(device.code, 1);
    EXPECT_EQ(device.err,
              "Error: /dev/zero is not a file: give a batch manifest or a sync state\n");
  }
}

TEST_F(SavedResults, TemplatesNameFilesInFolders) {
  const std::string uuid = twoOutputs("Show: Ep 1?");
  struct Case {
    std::string tmpl;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      // Fields, a folder from the title, Windows-unsafe characters cleaned on every platform.
      {"{title}/{stem}{suffix}.{ext}", {"Show_ Ep 1_/take 1-hq.flac", "Show_ Ep 1_/take 1.mp3"}},
      {"{format}-{uuid}.{ext}", {"flac-" + uuid + ".flac", "mp3-" + uuid + ".mp3"}},
      {"{name}", {"take 1-hq.flac", "take 1.mp3"}},
      // The same name twice: numbered as without a template.
      {"x/same", {"x/same", "x/same (1)"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tmpl);
    const std::string dir = "t" + std::to_string(i);
    auto got = box.run(
        {"download", uuid, "--all", "--dir", dir, "--name-template", cases[i].tmpl, "--json"});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(filesUnder(dir), cases[i].files);
    // The name reported is the name saved.
    for (auto& f : json::parse(got.out)) EXPECT_TRUE(fs::exists(localPath(f["path"]))) << f;
  }

  auto dated = box.run({"download", uuid, "--format", "mp3", "--dir", "d", "--name-template",
                        "{created:%Y}/{date:%Y-%m-%d} {stem}.{ext}"});
  ASSERT_EQ(dated.code, 0) << dated.err;
  auto files = filesUnder("d");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::MatchesRegex("20[0-9][0-9]/20[0-9-]+ take 1\\.mp3"));
}

TEST_F(SavedResults, BadTemplatesAreRefusedBeforeAnyRequest) {
  const std::string uuid = doneProduction("one");
  clearRequests();
  for (const std::string tmpl : {"{nope}.mp3", "/abs/{title}", "../{title}", "a/../b", "{title",
                                 "a}b", "{title:%Y}", "a//b"}) {
    SCOPED_TRACE(tmpl);
    auto got = box.run({"download", uuid, "--name-template", tmpl});
    EXPECT_EQ(got.code, 2) << got.err;
    EXPECT_THAT(got.err, HasSubstr("--name-template"));
  }
  auto process = box.run({"process", "in.wav", "--name-template", "{bad}"});
  EXPECT_EQ(process.code, 2) << process.err;
  EXPECT_TRUE(requestLines().empty());
}

// Through each shell's own way of reading a variable as it is: "$VAR" in sh; in cmd, which
// expands %VAR% before it parses the line, `set NAME` (which shows NAME=value).
TEST_F(SavedResults, HookGetsValuesOnlyThroughItsEnvironment) {
  box.writeFile(box.work() + "/ep.wav", "RIFF" + std::string(48000, 'e'));
  const std::string title =
      "x $(touch pwned); touch pwned2 `touch pwned3` & echo x>pwned4 ^& %QUILLORA_UUID% \"q\"";
  const std::string hook =
      underWine() ? "set QUILLORA_STATUS& set QUILLORA_TITLE& set QUILLORA_INPUT& "
                    "set QUILLORA_FILES>files.txt& set QUILLORA_UUID>uuid.txt"
                  : "printf 'hook:%s|%s|%s\\n' \"$QUILLORA_STATUS\" \"$QUILLORA_TITLE\" "
                    "\"$QUILLORA_INPUT\"; printf '%s' \"$QUILLORA_FILES\" > files.txt; "
                    "printf '%s' \"$QUILLORA_UUID\" > uuid.txt";
  auto got = box.run({"process", "ep.wav", "--title", title, "--wait", "--wait-interval", "0",
                      "--download", "--download-dir", "out", "--exec", hook});
  ASSERT_EQ(got.code, 0) << got.err;
  const std::string saved = shownPath(box.work() + "/out/ep.mp3") + "\n";
  // Its standard output is our standard error, a line at a time (without cmd's CR).
  if (underWine()) {
    EXPECT_THAT(got.err, HasSubstr("\nQUILLORA_STATUS=done\nQUILLORA_TITLE=" + title +
                                   "\nQUILLORA_INPUT=ep.wav\n"));
    EXPECT_THAT(got.out, Not(HasSubstr("QUILLORA_STATUS=")));
    EXPECT_EQ(box.readFile(box.work() + "/files.txt"), "QUILLORA_FILES=" + saved + "\r\n");
    EXPECT_THAT(box.readFile(box.work() + "/uuid.txt"),
                ::testing::MatchesRegex("QUILLORA_UUID=[-0-9A-Za-z_]+\r\n"));
  } else {
    EXPECT_THAT(got.err, HasSubstr("hook:done|" + title + "|ep.wav\n"));
    EXPECT_THAT(got.out, Not(HasSubstr("hook:")));
    EXPECT_EQ(box.readFile(box.work() + "/files.txt"), saved);
    EXPECT_THAT(box.readFile(box.work() + "/uuid.txt"), ::testing::MatchesRegex("[-0-9A-Za-z_]+"));
  }
  for (const char* f : {"pwned", "pwned2", "pwned3", "pwned4"})
    EXPECT_FALSE(fs::exists(box.work() + "/" + f)) << f;
}

TEST_F(SavedResults, FailingOrSlowHooksFailTheirInputAndKeepTheFiles) {
  box.writeFile(box.work() + "/in/a.wav", "RIFF" + std::string(48000, 'a'));
  struct Case {
    std::vector<std::string> hook;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{"--exec", "exit 3"}, "exit status 3"},
      // A hook that outlives its time is ended with what it started.
      {{"--exec", lingeringHook(), "--exec-timeout", "1"}, "timed out after 1s"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    const std::string out = "out" + std::to_string(i);
    std::vector<std::string> args = {"batch",
                                     "in",
                                     "--wait",
                                     "--wait-interval",
                                     "0",
                                     "--download",
                                     "--download-dir",
                                     out,
                                     "--output-format",
                                     "jsonl"};
    args.insert(args.end(), cases[i].hook.begin(), cases[i].hook.end());
    const auto start = std::chrono::steady_clock::now();
    auto got = box.run(args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(got.code, 1) << got.err;
    auto record = json::parse(box.readFile(box.work() + "/" + out + "/quillora-batch.jsonl"));
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["hook"], cases[i].status);
    EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("--exec hook failed"));
    EXPECT_TRUE(fs::exists(box.work() + "/" + out + "/a.mp3"));
  }
  EXPECT_FALSE(lingererRuns()) << "the hook's child still runs";
}

// Our own interrupt ends the hook's process group too, in a single command (the program ends at
// once) and in a batch (the first Ctrl-C lets jobs end their step: the hook's input is recorded
// as interrupted, for --resume).
TEST_F(SavedResults, InterruptEndsTheHook) {
  box.writeFile(box.work() + "/in/a.wav", "RIFF" + std::string(48000, 'a'));
  const std::string hook = lingeringHook();
  const std::vector<std::vector<std::string>> commands = {
      {"process", "in/a.wav", "--wait", "--wait-interval", "0", "--download", "--download-dir",
       "out0", "--exec", hook},
      {"batch", "in", "--wait", "--wait-interval", "0", "--download", "--download-dir", "out1",
       "--exec", hook},
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0]);
    const std::string pidFile = box.work() + "/sleeper.pid";
    fs::remove(pidFile);
    fs::remove(box.work() + "/late.txt");
    bool sent = false;
    auto got = box.run(commands[i], "", [&](pid_t pid, const CliResult&) {
      if (!sent && !box.readFile(pidFile).empty()) {
        ::kill(pid, SIGINT);
        sent = true;
      }
    });
    ASSERT_TRUE(sent) << got.err;
    EXPECT_EQ(got.code, 128 + SIGINT) << got.err;
    EXPECT_FALSE(lingererRuns()) << "the hook's child still runs";
    if (i == 1) {
      auto record = json::parse(box.readFile(box.work() + "/out1/quillora-batch.jsonl"));
      EXPECT_EQ(record["status"], "interrupted");
      EXPECT_EQ(record["hook"], "interrupted");
    }
  }
}

// download reads each production, so its hook is told the title and the input the service
// holds, also for a production whose files are not ready.
TEST_F(SavedResults, DownloadHookGetsTitleAndInputOfEachProduction) {
  const std::string title = "x $(touch pwned); touch pwned2 & echo x>pwned3";
  const std::string a = doneProduction("one"), b = twoOutputs(title);
  const std::string waiting = createProduction({{"metadata", {{"title", "later"}}},
                                                {"input_file", "https://example.com/later.wav"},
                                                {"output_files", {{{"format", "mp3"}}}}});
  // Both print NAME=VALUE lines, which reach our standard error.
  const std::string hook =
      underWine()
          ? "set QUILLORA_UUID& set QUILLORA_STATUS& set QUILLORA_TITLE& set QUILLORA_INPUT"
          : "printf 'QUILLORA_UUID=%s\\nQUILLORA_STATUS=%s\\nQUILLORA_TITLE=%s\\n"
            "QUILLORA_INPUT=%s\\n' \"$QUILLORA_UUID\" \"$QUILLORA_STATUS\" \"$QUILLORA_TITLE\" "
            "\"$QUILLORA_INPUT\"";
  auto got = box.run({"download", a, b, waiting, "--dir", "out", "--exec", hook});
  EXPECT_EQ(got.code, 1) << got.err;
  EXPECT_THAT(got.err, HasSubstr(waiting + ": production " + waiting + " has no files ready"));
  struct Told {
    std::string uuid, status, title, input;
  };
  for (const Told& t : {Told{a, "done", "one", "https://example.com/one.wav"},
                        Told{b, "done", title, "https://example.com/take 1.wav"},
                        Told{waiting, "failed", "later", "https://example.com/later.wav"}})
    EXPECT_THAT(got.err,
                HasSubstr("QUILLORA_UUID=" + t.uuid + "\nQUILLORA_STATUS=" + t.status +
                          "\nQUILLORA_TITLE=" + t.title + "\nQUILLORA_INPUT=" + t.input + "\n"));
  for (const char* f : {"pwned", "pwned2", "pwned3"})
    EXPECT_FALSE(fs::exists(box.work() + "/" + f)) << f;
}

}  // namespace
}  // namespace quillora::test
