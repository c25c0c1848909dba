// A private home, working directory and PATH directory in a temporary folder, removed at the
// end of the test, with the environment a run of the program sees.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace quillora::test {

class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string work() const { return root() + "/work"; }
  std::string bin() const { return root() + "/bin"; }
  std::string configPath() const { return home() + "/.quillora/config.json"; }

  // Creates the parent directories as needed.
  void writeFile(const std::string& path, const std::string& content) const;
  // The file's bytes; "" when it is missing or not a regular file.
  std::string readFile(const std::string& path) const;

  // A stand-in browser opener first on PATH that records its arguments, one per line, in the
  // returned file (or fails, with works off).
  std::string installBrowser(bool works = true) const;
  // The opener runs detached: waits (up to two seconds) until the file holds `lines` lines.
  std::string waitForLines(const std::string& path, std::size_t lines) const;

  // HOME, PATH (bin() first), TERM and the sanitizer options of the test process.
  std::map<std::string, std::string> env;

 private:
  TempDir dir_;
};

}  // namespace quillora::test
