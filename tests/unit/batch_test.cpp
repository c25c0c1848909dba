// The pure parts of batch: inputs, titles, the manifest and the shared rate pause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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
      {"{stem} {name}", "in/.hidden", ".hidden .hidden"},
      {"{stem}", "in/x.", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandTitle(c.pattern, c.path), c.want) << c.pattern;
}

// The last extension decides, in upper or lower case, so "e.wav.part" is refused although it
// contains ".wav". A leading dot rules a file out, and a bare "wav" has no extension at all.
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
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};

  auto flat = ExpandInputs({d.path}, false, io);
  ASSERT_TRUE(flat) << flat.error().message();
  std::vector<std::string> names;
  for (auto& in : *flat) names.push_back(fs::path(in.path).filename().string());
  EXPECT_THAT(names, ElementsAre("a.mp3", "b.wav"));

  auto deep = ExpandInputs({d.path, direct, d.path + "/missing.wav"}, true, io);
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

// The inputs' names relative to `root`, and what was said on the way.
struct Expanded {
  std::vector<std::string> names;
  std::string out, err;
};

Expanded expand(const std::vector<std::string>& args, bool recursive, const std::string& root) {
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
  auto got = ExpandInputs(args, recursive, io);
  EXPECT_TRUE(got) << got.error().message();
  Expanded e{{}, out.str(), err.str()};
  if (got)
    for (auto& i : *got) e.names.push_back(fs::path(i.shown).lexically_relative(root).string());
  return e;
}

// Hard links and links to files are the same recording, a folder named again or inside one
// already walked is the same folder: each is taken once, the repeat named beside the first.
TEST(BatchInputs, EachFileAndFolderIsTakenOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "links need privileges on Windows, and its stat() gives no inode";
#endif
  Folder d;
  const std::string p = d.path;
  d.file("a.wav");
  d.file("b.wav");
  d.file("sub/c.wav");
  fs::create_hard_link(p + "/a.wav", p + "/hard.wav");
  fs::create_symlink("b.wav", p + "/soft.wav");
  auto e = expand({p, p + "/a.wav", p + "/sub/../a.wav", p, p + "/sub"}, true, p);
  EXPECT_THAT(e.names, ElementsAre("a.wav", "b.wav", "sub/c.wav"));
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "Skipping " + p + ": the same folder as " + p + "\n" + "Skipping " + p +
                       "/sub: the same folder as " + p + "/sub\n" + "Skipping " + p +
                       "/hard.wav: the same file as " + p + "/a.wav\n" + "Skipping " + p +
                       "/soft.wav: the same file as " + p + "/b.wav\n" + "Skipping " + p +
                       "/a.wav: the same file as " + p + "/a.wav\n" + "Skipping " + p +
                       "/sub/../a.wav: the same file as " + p + "/a.wav\n");
}

// --recursive follows a link to a folder it has not taken (after the real folders, so that the
// folder keeps its own name), and skips with a warning a link to a folder already taken, a loop
// of links and a link to nothing that has an audio name.
TEST(BatchInputs, RecursionFollowsOnlyLinksToNewFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "links need privileges on Windows";
#endif
  Folder d, elsewhere;
  const std::string p = d.path;
  d.file("a.wav");
  d.file("real/b.wav");
  d.file("sub/c.wav");
  elsewhere.file("e.wav");
  fs::create_directory_symlink("real", p + "/alias");
  fs::create_directory_symlink(elsewhere.path, p + "/ext");
  fs::create_directory_symlink(elsewhere.path, p + "/.hidden");
  fs::create_directory_symlink("..", p + "/sub/up");
  fs::create_symlink("loop", p + "/loop");
  fs::create_symlink("nowhere.wav", p + "/gone.wav");
  fs::create_symlink("nowhere", p + "/gone");

  auto deep = expand({p}, true, p);
  EXPECT_THAT(deep.names, ElementsAre("a.wav", "ext/e.wav", "real/b.wav", "sub/c.wav"));
  EXPECT_EQ(deep.out, "");
  EXPECT_EQ(deep.err, "Warning: skipping " + p + "/gone.wav: No such file or directory\n" +
                          "Warning: skipping " + p + "/loop: Too many levels of symbolic links\n" +
                          "Warning: skipping " + p + "/alias: the same folder as " + p + "/real\n" +
                          "Warning: skipping " + p + "/sub/up: the same folder as " + p + "\n");

  // Without --recursive folders are not entered: only the audio name leads nowhere.
  auto flat = expand({p}, false, p);
  EXPECT_THAT(flat.names, ElementsAre("a.wav"));
  EXPECT_EQ(flat.err, "Warning: skipping " + p + "/gone.wav: No such file or directory\n");
}

TEST(BatchManifest, ResumeTakesOnlyWholeSuccessfulLinesOfTheSameFile) {
  Folder d;
  // The contents differ in length, 3 bytes here and 4 for b.wav, so the sizes in the manifest can
  // be told apart.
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
  // b.wav has two lines, one failed and one cut off in the middle, and neither puts its key in the
  // set; the broken line does not make the read fail either.
  EXPECT_EQ(*keys, (std::set<std::string>{ResumeKey(a), ResumeKey(c)}));

  // The same path with other contents is another input.
  std::ofstream(audio, std::ios::binary) << "abcdef";
  // The keys were read before the overwrite, so only the fresh description differs: the same path,
  // now with six bytes instead of three.
  EXPECT_FALSE(keys->contains(ResumeKey(Describe(audio))));

  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  // Parses the first line by itself, as each record must be a complete JSON object on its own
  // line.
  auto line = nlohmann::json::parse(first);
  EXPECT_EQ(line["input"], a.path);
  EXPECT_EQ(line["size"], 3);
  EXPECT_EQ(line["production"], "UUID1");
  EXPECT_EQ(line["status"], "done");
  EXPECT_EQ(line["production_status"], "Done");
  EXPECT_EQ(line["files"][0]["path"], d.path + "/a.mp3");
  // The record's empty error string is written as null, not as "".
  EXPECT_TRUE(line["error"].is_null());

  // A manifest that does not exist yet counts as one with no finished inputs, not as an error.
  auto none = SucceededInputs(d.path + "/absent.jsonl");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// After a torn last line the next run's first record starts on a line of its own, and the torn
// line is passed over; a path that is not UTF-8 is recorded without loss and still recognised,
// and lines written before the raw path was recorded still read.
TEST(BatchManifest, TornLinesAndRawPathsLoseNoRecord) {
  Folder d;
  Input a = Describe(d.file("a.wav", "abc"));
  // Windows names are UTF-16: every one of them is valid text.
  Input raw = Describe(d.file(kWindows ? "b.wav" : "b\xff\xfe.wav", "abcd"));
  Input c = Describe(d.file("c.wav", "ab"));
  std::string path = d.path + "/m.jsonl";
  const nlohmann::json old = {{"input", a.path},
                              {"size", 3},
                              {"modified", a.modified},
                              {"production", "OLD"},
                              {"status", "done"}};
  std::ofstream(path, std::ios::binary) << old.dump() << "\n"
                                        << R"({"input":"x","size":1,"mod)";
  {
    auto m = Manifest::Open(path);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(m->append(Record{raw, "UUID2", kDone, "Done", {}, ""}));
    ASSERT_TRUE(m->append(Record{c, "UUID3", kFailed, "Error", {}, "x"}));
    ASSERT_TRUE(m->append(Record{c, "UUID4", kInterrupted, "Audio Processing", {}, ""}));
    // A continued wait that timed out: the same production is still worth continuing.
    ASSERT_TRUE(m->append(Record{c, "UUID4", kTimedOut, "Audio Processing", {}, "t"}));
    // Done once is done.
    ASSERT_TRUE(m->append(Record{a, "UUID5", kInterrupted, "Audio Processing", {}, ""}));
  }
  auto state = ReadManifest(path);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->succeeded, (std::set<std::string>{ResumeKey(a), ResumeKey(raw)}));
  // Otherwise the input's last line counts: c is interrupted, with its production to continue.
  EXPECT_EQ(state->interrupted, (std::map<std::string, std::string>{{ResumeKey(c), "UUID4"}}));
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], R"({"input":"x","size":1,"mod)");
  auto rec = nlohmann::json::parse(lines[2]);
  if (!kWindows) {
    EXPECT_TRUE(rec.value("input_hex", "").ends_with("62fffe2e776176")) << rec.dump();
  }
  EXPECT_FALSE(nlohmann::json::parse(lines[3]).contains("input_hex"));
}

// The gate takes its time from the clock it is handed, so the test runs without real waiting and
// can read the exact sleeps back.
TEST(RateGate, APauseHoldsEveryWaiterAndOnlyGrows) {
  test::FakeClock clock;
  client::RateGate gate;
  gate.wait(clock);
  EXPECT_TRUE(clock.sleeps().empty());
  // Both pauses start at the same fake time, so they would end 3 s and 1 s from now; the later end
  // must win, which gives the single sleep of 3 s below.
  gate.pause(clock, std::chrono::seconds(3));
  gate.pause(clock, std::chrono::seconds(1));  // a shorter pause does not cut the longer one
  gate.wait(clock);
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::seconds(3)));
  // That sleep moved the fake clock to the end of the pause, so this call finds nothing left to
  // wait for.
  gate.wait(clock);  // over: no more sleeping
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace quillora::batch
