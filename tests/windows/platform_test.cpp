// The POSIX calls of the Windows build (platform/windows/posix.h) and the Windows side of the
// path helpers, run under wine64. The file-system seam has its tests in tests/unit/fs_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/io.hpp"
#include "client/client.hpp"
#include "client/http.hpp"
#include "engine/engine.hpp"
#include "fs/fs.hpp"
#include "progress/progress.hpp"
#include "support/temp_dir.hpp"

namespace quillora {
namespace {

namespace stdfs = std::filesystem;

TEST(WindowsFiles, AreBytesWithoutLineEndTranslation) {
  test::TempDir dir;
  const std::string bin = dir / "bin";
  int fd = open(bin.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd,
                  "a\nb\x1a"
                  "c",
                  5),
            5);
  close(fd);
  EXPECT_EQ(stdfs::file_size(bin), 5u);
  fd = open(bin.c_str(), O_RDONLY);
  char buf[8];
  EXPECT_EQ(read(fd, buf, sizeof buf), 5);
  close(fd);
}

TEST(WindowsPaths, BackslashesSeparateComponents) {
  EXPECT_EQ(client::baseName("C:\\Users\\ann\\episode.wav"), "episode.wav");
  EXPECT_EQ(client::baseName("C:\\Users\\ann/episode.wav"), "episode.wav");
  EXPECT_EQ(client::PartPath("C:\\out\\episode.mp3"), "C:\\out\\.episode.mp3.quillora-part");
}

// Windows deletes no file while it is open without shared deletion; a failed download's part
// and its record must not stay behind either way, non-ASCII names included.
TEST(WindowsParts, AFailedDownloadLeavesNoPartNorRecord) {
  test::TempDir dir;
  for (const char* name : {".episode.mp3.quillora-part", ".épisode 日本.mp3.quillora-part"}) {
    const std::string part = dir / name;
    auto claimed = fs::PartFile::Claim(part, part + ".json");
    ASSERT_TRUE(claimed) << name;
    ASSERT_EQ(claimed->write("abc", 3), 0);
    ASSERT_TRUE(claimed->writeRecord(R"({"address":"x"})"));
    claimed->remove();
    EXPECT_FALSE(stdfs::exists(fs::toPath(part))) << name;
    EXPECT_FALSE(stdfs::exists(fs::toPath(part + ".json"))) << name;
  }
  EXPECT_TRUE(stdfs::is_empty(fs::toPath(dir.path())));
}

TEST(WindowsPaths, TextAndPathsConvertAsUtf8) {
  const std::string name = "Dossier é 日本\\épisode 😀.wav";
  EXPECT_EQ(fs::toPath(name).native(), L"Dossier é 日本\\épisode 😀.wav");
  EXPECT_EQ(fs::pathText(fs::toPath(name)), name);
  EXPECT_EQ(fs::pathText(fs::toPath(name).filename()), "épisode 😀.wav");
}

TEST(WindowsNames, ServiceNamesAreCleanedByWindowsRulesHere) {
  EXPECT_EQ(engine::SafeFileName("CON.mp3"), "_CON.mp3");
  EXPECT_EQ(engine::SafeFileName("what?.mp3"), "what_.mp3");
}

TEST(WindowsFolders, HomeIsTheProfileAndTemporaryFilesGoToItsFolder) {
  const char* profile = std::getenv("USERPROFILE");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(homeDir(), std::optional<std::string>(profile));
  EXPECT_TRUE(stdfs::is_directory(tempDir()));
}

TEST(WindowsSpinner, AnAnimationOutsideWindowsTerminalTurnsColourOff) {
  struct Case {
    const char* wtSession;
    bool terminals, animate, want;
  };
  for (const Case& c : {Case{"", true, true, true}, Case{"1", true, true, false},
                        Case{"", true, false, false}, Case{"", false, true, false}}) {
    SCOPED_TRACE(fmt::format("WT_SESSION={:?} terminals={} animate={}", c.wtSession, c.terminals,
                             c.animate));
    _putenv_s("WT_SESSION", c.wtSession);
    std::ostringstream out, err;
    IO io{&out, &err, nullptr, c.terminals, c.terminals, false};
    progress::Options opts;
    opts.animate = c.animate;
    progress::Spinner spinner(io, "Waiting", opts);
    EXPECT_EQ(spinner.turnsColorOff(), c.want);
    spinner.Stop();
  }
  _putenv_s("WT_SESSION", "");
}

}  // namespace
}  // namespace quillora
