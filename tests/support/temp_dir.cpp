/*
 * Creates uniquely named temporary folders, removes them again and makes symbolic links. TempDir
 * gets its folder from MakeTempDir and deletes it in its destructor; whoever calls MakeTempDir
 * directly owns the folder it returns.
 */
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "fs/os.hpp"

namespace quillora::test {

namespace stdfs = std::filesystem;
using quillora::fs::pathText;
using quillora::fs::toPath;

std::string MakeTempDir(std::string_view prefix, const std::string& parent) {
  stdfs::path base = parent.empty() ? stdfs::temp_directory_path() : toPath(parent);
  std::random_device rd;
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path dir = base / toPath(std::string(prefix) + std::to_string(rd()));
    // Returns false with ec clear when the folder already exists, and the loop then draws another
    // number.
    if (stdfs::create_directory(dir, ec)) {
      stdfs::permissions(dir, stdfs::perms::owner_all, ec);
      return pathText(dir);
    }
    if (ec) break;  // not a name that was taken
  }
  throw stdfs::filesystem_error("creating a temporary folder", base, ec);
}

TempDir::TempDir(std::string_view prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() {
  // A process the test started may still be writing into the folder.
  std::error_code ec;
  // Up to 100 tries 10 ms apart, about a second of waiting; after that, whatever is left stays
  // behind without an error.
  for (int i = 0; i < 100; ++i) {
    stdfs::remove_all(toPath(path_), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TempDir::operator/(std::string_view name) const {
  return pathText(toPath(path_) / toPath(std::string(name)).make_preferred());
}

bool MakeSymlink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  CreateSymbolicLinkW(toPath(link).c_str(), toPath(target).c_str(),
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Looks at the link itself, so the result rests on what is on disk and not on the call's return
  // value.
  DWORD attributes = GetFileAttributesW(toPath(link).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

}  // namespace quillora::test
