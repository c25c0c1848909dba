// The pure parts of sync: digests, the state file, the hash cache, the planner and WAV durations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "sync/digest.hpp"
#include "sync/plan.hpp"
#include "sync/state.hpp"

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kH1(64, 'a'), kH2(64, 'b'), kH3(64, 'c');

TEST(SyncDigest, KnownValuesAndFiles) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  test::TempDir dir;
  // Small files are read at once, larger ones block by block on a reading thread: both ways
  // and the edges between them give the digest of all the bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{4 << 20} - 1,
                           std::size_t{4 << 20}, std::size_t{9 << 20} + 5}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'q');
    // One byte in the middle differs from the rest, so that a digest over the wrong bytes is less
    // likely to pass. An empty file has no middle to change.
    if (size > 0) bytes[size / 2] = 'x';
    std::ofstream(dir.path() + "/f", std::ios::binary | std::ios::trunc) << bytes;
    // Starts at 1 so that the empty file proves the size is really written, not just left at zero.
    std::uint64_t n = 1;
    auto h = HashFile(dir.path() + "/f", &n);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, Sha256Hex(bytes));
    EXPECT_EQ(n, size);
  }
  auto missing = HashFile(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("reading " + dir.path() + "/none: No such"));
}

// Builds a record with a fixed size of 10. The production is named after the first letter of the
// hash, so kH1 gives "u-a", the name the planner's reasons quote.
Entry entry(const std::string& hash, const std::string& status, std::set<std::string> paths,
            std::string settings = "S", std::vector<Output> outputs = {}) {
  return Entry{hash,
               10,
               std::move(paths),
               std::move(settings),
               "u-" + hash.substr(0, 1),
               status,
               std::move(outputs)};
}

TEST(SyncState, LinesRoundTripLaterOnesWinAndTornOnesArePassedOver) {
  test::TempDir dir;
  const std::string path = dir.path() + "/sync.jsonl";
  {
    // The block closes the log at its end, before the test appends raw text to the same file.
    auto log = Log::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    // The same hash and settings come again below with another status. The later status must win,
    // while the paths of both lines are kept.
    ASSERT_TRUE(log->append(ToJSON(entry(kH1, kProcessing, {"a.wav"}))));
    // A path that is not UTF-8 survives byte for byte.
    ASSERT_TRUE(
        log->append(ToJSON(entry(kH1, kDone, {"b\xff.wav"}, "S",
                                 {{"a.mp3", 3, kH3, "mp3", "a\xff.mp3"}, {"sub/a.txt", 1, kH2}}))));
    // This hash is logged under settings T and then U. Entries are told apart by hash and settings
    // together, so neither line replaces the other.
    ASSERT_TRUE(log->append(ToJSON(entry(kH2, kFailed, {"c.wav"}, "T"))));
    ASSERT_TRUE(log->append(DownloadDirJSON("../out")));
    ASSERT_TRUE(log->append(ToJSON(entry(kH2, kGone, {"c.wav"}, "U"))));
    ASSERT_TRUE(log->append(DownloadDirJSON("/srv/\xff")));  // the last one counts
  }
  // A crash tore the next line; a later run's line still stands on its own.
  std::ofstream(path, std::ios::app) << R"({"sha256":")" << kH3 << R"(","size":1,"pa)";
  {
    // The torn text has no line feed at its end. The next entry must therefore start on a new
    // line, or it would run into the torn one and be lost with it.
    auto log = Log::Open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(ToJSON(entry(kH3, kDone, {"d.wav"}))));
  }
  // One line is not JSON at all; the other is, but its digest is too short. Neither may stop the
  // rest from being read.
  std::ofstream(path, std::ios::app) << "not json\n{\"sha256\":\"short\"}\n";

  auto s = ReadState(path);
  ASSERT_TRUE(s) << s.error().message();
  const Entry* a = s->find(kH1, "S");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, kDone);
  EXPECT_THAT(a->paths, ElementsAre("a.wav", "b\xff.wav"));  // the paths seen add up
  EXPECT_EQ(a->outputs,
            (std::vector<Output>{{"a.mp3", 3, kH3, "mp3", "a\xff.mp3"}, {"sub/a.txt", 1, kH2}}));
  // The content is known, but never with these settings, so there is no entry.
  EXPECT_EQ(s->find(kH1, "T"), nullptr);
  ASSERT_NE(s->find(kH2, "T"), nullptr);
  EXPECT_EQ(s->find(kH2, "T")->status, kFailed);
  ASSERT_NE(s->find(kH2, "U"), nullptr);
  EXPECT_EQ(s->find(kH2, "U")->status, kGone);
  EXPECT_EQ(s->downloadDir, "/srv/\xff");
  ASSERT_NE(s->find(kH3, "S"), nullptr);
  EXPECT_EQ(s->find(kH3, "S")->paths, std::set<std::string>{"d.wav"});

#ifndef _WIN32  // an access list keeps it to its owner there, not mode bits
  struct ::stat st {};
  // Masks out the file type and compares the permission bits alone: reading and writing for the
  // owner, nothing for others.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // A file that is not there yet gives an empty state, not an error, so a first run needs no
  // special case.
  auto none = ReadState(dir.path() + "/missing.jsonl");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->byHash.empty());
#ifndef _WIN32
  // A device in its place is not read until memory runs out.
  auto device = ReadState("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "reading /dev/zero: not a file");
#endif
}

TEST(SyncState, FingerprintIgnoresInputsOnly) {
  nlohmann::json body = {{"input_file", "a.wav"},
                         {"metadata", {{"title", "{stem}"}}},
                         {"algorithms", {{"denoise", true}, {"leveler", true}}}};
  nlohmann::json other = body;
  other["input_file"] = "b.wav";
  // Has the same settings in another order and no input file at all, so neither the order of the
  // keys nor the missing entry may change the fingerprint.
  nlohmann::json reordered = {{"algorithms", {{"leveler", true}, {"denoise", true}}},
                              {"metadata", {{"title", "{stem}"}}}};
  nlohmann::json changed = body;
  changed["algorithms"]["denoise"] = false;
  EXPECT_EQ(SettingsFingerprint(body), SettingsFingerprint(other));
  EXPECT_EQ(SettingsFingerprint(body), SettingsFingerprint(reordered));
  EXPECT_NE(SettingsFingerprint(body), SettingsFingerprint(changed));
  EXPECT_EQ(SettingsFingerprint(body).size(), 64u);
}

TEST(SyncHashCache, KeyedByIdentitySizeAndTime) {
  test::TempDir dir;
  const std::string file = dir.path() + "/a.wav", cachePath = dir.path() + "/hashes.jsonl";
  std::ofstream(file) << "one";
  auto k = KeyOf(file);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size, 3u);
  {
    auto log = Log::Open(cachePath);
    ASSERT_TRUE(log);
    HashCache c;
    // The cache takes a plain pointer to the log, which stays owned by this block. With a null
    // pointer an entry is kept in memory only, as the compaction test does.
    ASSERT_TRUE(c.put(*k, kH1, &*log));
    ASSERT_TRUE(c.put(*k, kH1, &*log));  // known: not written twice
  }
  std::ifstream in(cachePath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // One line feed means one entry: the second put found the same key and hash and added nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // A new cache, so what it finds can only have come from the file.
  HashCache c;
  c.load(cachePath);
  EXPECT_EQ(c.find(*k), kH1);
  // Each part of the key counts: a touched, rewritten or other file is read again.
  for (auto change : {+[](FileKey& x) { x.mtimeNs += 1; }, +[](FileKey& x) { x.size += 1; },
                      +[](FileKey& x) { x.inode += 1; }, +[](FileKey& x) { x.device += 1; }}) {
    // Each change starts from a fresh copy, so exactly one part of the key differs at a time.
    FileKey other = *k;
    change(other);
    EXPECT_EQ(c.find(other), std::nullopt);
  }
  EXPECT_FALSE(KeyOf(dir.path() + "/none"));
}

// The size matches the one entry() records. The duration is left unset, so the totals count such a
// file as unknown unless a test fills it in.
File file(const std::string& path, const std::string& hash, std::uint64_t size = 10) {
  File f;
  f.path = path;
  f.hash = hash;
  f.size = size;
  return f;
}

// The state holds the entries recorded before the run. The reason is compared word for word, since
// it is the text given for each decision.
struct PlanCase {
  const char* name;
  std::vector<Entry> state;
  PlanOptions opts;
  Action want;
  const char* reason;
};

// Counts line feeds, so a last line without one would not be counted.
std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Nightly runs over touched files add lines that no longer count; once they are most of the
// file it is written anew, down to what still counts.
TEST(SyncCompaction, StateAndCacheComeDownToWhatCounts) {
  test::TempDir dir;
  const std::string state = dir.path() + "/sync.jsonl", hashes = dir.path() + "/hashes.jsonl";
  {
    auto log = Log::Open(state);
    ASSERT_TRUE(log);
    // Each round adds three lines, and only parts of the last round still count. 100 rounds and
    // the one entry after them make the 301 lines expected below. The last round, 99, is odd, so
    // the folder that remains is ../out.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(log->append(DownloadDirJSON(i % 2 ? "../out" : "out")));
      ASSERT_TRUE(log->append(ToJSON(entry(kH1, kProcessing, {"a.wav"}))));
      ASSERT_TRUE(log->append(ToJSON(entry(kH1, kDone, {"a" + std::to_string(i) + ".wav"}))));
    }
    ASSERT_TRUE(log->append(ToJSON(entry(kH2, kFailed, {"b.wav"}))));
  }
  auto before = ReadState(state);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->lines, 301u);
  ASSERT_TRUE(CompactState(state));
  // What counts fits in three lines: the download folder and one entry for each of the two hashes.
  EXPECT_EQ(lineCount(state), 3u);
  auto after = ReadState(state);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->byHash, before->byHash);  // the paths seen, all 100, included
  EXPECT_EQ(after->downloadDir, "../out");
  ASSERT_TRUE(CompactState(state));  // nothing to gain: left as it is
  EXPECT_EQ(lineCount(state), 3u);

  {
    auto log = Log::Open(hashes);
    ASSERT_TRUE(log);
    HashCache c;
    // The same file seen at 100 different modification times, as if it were touched before every
    // run. Each time makes a new key and so a new line.
    for (std::int64_t t = 0; t < 100; ++t) ASSERT_TRUE(c.put({1, 7, 3, t}, kH1, &*log));
    ASSERT_TRUE(c.put({2, 7, 3, 0}, kH2, &*log));  // another machine's disk
  }
  HashCache c;
  c.load(hashes);
  ASSERT_EQ(c.find({1, 7, 3, 99}), kH1);  // the file as it is now
  // Without a log this entry exists in memory alone. It can reach the file only through compact,
  // which the lookup further down confirms.
  ASSERT_TRUE(c.put({1, 8, 3, 0}, kH3, nullptr));
  ASSERT_TRUE(c.compact(hashes));
  HashCache again;
  again.load(hashes);
  // Of 102 entries in memory three remain: the file as just looked up, the one just put, and the
  // one from the other device.
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again.find({1, 7, 3, 99}), kH1);
  EXPECT_EQ(again.find({1, 8, 3, 0}), kH3);
  // This entry was not looked up in this run, but it is on another device, so compaction keeps it.
  EXPECT_EQ(again.find({2, 7, 3, 0}), kH2);
  // An older time of a file whose current entry is known no longer counts.
  EXPECT_EQ(again.find({1, 7, 3, 98}), std::nullopt);
}

TEST(SyncPlan, DecisionsPerFile) {
  const Output out{"a.mp3", 5, kH3};
  // The three sets of options share the same settings and differ in one flag, so a different
  // decision on the same state comes from that flag.
  PlanOptions plain{.settings = "S"};
  PlanOptions retry{.settings = "S", .retryFailed = true};
  PlanOptions reprocess{.settings = "S", .reprocessChanged = true};
  // Content and settings decide, not the name: a file known under an old path is not sent again. A
  // finished entry with two outputs, one of them lost, gives "1 of 2" and a new download. Once the
  // production is gone from the service there is nothing to download, so the file has to be sent
  // again.
  const PlanCase cases[] = {
      {"new content", {}, plain, Action::Process, "new recording"},
      {"same content and settings",
       {entry(kH1, kDone, {"a.wav"}, "S", {out})},
       plain,
       Action::Nothing,
       "processed (u-a)"},
      {"renamed",
       {entry(kH1, kDone, {"old.wav"}, "S", {out})},
       plain,
       Action::Nothing,
       "processed as old.wav (u-a)"},
      {"still processing",
       {entry(kH1, kProcessing, {"a.wav"})},
       plain,
       Action::Wait,
       "production u-a is still processing"},
      {"result gone",
       {entry(kH1, kDone, {"a.wav"}, "S", {out, {"gone.txt", 1, kH2}})},
       plain,
       Action::Download,
       "1 of 2 results missing or changed (production u-a)"},
      {"failed",
       {entry(kH1, kFailed, {"a.wav"})},
       plain,
       Action::Skip,
       "production u-a failed; --retry-failed sends it again"},
      {"failed, retried",
       {entry(kH1, kFailed, {"a.wav"})},
       retry,
       Action::Process,
       "production u-a failed; sending it again"},
      {"other settings",
       {entry(kH1, kDone, {"a.wav"}, "T")},
       plain,
       Action::Skip,
       "processed with other settings (u-a); --reprocess-changed processes it again"},
      {"other settings, reprocessed",
       {entry(kH1, kDone, {"a.wav"}, "T")},
       reprocess,
       Action::Process,
       "processed with other settings (u-a); processing it again"},
      {"deleted on the service while processing",
       {entry(kH1, kGone, {"a.wav"})},
       plain,
       Action::Skip,
       "production u-a is no longer on the service; --retry-failed sends it again"},
      {"deleted on the service, results here",
       {entry(kH1, kGone, {"a.wav"}, "S", {out})},
       plain,
       Action::Nothing,
       "processed (u-a)"},
      {"deleted on the service, a result lost, retried",
       {entry(kH1, kGone, {"a.wav"}, "S", {out, {"gone.txt", 1, kH2}})},
       retry,
       Action::Process,
       "results missing or changed, and production u-a is no longer on the service; sending it "
       "again"},
      {"other settings beside these",
       {entry(kH1, kDone, {"a.wav"}, "T"), entry(kH1, kDone, {"a.wav"}, "S")},
       plain,
       Action::Nothing,
       "processed (u-a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty state and applies its entries in order, so nothing carries
    // over from the case before.
    State s;
    for (const auto& e : c.state) s.apply(e);
    // The file is the same in every case; only the recorded state and the options vary. The
    // callback stands in for a look at the disk and reports one known name as missing.
    auto plan = MakePlan({file("a.wav", kH1)}, s, c.opts, [](const Output& o) {
      return o.name == "gone.txt" ? OutputState::Missing : OutputState::Same;
    });
    // An assertion, since the lines below read the first element.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].action, c.want);
    EXPECT_EQ(plan[0].reason, c.reason);
  }
}

TEST(SyncPlan, CopiesOnceUnreadableSkippedAndMaxNew) {
  // A file that could not be read has an empty hash and an error, and the planner passes the error
  // on as its reason.
  File bad = file("bad.wav", "");
  bad.error = "reading bad.wav: Permission denied";
  // The order matters. The copy comes after a.wav, so it is the one passed over, and a.wav and
  // b.wav use up the limit of two before c.wav is reached.
  std::vector<File> files = {file("a.wav", kH1, 100), file("copy.wav", kH1), bad,
                             file("b.wav", kH2, 20), file("c.wav", kH3, 30)};
  files[0].seconds = 2.5;
  auto plan = MakePlan(files, State{}, PlanOptions{.settings = "S", .maxNew = 2},
                       [](const Output&) { return OutputState::Same; });
  std::vector<std::pair<Action, std::string>> got;
  for (const auto& d : plan) got.emplace_back(d.action, d.reason);
  EXPECT_THAT(got,
              ElementsAre(std::pair(Action::Process, "new recording"),
                          std::pair(Action::Nothing, "same content as a.wav"),
                          std::pair(Action::Skip, "reading bad.wav: Permission denied"),
                          std::pair(Action::Process, "new recording"),
                          std::pair(Action::Skip, "over --max-new 2: not processed this time")));
  // The sums cover only what will be processed: 100 and 20 bytes give 120. One of those two files
  // has no duration and is counted as unknown. The copy is neither processed nor skipped, so two
  // skips remain.
  Totals t = Sum(plan);
  EXPECT_EQ(t.process, 2);
  EXPECT_EQ(t.bytes, 120u);
  EXPECT_DOUBLE_EQ(t.seconds, 2.5);
  EXPECT_EQ(t.unknownDuration, 1);
  EXPECT_EQ(t.skip, 2);
  auto j = ToJSON(plan);
  EXPECT_EQ(j["totals"]["productions"], 2);
  EXPECT_EQ(j["files"][0]["action"], "process");
  EXPECT_EQ(j["files"][0]["seconds"], 2.5);
  // The file that could not be read has no digest, and the report says null instead of giving an
  // empty string.
  EXPECT_TRUE(j["files"][2]["sha256"].is_null());
}

// Writes the lowest byte first, as WAV headers need: le(16) gives 10 00 00 00 and le(1, 2) gives
// 01 00. With 32-bit values n must not exceed 4, since a wider shift is undefined.
std::string le(std::uint32_t v, int n = 4) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Builds the header alone, without samples. It takes 12 bytes for the RIFF part, 24 for the format
// and 8 for the start of the data, 44 in all, plus whatever extra adds between them.
std::string wav(std::uint32_t byteRate, std::uint32_t dataLen, const std::string& extra = "") {
  std::string fmt =
      "fmt " + le(16) + le(1, 2) + le(2, 2) + le(48000) + le(byteRate) + le(4, 2) + le(16, 2);
  return "RIFF" + le(0) + "WAVE" + fmt + extra + "data" + le(dataLen);
}

TEST(SyncWav, DurationFromTheHeader) {
  // The size is that of the whole file and is given apart from the head, so no case needs real
  // audio data.
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t size;
    std::optional<double> want;
  } cases[] = {
      {"plain", wav(192000, 384000), 44 + 384000, 2.0},
      // An odd chunk is padded; the data follows it.
      {"list chunk first", wav(192000, 192000, "LIST" + le(3) + "abc" + std::string(1, '\0')),
       56 + 192000, 1.0},
      {"streamed header", wav(192000, 0xFFFFFFFFu), 44 + 96000, 0.5},
      {"cut short", wav(192000, 384000), 44 + 192000, 1.0},
      {"no format", "RIFF" + le(0) + "WAVE" + "data" + le(8), 100, std::nullopt},
      {"not wav", "ID3\x03whatever-mp3-data", 100, std::nullopt},
      {"zero rate", wav(0, 100), 144, std::nullopt},
  };
  // The duration is the data length divided by the byte rate: 384000 / 192000 gives 2.0. When the
  // header claims more than the file holds, the bytes really there count, so 96000 after the
  // header give 0.5. The LIST chunk takes 8 bytes, 3 of text and 1 of padding, which moves the
  // data from 44 to 56.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotients expected here are exact in binary, so comparing doubles for equality is sound.
    EXPECT_EQ(WavSeconds(c.head, c.size), c.want);
  }
}

}  // namespace
}  // namespace quillora::sync
