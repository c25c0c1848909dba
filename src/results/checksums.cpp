/*
 * Writes checksum lines in the style of sha256sum and checks files on disk against an expected
 * size and digest. Appends go through one mutex, so threads sharing a ChecksumFile write one line
 * at a time.
 */
#include "results/checksums.hpp"

#include <sys/stat.h>

#include "text/text.hpp"

namespace quillora::results {

std::string ChecksumLine(std::string_view sha256, std::string_view path) {
  // A path with a backslash or line break is escaped and the whole line marked by a leading
  // backslash, so each entry stays on one line.
  const bool escaped = path.find_first_of("\\\n\r") != std::string_view::npos;
  std::string line;
  if (escaped) line += '\\';
  line += sha256;
  line += "  ";
  for (char c : path) {
    if (!escaped) {
      line += c;
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

Result<std::shared_ptr<ChecksumFile>> ChecksumFile::Open(const std::string& path) {
  auto file = quillora::fs::AppendFile::Open(path, 0644);
  if (!file)
    return fail(errorf("opening checksums file {}: {}", text::Printable(path),
                       quillora::fs::Reason(file.error())));
  return std::shared_ptr<ChecksumFile>(new ChecksumFile(path, std::move(*file)));
}

Status ChecksumFile::append(std::string_view sha256, std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto st = file_.append(ChecksumLine(sha256, path)); !st)
    return fail(wrapf(st.error(), "writing checksums file: "));
  return {};
}

// An empty result means the file matches; other text is the reason it doesn't. The size is
// compared first, which spares hashing a file of the wrong length.
std::string CheckFile(const ExpectedFile& f) {
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "missing";
  if (static_cast<std::uint64_t>(st.st_size) != f.bytes)
    return fmt::format("{} bytes, expected {}", st.st_size, f.bytes);
  // Without an expected digest, the matching size is enough.
  if (f.sha256.empty()) return "";
  auto digest = quillora::fs::Sha256OfFile(f.path);
  if (!digest) return quillora::fs::Reason(digest.error());
  if (*digest != f.sha256) return "content differs (SHA-256 " + *digest + ")";
  return "";
}

}  // namespace quillora::results
