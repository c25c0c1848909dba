// Temporary folders for tests and benchmarks, on every platform.
#pragma once

#include <string>
#include <string_view>

namespace quillora::test {

// A new folder PREFIX<random> (owner-only) in `parent`, the system's temporary folder when
// empty; throws when none can be made. For programs that remove it themselves.
std::string MakeTempDir(std::string_view prefix, const std::string& parent = "");

// A new temporary folder, removed with all it holds when the object ends.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quillora-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A name in the folder, as UTF-8 on every platform ("a/b" makes no folders).
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Makes `link` a symbolic link holding `target`; false where the system makes none (Wine
// reports success and makes nothing).
bool MakeSymlink(const std::string& target, const std::string& link);

}  // namespace quillora::test
