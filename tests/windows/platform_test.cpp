// The POSIX calls of the Windows build (platform/windows/posix.h) and the Windows side of the
// path helpers, run under wine64. The file-system seam has its tests in tests/unit/fs_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "client/client.hpp"
#include "client/http.hpp"
#include "engine/engine.hpp"
#include "fs/fs.hpp"
#include "progress/progress.hpp"
#include "results/hook.hpp"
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
  // Both separators may occur in one path, and the last of either kind ends the folder part.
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

// The tests' folders name their files in UTF-8 too, as the program's paths do.
TEST(WindowsPaths, TempDirNamesAreUtf8) {
  test::TempDir dir;
  const std::string name = "épisode 日本 😀.wav";
  EXPECT_EQ(dir / ("sub/" + name), dir.path() + "\\sub\\" + name);
  std::ofstream(fs::toPath(dir / name)) << "x";
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(fs::toPath(dir.path())))
    names.push_back(fs::pathText(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{name});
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
  // The first row meets all three conditions: no session variable, terminals and animation. Each
  // later row changes just one of them, and that alone must make the answer false.
  for (const Case& c : {Case{"", true, true, true}, Case{"1", true, true, false},
                        Case{"", true, false, false}, Case{"", false, true, false}}) {
    SCOPED_TRACE(fmt::format("WT_SESSION={:?} terminals={} animate={}", c.wtSession, c.terminals,
                             c.animate));
    // Set before the spinner is constructed. On Windows an empty value removes the variable, so ""
    // stands for running outside Windows Terminal.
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

// What a hook printed, a line each, and how it ended.
struct HookRun {
  std::vector<std::string> lines;
  results::HookEnd end;
};

HookRun runHook(const std::string& command, const results::HookValues& values = {}) {
  HookRun run;
  auto end = results::RunHook(command, values, std::chrono::seconds(20),
                              [&](std::string_view l) { run.lines.emplace_back(l); });
  EXPECT_TRUE(end.has_value());
  if (end) run.end = *end;
  return run;
}

// Quotes, carets and ampersands reach cmd as typed, neither escaped for a C runtime's parser nor
// stripped by cmd's own rules for quotes. Its CRs are not part of the lines.
TEST(WindowsHooks, TheCommandReachesCmdAsTyped) {
  auto run = runHook(R"(echo "a & b" ^& "c"& echo two& exit 7)");
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"("a & b" & "c")", "two"}));
  EXPECT_FALSE(run.end.ok);
  EXPECT_EQ(run.end.status, "exit status 7");
}

// The parent's environment goes on; ours replace variables of the same names whatever their case.
TEST(WindowsHooks, ValuesReplaceTheParentsOwnOnesInTheEnvironment) {
  SetEnvironmentVariableW(L"quillora_title", L"stale");
  SetEnvironmentVariableW(L"HOOK_TEST_KEPT", L"kept");
  results::HookValues values{"u1", "done", "in.wav", "a %PATH% ^& b", {"x\\a.mp3", "x\\b.mp3"}};
  auto run = runHook(
      "set HOOK_TEST_KEPT& set QUILLORA_FILES& set QUILLORA_INPUT& set QUILLORA_STATUS& "
      "set QUILLORA_TITLE& set QUILLORA_UUID",
      values);
  SetEnvironmentVariableW(L"quillora_title", nullptr);
  SetEnvironmentVariableW(L"HOOK_TEST_KEPT", nullptr);
  EXPECT_TRUE(run.end.ok) << run.end.status;
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{"HOOK_TEST_KEPT=kept", "QUILLORA_FILES=x\\a.mp3", "x\\b.mp3",
                                      "", "QUILLORA_INPUT=in.wav", "QUILLORA_STATUS=done",
                                      "QUILLORA_TITLE=a %PATH% ^& b", "QUILLORA_UUID=u1"}));
}

// A hook inherits its standard streams only: not another handle of ours that is inheritable
// (a socket, another hook's pipe), which would keep that open as long as the hook runs.
TEST(WindowsHooks, OnlyTheStandardStreamsAreInherited) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &inherited, 0));
  std::atomic<bool> started{false};
  std::thread hook([&] {
    auto end =
        results::RunHook("echo started& ping -n 3 127.0.0.1 >nul", {}, std::chrono::seconds(20),
                         [&](std::string_view) { started = true; });
    EXPECT_TRUE(end && end->ok);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CloseHandle(wr);
  // With no writer left the read ends at once; a hook holding the pipe would hold it for 2 s.
  const auto start = std::chrono::steady_clock::now();
  char c;
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(rd, &c, 1, &got, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  CloseHandle(rd);
  hook.join();
}

}  // namespace
}  // namespace quillora
