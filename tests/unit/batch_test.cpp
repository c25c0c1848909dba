// The pure parts of batch: inputs, titles, the manifest and the shared rate pause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "batch/inputs.hpp"
#include "batch/manifest.hpp"
#include "client/rate_gate.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace quillora::batch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class Folder {
 public:
  std::string file(const std::string& name, const std::string& content = "x") {
    std::string p = path + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  test::TempDir dir;
  std::string path = dir.path();
};

TEST(BatchTitle, Placeholders) {
  struct Case {
    const char* pattern;
    const char* path;
    const char* want;
  } cases[] = {
      {"{stem}", "/in/ep 1.wav", "ep 1"},
      {"{name}", "/in/ep 1.wav", "ep 1.wav"},
      {"Show: {stem} ({name})", "in/a.b.flac", "Show: a.b (a.b.flac)"},
      {"{stem}{stem}", "x.mp3", "xx"},
      {"{other} {stem", "x.mp3", "{other} {stem"},
      {"plain", "x.mp3", "plain"},
      {"{stem}", "noext", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandTitle(c.pattern, c.path), c.want) << c.pattern;
}

TEST(BatchInputs, WhichNamesAreTaken) {
  struct Case {
    const char* name;
    bool audio;
  } cases[] = {
      {"a.wav", true},        {"B.MP3", true},       {"c.flac", true}, {"d.m4a", true},
      {".hidden.wav", false}, {"e.wav.part", false}, {"f.tmp", false}, {"g.crdownload", false},
      {"notes.txt", false},   {"noext", false},      {"wav", false},   {"h.WAV.PART", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAudioName(c.name), c.audio) << c.name;
}

TEST(BatchInputs, FoldersGiveTheirAudioFilesSorted) {
  Folder d;
  d.file("b.wav");
  d.file("a.mp3");
  d.file("notes.txt");
  d.file(".hidden.wav");
  d.file("sub/c.flac");
  d.file(".cache/d.wav");
  std::string direct = d.file("notes2.txt");

  auto flat = ExpandInputs({d.path}, false);
  ASSERT_TRUE(flat) << flat.error().message();
  std::vector<std::string> names;
  for (auto& in : *flat) names.push_back(fs::path(in.path).filename().string());
  EXPECT_THAT(names, ElementsAre("a.mp3", "b.wav"));

  auto deep = ExpandInputs({d.path, direct, d.path + "/missing.wav"}, true);
  ASSERT_TRUE(deep) << deep.error().message();
  names.clear();
  for (auto& in : *deep) names.push_back(fs::relative(in.path, d.path).string());
  // A file named directly is taken whatever its name; a missing one fails on its own.
  EXPECT_THAT(names, ElementsAre("a.mp3", "b.wav", "sub/c.flac", "notes2.txt", "missing.wav"));
  EXPECT_EQ(deep->back().error, d.path + "/missing.wav: No such file or directory");
  EXPECT_EQ((*deep)[0].shown, d.path + "/a.mp3");
  EXPECT_EQ((*deep)[0].size, 1u);
  EXPECT_THAT((*deep)[0].modified,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{9}Z"));
}

TEST(BatchManifest, ResumeTakesOnlyWholeSuccessfulLinesOfTheSameFile) {
  Folder d;
  std::string audio = d.file("a.wav", "abc");
  Input a = Describe(audio);
  Input b = Describe(d.file("b.wav", "abcd"));
  Input c = Describe(d.file("c.wav"));
  std::string path = d.path + "/m.jsonl";
  {
    auto m = Manifest::Open(path);
    ASSERT_TRUE(m) << m.error().message();
    Record ok{a, "UUID1", kDone, "Done", {{"mp3", d.path + "/a.mp3", 10}}, ""};
    ASSERT_TRUE(m->append(ok));
    ASSERT_TRUE(m->append(Record{b, "UUID2", kFailed, "Error", {}, "status Error"}));
    ASSERT_TRUE(m->append(Record{c, "UUID3", kStarted, "", {}, ""}));
  }
  // A run killed in the middle of a line.
  std::ofstream(path, std::ios::app) << R"({"input":")" << b.path << R"(","size":4,"mod)";

  auto keys = SucceededInputs(path);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::set<std::string>{ResumeKey(a), ResumeKey(c)}));

  // The same path with other contents is another input.
  std::ofstream(audio, std::ios::binary) << "abcdef";
  EXPECT_FALSE(keys->contains(ResumeKey(Describe(audio))));

  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  auto line = nlohmann::json::parse(first);
  EXPECT_EQ(line["input"], a.path);
  EXPECT_EQ(line["size"], 3);
  EXPECT_EQ(line["production"], "UUID1");
  EXPECT_EQ(line["status"], "done");
  EXPECT_EQ(line["production_status"], "Done");
  EXPECT_EQ(line["files"][0]["path"], d.path + "/a.mp3");
  EXPECT_TRUE(line["error"].is_null());

  auto none = SucceededInputs(d.path + "/absent.jsonl");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RateGate, APauseHoldsEveryWaiterAndOnlyGrows) {
  test::FakeClock clock;
  client::RateGate gate;
  gate.wait(clock);
  EXPECT_TRUE(clock.sleeps().empty());
  gate.pause(clock, std::chrono::seconds(3));
  gate.pause(clock, std::chrono::seconds(1));  // a shorter pause does not cut the longer one
  gate.wait(clock);
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::seconds(3)));
  gate.wait(clock);  // over: no more sleeping
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace quillora::batch
