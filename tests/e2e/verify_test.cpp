// --verify against the sandbox, which renders real audio at the production's target and can be
// told to miss it (loudness_offset): verdict lines, check records, exit statuses, manifests and
// the hot folder's failed/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/audio_files.hpp"
#include "support/cli_runner.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class Verify : public ::testing::Test {
 protected:
  Verify() : service(options()), direct(service.baseUrl()) {
    direct.set_default_headers({{"Authorization", "Bearer " + service.apiKey()}});
    box.env["QUILLORA_BASE_URL"] = service.baseUrl();
    box.env["QUILLORA_API_KEY"] = service.apiKey();
    writeAudio(at("ep.wav"), renderTones({{-20, 6, 440}}));
  }
  static SandboxOptions options() {
    SandboxOptions o;
    o.faults = true;
    return o;
  }
  std::string at(const std::string& rel) const { return box.work() + "/" + rel; }
  // The next production to finish misses its target by `lu`.
  void miss(double lu) {
    auto res = direct.Post("/_sandbox/faults", json{{"kind", "loudness_offset"}, {"lu", lu}}.dump(),
                           "application/json");
    ASSERT_TRUE(res && json::parse(res->body)["status_code"] == 200);
  }
  CliResult process(std::vector<std::string> extra) {
    std::vector<std::string> args = {"process", "ep.wav",         "--wait", "--wait-interval",
                                     "0",       "--download-dir", "out",    "--download"};
    args.insert(args.end(), extra.begin(), extra.end());
    // FLAC: a format the Windows build reads too.
    if (std::find(extra.begin(), extra.end(), "--output") == extra.end())
      args.insert(args.end(), {"--output", "flac"});
    return box.run(args);
  }

  SandboxProcess service;
  httplib::Client direct;
  CliRunner box;
};

TEST_F(Verify, PassesFilesAtTheTargetAndFailsOnesOffIt) {
  auto ok = process({"--verify", "--output", "flac", "--output", "transcript"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_THAT(ok.err, HasSubstr("Check: ep.flac passes: -16.0 LUFS"));
  EXPECT_THAT(ok.err, Not(HasSubstr("Check: ep.txt"))) << "a transcript is not audio";

  miss(4);
  auto off = process({"--verify", "--json"});
  EXPECT_EQ(off.code, 1);
  ASSERT_TRUE(fs::exists(at("out/ep (1).flac"))) << "a file that fails its check stays";
  // The production first, then the saved files with their checks.
  const json files = json::parse(off.out.substr(off.out.rfind("\n[\n") + 1));
  ASSERT_EQ(files.size(), 1u);
  const json& check = files[0]["check"];
  EXPECT_EQ(check["pass"], false);
  EXPECT_NEAR(check["integrated"].get<double>(), -12, 0.2);
  EXPECT_EQ(check["target"]["reported"], -16.0);
  EXPECT_EQ(check["reasons"], json::array({"the service reports -16.0 LUFS; measured -12.0"}))
      << "the production sets no target of its own: the service's figure is the bound";
  EXPECT_THAT(off.err, HasSubstr("ep (1).flac: failed the loudness check"));

  // The production's own target, and a named target over it.
  miss(-3);
  auto quiet = process({"--verify", "--loudness", "-23"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_THAT(quiet.err, HasSubstr("Check: ep (2).flac fails: integrated -26.0 LUFS is 3.0 LU "
                                   "below -23 ±1; the service reports -23.0 LUFS; measured -26.0"));
  auto spec = process({"--verify", "--spec", "ebu-r128", "--loudness", "-23"});
  EXPECT_EQ(spec.code, 0) << spec.err;
  EXPECT_THAT(spec.err, HasSubstr("(-23 ±0.5 LUFS, true peak ≤ -1 dBTP, the service reports"));
}

TEST_F(Verify, DownloadChecksWithTheNumbersGiven) {
  auto made = process({"--quiet"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string uuid = made.out.substr(0, made.out.find('\n'));
  auto r = box.run({"download", uuid, "--dir", "again", "--verify", "--loudness", "-14",
                    "--tolerance", "0.5", "--output-format", "jsonl"});
  EXPECT_EQ(r.code, 1);
  const json files = json::parse(r.out);
  EXPECT_EQ(files[0]["check"]["reasons"][0], "integrated -16.0 LUFS is 2.0 LU below -14 ±0.5");
  EXPECT_EQ(files[0]["check"]["target"]["tolerance"], 0.5);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } usage[] = {
      {{"download", uuid, "--spec", "podcast"},
       "--spec, --tolerance and the loudness numbers need --verify"},
      {{"process", "ep.wav", "--verify"}, "--verify needs --download"},
      {{"download", uuid, "--verify", "--spec", "radio"}, "unknown spec \"radio\""},
  };
  for (const auto& c : usage) {
    auto u = box.run(c.args);
    EXPECT_EQ(u.code, 2) << c.message;
    EXPECT_THAT(u.err, HasSubstr(c.message));
  }
}

// One of two inputs misses the target: its record fails with its checks in the manifest; the
// other is done.
TEST_F(Verify, BatchRecordsAFailedCheck) {
  writeAudio(at("in/a.wav"), renderTones({{-20, 4, 440}}));
  writeAudio(at("in/b.wav"), renderTones({{-30, 4, 440}}));
  miss(5);
  auto r =
      box.run({"batch", "in", "--jobs", "1", "--wait", "--wait-interval", "0", "--download",
               "--download-dir", "out", "--manifest", "run.jsonl", "--verify", "--output", "flac"});
  EXPECT_EQ(r.code, 1) << r.err;
  std::istringstream lines(box.readFile(at("run.jsonl")));
  std::map<std::string, json> byName;
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line);
    byName[fs::path(localPath(j["input"].get<std::string>())).filename().string()] = j;
  }
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["a.wav"]["status"], "failed");
  EXPECT_THAT(byName["a.wav"]["error"].get<std::string>(), HasSubstr("failed the loudness check"));
  EXPECT_EQ(byName["a.wav"]["files"][0]["check"]["pass"], false);
  EXPECT_EQ(byName["b.wav"]["status"], "done");
  EXPECT_EQ(byName["b.wav"]["files"][0]["check"]["pass"], true);
  EXPECT_TRUE(fs::exists(at("out/a.flac")));
}

// The hot folder files an input whose output fails its check into failed/.
TEST_F(Verify, WatchFilesAFailedCheckIntoFailed) {
  fs::create_directories(at("inbox"));
  writeAudio(at("inbox/ep.wav"), renderTones({{-20, 4, 440}}));
  miss(6);
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto r = box.run({"watch", "inbox", "--download-dir", "out", "--settle", "1", "--grace", "5",
                    "--wait-interval", "0", "--verify"},
                   "", [&](pid_t pid, const CliResult&) {
                     const bool late = std::chrono::steady_clock::now() > deadline;
                     if (!sent && (late || fs::exists(at("inbox/failed/ep.wav")))) {
                       // Under Wine SIGTERM ends a program at once; Ctrl-C stops it the same way.
                       kill(pid, underWine() ? SIGINT : SIGTERM);
                       sent = !late;
                     }
                   });
  EXPECT_TRUE(sent) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("Check: ep.mp3 fails: the service reports -16.0 LUFS; measured -10.0"));
  EXPECT_TRUE(fs::exists(at("out/ep.mp3")));
}

}  // namespace
}  // namespace quillora::test
