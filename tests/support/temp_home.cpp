/*
 * Lays out home, work and bin folders in a temporary directory and fills the environment map that
 * runs receive. installBrowser puts its scripts in place through writeFile, and waitForLines polls
 * readFile until a detached script has written enough.
 */
#include "support/temp_home.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillora::test {

TempHome::TempHome() {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(work());
  std::filesystem::create_directories(bin());
  env["HOME"] = home();
  env["PATH"] = bin() + ":/usr/bin:/bin";
  env["TERM"] = "xterm";
  // Under scripts/test-sanitize the program reports where the test process does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
}

void TempHome::writeFile(const std::string& path, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the content can be read back on
  // return; an existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

std::string TempHome::readFile(const std::string& path) const {
  if (!std::filesystem::is_regular_file(path)) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempHome::installBrowser(bool works) const {
  // Not created here: until the opener runs, readFile gives "" for it.
  std::string log = root() + "/browser.log";
  std::string script = works ? "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log + "'; done\n"
                             : "#!/bin/sh\nexit 1\n";
  for (const char* name : {"xdg-open", "open"}) {
    std::string p = bin() + "/" + name;
    writeFile(p, script);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  return log;
}

std::string TempHome::waitForLines(const std::string& path, std::size_t lines) const {
  std::string content;
  for (int i = 0; i < 200; ++i) {
    content = readFile(path);
    // Counts newlines, so an unfinished last line is left out: "a\nb" counts as one.
    if (static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After 200 tries this may hold fewer lines than asked for, so the caller has to check it.
  return content;
}

}  // namespace quillora::test
