// The events of one folder as the watch gets them, from inotify here and from
// ReadDirectoryChangesW in the Windows build (the same tests run there under wine64).
#include "batch/folder_events.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/io.hpp"
#include "fs/os.hpp"
#include "support/temp_dir.hpp"

namespace quillora::batch {
namespace {

using namespace std::chrono_literals;
using Kind = FolderEvent::Kind;
namespace stdfs = std::filesystem;

void appendTo(const std::string& path, const std::string& bytes) {
  auto fd = fs::openFile(path, fs::kAppend | fs::kCreate);
  ASSERT_TRUE(fd) << path;
  EXPECT_EQ(write(*fd, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  close(*fd);
}

// Everything the folder reports until one event matches `want` or `limit` passes; a failure
// ends it too and is kept in `failure`.
template <class Want>
std::vector<FolderEvent> eventsUntil(FolderEvents& events, Want want,
                                     std::string* failure = nullptr,
                                     std::chrono::milliseconds limit = 10s) {
  std::vector<FolderEvent> seen;
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    auto got = events.next(100ms);
    if (!got) {
      if (failure != nullptr) *failure = got.error().message();
      break;
    }
    for (const auto& e : *got) {
      seen.push_back(e);
      if (want(e)) return seen;
    }
  }
  return seen;
}

bool names(const FolderEvent& e, const std::string& name) {
  return (e.kind == Kind::kChanged || e.kind == Kind::kComplete) && e.name == name;
}

TEST(FolderEvents, NameWhatIsWrittenAndWhatIsRenamedInWhole) {
  test::TempDir dir;
  auto events = FolderEvents::Open(dir.path());
  ASSERT_TRUE(events) << events.error().message();

  // A writer at work: the name comes, UTF-8 whatever the platform's own form.
  const std::string growing = "épisode 日本.wav";
  appendTo(dir.path() + "/" + growing, "first part");
  auto seen = eventsUntil(*events, [&](const FolderEvent& e) { return names(e, growing); });
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(names(seen.back(), growing)) << seen.back().name;

  // Written under another name, then renamed: whole at once.
  appendTo(dir / "upload.tmp", "all of it");
  stdfs::rename(fs::toPath(dir / "upload.tmp"), fs::toPath(dir / "whole.wav"));
  seen = eventsUntil(*events, [](const FolderEvent& e) { return e.name == "whole.wav"; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().name, "whole.wav");
  EXPECT_EQ(seen.back().kind, Kind::kComplete);

  // Nothing more happens: the wait lasts its time and gives nothing (no stale event again).
  eventsUntil(
      *events, [](const FolderEvent&) { return false; }, nullptr, 500ms);
  auto start = std::chrono::steady_clock::now();
  auto quiet = events->next(300ms);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(FolderEvents, TooManyChangesAtOnceAreReportedLost) {
  test::TempDir dir;
  auto events = FolderEvents::Open(dir.path());
  ASSERT_TRUE(events) << events.error().message();
  // More than the system keeps between two reads: 64 KiB of names on Windows, the kernel's
  // queue here.
#ifdef _WIN32
  const int files = 1000;
#else
  int files = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> files;
  if (files > 100000) GTEST_SKIP() << "the kernel queues " << files << " events";
  ++files;
#endif
  const std::string longName(100, 'x');
  for (int i = 0; i < files; ++i) appendTo(dir / (longName + std::to_string(i) + ".wav"), "");
  auto seen = eventsUntil(*events, [](const FolderEvent& e) { return e.kind == Kind::kLost; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, Kind::kLost);
}

TEST(FolderEvents, TheFolderRemovedEndsThem) {
  test::TempDir parent;
  const std::string dir = parent / "inbox";
  stdfs::create_directory(fs::toPath(dir));
  auto events = FolderEvents::Open(dir);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_TRUE(stdfs::remove(fs::toPath(dir)));
  // Told as the folder's end, or as a failure of its events. Windows may say nothing at all
  // (Wine does not): the watch looks at the folder's name as well.
  std::string failure;
  auto seen = eventsUntil(
      *events, [](const FolderEvent& e) { return e.kind == Kind::kGone; }, &failure, 2s);
  if (!kWindows) {
    EXPECT_TRUE(!failure.empty() || (!seen.empty() && seen.back().kind == Kind::kGone));
  }
}

TEST(FolderEvents, AFolderThatIsNotThereFailsToOpen) {
  test::TempDir parent;
  auto events = FolderEvents::Open(parent / "missing");
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message().rfind("watching " + (parent / "missing") + ": ", 0), 0u)
      << events.error().message();
}

}  // namespace
}  // namespace quillora::batch
