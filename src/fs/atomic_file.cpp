/*
 * Replaces a file by filling a temporary beside the target and renaming it over the target, so
 * whoever opens the target finds the old content or the new. The order is Create, any number of
 * writes, then commit, which runs finish first so that the bytes are synced before the name
 * changes hands.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/detail.hpp"
#include "fs/fs.hpp"

namespace quillora::fs {

Result<AtomicFile> AtomicFile::Create(const std::string& target, unsigned mode) {
  auto made = detail::createUnique(target + ".tmp-", "", mode);
  if (!made) return fail(made.error());
  // Exactly `mode`, whatever the umask; on Windows an owner-only mode is an owner-only ACL.
  if (::fchmod(made->fd, static_cast<mode_t>(mode)) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(made->fd);
    return fail(detail::systemError("open", made->file.path(), err));
  }
  return AtomicFile(target, made->fd, std::move(made->file));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      fd_(std::exchange(other.fd_, -1)),
      tmp_(std::move(other.tmp_)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AtomicFile::write(std::string_view bytes) {
  if (int err = WriteAll(fd_, bytes.data(), bytes.size()); err != 0)
    return fail(detail::systemError("write", path(), err));
  return {};
}

Status AtomicFile::finish() {
  if (fd_ < 0) return {};
  // Cleared before any step can fail, so the destructor does not close the same number again,
  // which may by then belong to another open file.
  int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(detail::systemError("write", path(), err));
  }
  if (::close(fd) != 0) return fail(detail::systemError("close", path(), errno));
  return {};
}

Status AtomicFile::commit() {
  if (auto st = finish(); !st) return st;
  if (int err = renameReplacing(path(), target_); err != 0)
    return fail(detail::systemError(fmt::format("rename {} {}", path(), target_), err));
  // After the rename the temporary's name no longer exists, so its removal is called off.
  tmp_.release();
  // The rename is done either way: a folder that cannot be synced leaves nothing to undo.
  (void)syncDir(DirOf(target_));
  return {};
}

Status WriteAtomically(const std::string& target, std::string_view bytes, unsigned mode) {
  auto file = AtomicFile::Create(target, mode);
  if (!file) return fail(file.error());
  if (auto st = file->write(bytes); !st) return st;
  return file->commit();
}

}  // namespace quillora::fs
