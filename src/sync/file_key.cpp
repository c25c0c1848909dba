/*
 * Builds a file's identity from stat, which follows symbolic links, so a link gets its target's
 * key; failure returns errno.
 */
#include <sys/stat.h>

#include <cerrno>

#include "sync/state.hpp"

namespace quillora::sync {

std::expected<FileKey, int> KeyOf(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  FileKey k;
  k.device = static_cast<std::uint64_t>(st.st_dev);
  k.inode = static_cast<std::uint64_t>(st.st_ino);
  k.size = static_cast<std::uint64_t>(st.st_size);
  // 2 s and 5 ns become 2'000'000'005.
  k.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return k;
}

}  // namespace quillora::sync
