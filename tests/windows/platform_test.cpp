// The POSIX calls of the Windows build (platform/windows/posix.h) and the Windows side of the
// path helpers, run under wine64.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/client.hpp"
#include "client/http.hpp"
#include "base/io.hpp"
#include "progress/progress.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tempDir() + "\\quillora-win-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  static void put(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(Folder, RenameReplacesAnExistingFile) {
  put(path("a"), "new");
  put(path("b"), "old");
  ASSERT_EQ(rename(path("a").c_str(), path("b").c_str()), 0);
  EXPECT_EQ(get(path("b")), "new");
  EXPECT_FALSE(fs::exists(path("a")));
}

TEST_F(Folder, NoReplaceRenameRefusesATakenName) {
  put(path("a"), "new");
  put(path("b"), "old");
  errno = 0;
  EXPECT_NE(renameat2(AT_FDCWD, path("a").c_str(), AT_FDCWD, path("b").c_str(), RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(get(path("a")), "new");
  EXPECT_EQ(get(path("b")), "old");
  ASSERT_EQ(renameat2(AT_FDCWD, path("a").c_str(), AT_FDCWD, path("c").c_str(), RENAME_NOREPLACE),
            0);
  EXPECT_EQ(get(path("c")), "new");
}

TEST_F(Folder, AnExclusiveLockKeepsOthersOutUntilClosed) {
  int first = open(path("lock").c_str(), O_RDWR | O_CREAT, 0600);
  int second = open(path("lock").c_str(), O_RDWR);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(flock(first, LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(flock(second, LOCK_EX | LOCK_NB), 0);
  close(first);
  EXPECT_EQ(flock(second, LOCK_EX | LOCK_NB), 0);
  close(second);
}

TEST_F(Folder, FilesAreBytesWithoutLineEndTranslation) {
  int fd = open(path("bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd,
                  "a\nb\x1a"
                  "c",
                  5),
            5);
  close(fd);
  EXPECT_EQ(fs::file_size(path("bin")), 5u);
  fd = open(path("bin").c_str(), O_RDONLY);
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
  EXPECT_TRUE(fs::is_directory(tempDir()));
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
