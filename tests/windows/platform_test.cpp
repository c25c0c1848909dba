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
