/*
 * Wraps POSIX calls so that paths go in as text and failures come back as errno values, in a
 * SysResult or as a plain int where 0 means success. Nothing is kept between calls: a caller opens
 * a descriptor with openFile(), passes it to lockFile() and isFileAt(), and closes it itself. The
 * check on the name belongs after the lock, because the previous holder may have renamed the file
 * before letting go. A rename is followed by syncDir() on the target's folder.
 */
#include "fs/os.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace quillora::fs {

SysResult<int> openFile(const std::string& path, unsigned flags, unsigned mode) {
  int os = O_CLOEXEC;
  // Append is tested first, so kAppend | kWrite opens for writing only.
  if ((flags & kAppend) != 0) {
    os |= O_WRONLY | O_APPEND;
  } else if ((flags & kWrite) != 0) {
    os |= O_RDWR;
  } else {
    // A FIFO in the place of a file must not block the open; regular files ignore the flag.
    os |= O_RDONLY | O_NONBLOCK;
  }
  if ((flags & kCreate) != 0) os |= O_CREAT;
  if ((flags & kExclusive) != 0) os |= O_EXCL;
  if ((flags & kNoFollow) != 0) os |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), os, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

SysResult<std::optional<std::string>> readLink(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. Any failure here reads as no link.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(errno);
  // readlink cuts a long target without saying so, so a completely full buffer counts as too long.
  if (n == static_cast<ssize_t>(sizeof buf)) return std::unexpected(ENAMETOOLONG);
  return std::string(buf, static_cast<std::size_t>(n));
}

SysResult<bool> isFileAt(int fd, const std::string& path) {
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0) return std::unexpected(errno);
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
  }
  // A symbolic link has an inode of its own and so cannot match. The device is compared too
  // because inode numbers repeat between file systems.
  return S_ISREG(mine.st_mode) && mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
}

SysResult<FileInfo> fileInfo(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::unexpected(errno);
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileInfo::Type::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileInfo::Type::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileInfo::Type::kLink;
  }
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // 2 s and 5 ns become 2,000,000,005.
  info.modifiedNs =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

int lockFile(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

int renameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // A taken name is the final answer. Other errors, such as a file system without this flag, fall
  // through to the hard link.
  if (errno == EEXIST) return EEXIST;
#endif
  // Where renaming cannot refuse, a hard link can: it fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close(), which may overwrite it.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

NativePath nativePath(const std::string& path) { return path; }

std::filesystem::path toPath(const std::string& path) { return path; }

std::string pathText(const std::filesystem::path& path) { return path.string(); }

}  // namespace quillora::fs
