// The storage primitives and the file-system seam beneath them, on every platform (the Windows
// build runs these under Wine).
#include "fs/fs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "support/temp_dir.hpp"

namespace quillora::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A UTF-8 path as the standard library takes it on every platform.
stdfs::path native(const std::string& utf8) {
  // The u8string marks the bytes as UTF-8; from a plain string, Windows would read them in its own
  // code page.
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

void put(const std::string& path, const std::string& bytes) {
  // Binary mode keeps Windows from turning "\n" into two bytes, which would upset the sizes and
  // contents compared later.
  std::ofstream(native(path), std::ios::binary) << bytes;
}

std::string slurp(const std::string& path) {
  // A file that cannot be opened reads as empty text, so a comparison with non-empty text also
  // shows that the file is there.
  std::ifstream in(native(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

stdfs::perms permissionsOf(const std::string& path) {
  // The mask leaves the nine read, write and execute bits, so that the result can be compared with
  // kOwnerOnly as a whole.
  return stdfs::status(native(path)).permissions() & stdfs::perms::all;
}

constexpr stdfs::perms kOwnerOnly = stdfs::perms::owner_read | stdfs::perms::owner_write;

class Storage : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return dir / name; }
  // Lists everything in the folder, dot files included, so a leftover temporary, record or lock
  // shows up. Sorted, because the order of directory iteration is unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir.path())) {
      auto name = e.path().filename().u8string();
      out.emplace_back(name.begin(), name.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir dir{"quillora-fs-"};
};

TEST_F(Storage, RenamesReplaceOrRefuseATakenName) {
  put(at("a"), "new");
  put(at("b"), "old");
  // The renames return an errno value, 0 for success. The next two checks make sure that a refusal
  // has touched neither file.
  EXPECT_EQ(renameNoReplace(at("a"), at("b")), EEXIST);
  EXPECT_EQ(slurp(at("a")), "new");
  EXPECT_EQ(slurp(at("b")), "old");
  ASSERT_EQ(renameNoReplace(at("a"), at("c")), 0);
  ASSERT_EQ(renameReplacing(at("c"), at("b")), 0);
  EXPECT_EQ(slurp(at("b")), "new");
  EXPECT_THAT(names(), ElementsAre("b"));
}

// The name is not ASCII, so that the path reaches the system in its own encoding.
TEST_F(Storage, AnAtomicFileReplacesItsTargetWholeOrNotAtAll) {
  const std::string target = at("\xc3\xa9t\xc3\xa9.json");  // "été.json"
  put(target, "old");
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write("half of the new"));
    // What is written goes to a temporary beside the target, so a reader still sees the old
    // content here. The object then ends without being committed, which must leave the target
    // alone.
    EXPECT_EQ(slurp(target), "old");
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names().size(), 1u);  // the temporary went with its object

  ASSERT_TRUE(WriteAtomically(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names().size(), 1u);
  if (!kWindows) {
    // The old file was made by a plain stream with the default permissions; the new one takes its
    // place with its own instead of inheriting them.
    EXPECT_EQ(permissionsOf(target), kOwnerOnly);
  }

  auto nowhere = WriteAtomically(at("missing/x.json"), "x");
  ASSERT_FALSE(nowhere);
  // The error names the temporary, whose ending after ".tmp-" varies, so only the beginning is
  // compared.
  EXPECT_THAT(nowhere.error().message(), StartsWith("open " + at("missing/x.json") + ".tmp-"));
  EXPECT_EQ(Code(nowhere.error()), ENOENT);
}

// Each link holds what the map gives; a relative one is read beside the link.
TEST(FinalTarget, FollowsTheChainFromEachLinksFolder) {
  const std::string s(1, kPathSeparator);
  const std::string root = kWindows ? "C:\\cfg" : "/cfg";
  auto p = [&](const std::string& rel) { return root + s + rel; };
  // A map stands in for the file system, so that chains, loops and Windows paths can be tested
  // without making real links.
  std::map<std::string, std::string> links = {
      {p("a.json"), ".." + s + "real" + s + "a.json"},
      {p("b.json"), p("real" + s + "b.json")},
      {p("c.json"), "c2.json"},
      {p("c2.json"), p("real" + s + "c3.json")},
      {p("real" + s + "c3.json"), "c4.json"},
      {p("loop1"), "loop2"},
      {p("loop2"), "loop1"},
      {"bare.json", "target.json"},
  };
  struct Case {
    std::string start, want;
  };
  // The results are joined but not normalised: "a.json" gives "/cfg/../real/a.json". The chain
  // from "c.json" goes over "c2.json" to "real/c3.json", whose target "c4.json" is then looked up
  // in "real", not in the folder where the chain began.
  std::vector<Case> cases = {
      {p("plain.json"), p("plain.json")},
      {p("a.json"), p(".." + s + "real" + s + "a.json")},
      {p("b.json"), p("real" + s + "b.json")},
      {p("c.json"), p("real" + s + "c4.json")},
      {"bare.json", "target.json"},
  };
  // On Windows '/' separates folders as well and is kept in the result, and a target with a drive
  // or a leading backslash replaces the link's folder instead of being joined to it.
  if (kWindows) {
    links["C:/cfg/slash.json"] = "beside.json";
    links[p("drive.json")] = "D:\\d.json";
    links[p("rooted.json")] = "\\top\\e.json";
    cases.insert(cases.end(), {{"C:/cfg/slash.json", "C:/cfg/beside.json"},
                               {p("drive.json"), "D:\\d.json"},
                               {p("rooted.json"), "\\top\\e.json"}});
  }
  LinkReader read = [&](const std::string& path) -> SysResult<std::optional<std::string>> {
    if (path == p("denied")) return std::unexpected(EACCES);
    auto it = links.find(path);
    // No value means that the path is not a link, which is where the chain ends; an error stops it
    // instead.
    if (it == links.end()) return std::nullopt;
    return it->second;
  };
  for (const Case& c : cases) {
    auto got = FinalTarget(c.start, read);
    ASSERT_TRUE(got) << c.start << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.start;
  }
  auto loop = FinalTarget(p("loop1"), read);
  ASSERT_FALSE(loop);
  // A loop is reported under the path the search started from, with the system's own text for
  // ELOOP.
  EXPECT_EQ(loop.error().message(), p("loop1") + ": " + std::strerror(ELOOP));
  auto denied = FinalTarget(p("denied"), read);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "readlink " + p("denied") + ": " + std::strerror(EACCES));
}

// What the watch tells files apart by: the same file keeps its device and index through a
// rename, a write changes its size and time, and the time is the clock's.
TEST_F(Storage, FileInfoTellsWhichFileANameHolds) {
  put(at("a"), "abc");
  put(at("b"), "abc");
  auto a = fileInfo(at("a"), false);
  auto b = fileInfo(at("b"), false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, FileInfo::Type::kFile);
  EXPECT_EQ(a->size, 3u);
  // Both files have the same content and size, so the index is what tells them apart.
  EXPECT_NE(a->index, b->index);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A wrong unit or epoch would be off by far more than a minute, while a coarse file-system clock
  // stays well within it.
  EXPECT_LT(std::chrono::abs(now - std::chrono::nanoseconds(a->modifiedNs)),
            std::chrono::minutes(1));

  ASSERT_EQ(renameReplacing(at("a"), at("c")), 0);
  // The whole record is compared, so the rename must leave the modification time unchanged too.
  EXPECT_EQ(fileInfo(at("c"), true), *a);
  // File times move in steps; without the pause the append could fall into the same step and the
  // time would not grow.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(native(at("c")), std::ios::binary | std::ios::app) << "d";
  auto grown = fileInfo(at("c"), false);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->index, a->index);
  EXPECT_EQ(grown->size, 4u);
  EXPECT_GT(grown->modifiedNs, a->modifiedNs);

  EXPECT_EQ(fileInfo(dir.path(), true)->type, FileInfo::Type::kFolder);
  EXPECT_EQ(fileInfo(at("a"), true).error(), ENOENT);
  // The second argument says whether to follow a link: false describes the link itself, true the
  // file it leads to.
  if (test::MakeSymlink(at("c"), at("link"))) {
    EXPECT_EQ(fileInfo(at("link"), false)->type, FileInfo::Type::kLink);
    EXPECT_EQ(fileInfo(at("link"), true), grown);
  }
}

// A link where one of our files goes is never written through, locked, claimed nor removed.
TEST_F(Storage, LinksAreNeitherWrittenThroughNorTakenUp) {
  put(at("elsewhere"), "theirs");
  // One link leads to an existing file, which could be overwritten, the other to a missing name,
  // which could be created. Both must stay untouched.
  if (!test::MakeSymlink(at("elsewhere"), at("part")) ||
      !test::MakeSymlink(at("nowhere"), at("lock")))
    GTEST_SKIP() << "this system makes no symbolic links";

  auto opened = openFile(at("part"), kWrite | kCreate | kNoFollow);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ELOOP);
  EXPECT_FALSE(PartFile::Claim(at("part"), at("part.json")));
  auto lock = LockFile::Acquire(at("lock"));
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error().message(), StartsWith("open " + at("lock") + ": "));
  // With a limit one hour ahead every file counts as old, so age cannot be what spares the link.
  PartFile::RemoveStale(at("part"), std::time(nullptr) + 3600);
  EXPECT_EQ(slurp(at("elsewhere")), "theirs");
  EXPECT_THAT(names(), ElementsAre("elsewhere", "lock", "part"));  // "nowhere" was not made

  EXPECT_EQ(readLink(at("part")).value(), std::optional<std::string>(at("elsewhere")));
  EXPECT_EQ(readLink(at("elsewhere")).value(), std::nullopt);
  EXPECT_EQ(FinalTarget(at("lock")), at("nowhere"));
  auto fd = openFile(at("elsewhere"), kRead);
  ASSERT_TRUE(fd);
  EXPECT_EQ(isFileAt(*fd, at("elsewhere")), true);
  // The link leads to the very file that is open, yet the answer is no, because the name itself
  // holds a link.
  EXPECT_EQ(isFileAt(*fd, at("part")), false);
  ::close(*fd);
}

TEST_F(Storage, APartIsHeldByOneRunAndKeptOrMovedWhole) {
  const std::string part = at(".ep.mp3.quillora-part"), record = part + ".json";
  const std::string dest = at("ep.mp3");
  auto first = PartFile::Claim(part, record);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->shared());
  EXPECT_FALSE(PartFile::Claim(part, record));  // held
  ASSERT_EQ(first->write("0123", 4), 0);
  ASSERT_TRUE(first->writeRecord(R"({"v":1})"));
  if (!kWindows) {
    EXPECT_EQ(permissionsOf(part), kOwnerOnly);
  }
  // Lets go of the part but leaves it and its record on disk, so the next claim succeeds although
  // `first` is still in scope.
  first->keep();

  auto again = PartFile::Claim(part, record);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(again->readRecord(), R"({"v":1})");
  ASSERT_EQ(again->write("45", 2), 0);  // continued at the end
  ASSERT_EQ(again->close(), 0);
  put(dest, "old");
  // A refused move leaves the part in place, so the same object can be moved again, this time
  // replacing the target. The result is "0123" from the first run and "45" from the second.
  EXPECT_EQ(again->moveTo(dest, false), EEXIST);
  EXPECT_EQ(slurp(dest), "old");
  ASSERT_EQ(again->moveTo(dest, true), 0);
  EXPECT_EQ(slurp(dest), "012345");
  EXPECT_THAT(names(), ElementsAre("ep.mp3"));  // the record went with the part
}

TEST_F(Storage, PartsGoWithTheirRecordsUnlessARunHoldsThem) {
  const std::string held = at(".a.quillora-part"), left = at(".b.quillora-part");
  auto part = PartFile::Claim(held, held + ".json");
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->writeRecord("{}"));
  put(left, "old bytes");
  PartFile::RemoveStale(left, std::time(nullptr) - 3600);  // changed since
  EXPECT_EQ(slurp(left), "old bytes");
  // The limit now lies ahead of both parts' times, so only the lock keeps `held` and its record
  // from being removed.
  const std::time_t future = std::time(nullptr) + 3600;
  PartFile::RemoveStale(held, future);
  PartFile::RemoveStale(left, future);
  EXPECT_THAT(names(), ElementsAre(".a.quillora-part", ".a.quillora-part.json"));

  auto other = PartFile::Private(dir.path());
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(other->shared());
  // A private part has no shared name under which a later run could find it, so it refuses a
  // record.
  EXPECT_FALSE(other->writeRecord("{}"));
  const std::string name = stdfs::path(other->path()).filename().string();
  EXPECT_TRUE(name.starts_with(".quillora-") && name.ends_with(".part")) << name;
  // Removed while still open and locked.
  part->remove();
  other->remove();
  EXPECT_THAT(names(), IsEmpty());
}

TEST_F(Storage, APrivateFileIsNewOwnerOnlyAndGoesWithItsOwner) {
  std::string path;
  {
    auto file = PrivateFile::Create(dir.path(), "quillora-stdin-", ".wav");
    ASSERT_TRUE(file) << file.error().message();
    path = file->path();
    const std::string name = stdfs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("quillora-stdin-") && name.ends_with(".wav")) << name;
    // The prefix has 15 characters and the suffix 4, so size - 19 is the length of the middle,
    // which may hold digits only.
    EXPECT_EQ(name.substr(15, name.size() - 19).find_first_not_of("0123456789"), std::string::npos)
        << name;
    ASSERT_EQ(WriteAll(file->fd(), "x", 1), 0);
    if (!kWindows) {
      EXPECT_EQ(permissionsOf(path), kOwnerOnly);
    }
    // Ownership passes to `owned`, which lasts until the end of the block: the file must still be
    // there on the next line and gone after the block.
    interrupt::OwnedFile owned = std::move(*file).release();
    EXPECT_EQ(slurp(path), "x");
  }
  EXPECT_THAT(names(), IsEmpty());
  auto nowhere = PrivateFile::Create(at("missing"), "p-", "");
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), StartsWith("open " + at("missing")));
}

TEST_F(Storage, ALockFileKeepsTheNextHolderWaitingUntilItEnds) {
  const std::string path = at("config.json.lock");
  std::optional<LockFile> first;
  // The optional makes it possible to end the lock at a chosen moment with reset().
  first.emplace(*LockFile::Acquire(path));
  std::atomic<bool> released{false};
  bool waited = false;
  std::thread next([&] {
    auto second = LockFile::Acquire(path);
    // If Acquire returned while the first lock was still held, `released` would normally be false
    // here and the test would fail.
    waited = second.has_value() && released.load();
  });
  // Gives the thread time to reach Acquire. If it starts later than that, the test passes without
  // having seen a wait, but it does not fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Has to come before reset(): the other way round, the thread could get the lock and still read
  // false.
  released = true;
  first.reset();
  next.join();
  // Read only after join(), which is why a plain bool is enough.
  EXPECT_TRUE(waited);
  if (!kWindows) {
    EXPECT_EQ(permissionsOf(path), kOwnerOnly);
  }
}

TEST_F(Storage, AppendsOfTwoWritersLandWholeAtTheEnd) {
  auto a = AppendFile::Open(at("log"));
  auto b = AppendFile::Open(at("log"));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(a->append("one\n"));
  ASSERT_TRUE(b->append("two\n"));
  // The first writer's own position is still 4, where "two" now begins. Writing there would
  // overwrite the second writer's line, so each append has to find the current end.
  ASSERT_TRUE(a->append("three\n"));
  EXPECT_EQ(slurp(at("log")), "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace quillora::fs
