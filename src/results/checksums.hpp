// Lines of a checksum list as `sha256sum -c` reads them, appended as files are saved.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fs/fs.hpp"

namespace quillora::results {

// "DIGEST  PATH\n"; a path with a newline, a carriage return or a backslash takes the escaped
// form: a leading "\" and those characters as "\n", "\r" and "\\".
std::string ChecksumLine(std::string_view sha256, std::string_view path);

// The --checksums file, shared by the jobs of a batch.
class ChecksumFile {
 public:
  static Result<std::shared_ptr<ChecksumFile>> Open(const std::string& path);
  const std::string& path() const { return path_; }
  Status append(std::string_view sha256, std::string_view path);

 private:
  ChecksumFile(std::string path, quillora::fs::AppendFile file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  quillora::fs::AppendFile file_;
  std::mutex mu_;
};

// One file a list says should be on disk with this digest.
struct ExpectedFile {
  std::string path;
  std::string sha256;  // empty: the list gives none
  std::uint64_t bytes = 0;
};

// What the file on disk says of one expected file: "" when it matches, else why not.
std::string CheckFile(const ExpectedFile& f);

}  // namespace quillora::results
