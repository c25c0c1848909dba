#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.hpp"
#include "fs/detail.hpp"
#include "fs/fs.hpp"

namespace quillora::fs {

namespace {

// A record holds an address, a validator and a size.
constexpr std::size_t kMaxRecord = 64 * 1024;

}  // namespace

PartFile::PartFile(PartFile&& other) noexcept
    : record_(std::move(other.record_)),
      fd_(std::exchange(other.fd_, -1)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      shared_(std::exchange(other.shared_, false)),
      file_(std::move(other.file_)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    remove();
    record_ = std::move(other.record_);
    fd_ = std::exchange(other.fd_, -1);
    lockFd_ = std::exchange(other.lockFd_, -1);
    shared_ = std::exchange(other.shared_, false);
    file_ = std::move(other.file_);
  }
  return *this;
}

PartFile::~PartFile() { remove(); }

std::optional<PartFile> PartFile::Claim(const std::string& path, const std::string& record) {
  auto fd = openFile(path, kWrite | kCreate | kNoFollow, 0600);
  if (!fd) return std::nullopt;
  // Locked by another download, or renamed into place by one just now: not ours to touch.
  auto ours = lockFile(*fd, false) == 0 ? isFileAt(*fd, path) : SysResult<bool>(false);
  if (!ours || !*ours) {
    ::close(*fd);
    return std::nullopt;
  }
  ::fchmod(*fd, 0600);
  ::lseek(*fd, 0, SEEK_END);
  PartFile part;
  part.record_ = record;
  part.fd_ = *fd;
  part.lockFd_ = ::dup(*fd);
  part.shared_ = true;
  part.file_ = interrupt::OwnedFile(path);
  return part;
}

Result<PartFile> PartFile::Private(const std::string& dir) {
  auto made =
      detail::createUnique(fmt::format("{}{}.quillora-", dir, kPathSeparator), ".part", 0600);
  if (!made) return fail(made.error());
  PartFile part;
  part.fd_ = made->fd;
  part.file_ = std::move(made->file);
  return part;
}

void PartFile::RemoveStale(const std::string& path, std::time_t cutoff) {
  auto fd = openFile(path, kRead | kNoFollow);
  if (!fd) return;
  struct stat st {};
  // A part that a running download holds stays.
  if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < cutoff &&
      lockFile(*fd, false) == 0)
    (void)removeFile(path);
  ::close(*fd);
}

std::uint64_t PartFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

int PartFile::write(const char* data, std::size_t n) { return WriteAll(fd_, data, n); }

int PartFile::truncate() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return errno;
  return 0;
}

void PartFile::publish() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (fd_ >= 0) ::fchmod(fd_, 0666 & ~mask);
}

std::optional<std::string> PartFile::readRecord() const {
  if (!shared_) return std::nullopt;
  auto fd = openFile(record_, kRead | kNoFollow);
  if (!fd) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kMaxRecord;
  char buf[4096];
  while (ok) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxRecord) {
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  if (!ok) return std::nullopt;
  return text;
}

bool PartFile::writeRecord(std::string_view bytes) {
  if (!shared_) return false;
  if (WriteAtomically(record_, bytes, 0600)) return true;
  // Without a record the part cannot be continued by a later run; this run still can.
  removeRecord();
  return false;
}

void PartFile::removeRecord() {
  if (shared_) (void)removeFile(record_);
}

// Through the lock's descriptor, which lives as long as the file is ours.
void PartFile::keepOnInterrupt(bool keep) { file_.keepOnInterrupt(keep, lockFd_); }

int PartFile::close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

int PartFile::moveTo(const std::string& dest, bool replace) {
  (void)close();
  removeRecord();
  // Windows renames no file that is open, the lock's descriptor included: there the lock ends
  // just before the rename.
  if (kWindows && lockFd_ >= 0) ::close(std::exchange(lockFd_, -1));
  int err = replace ? renameReplacing(path(), dest) : renameNoReplace(path(), dest);
  if (err != 0) return err;
  file_.release();
  shared_ = false;
  closeAll();
  // The file is in place either way: a folder that cannot be synced leaves nothing to undo.
  (void)syncDir(DirOf(dest));
  return 0;
}

void PartFile::keep() {
  if (fd_ >= 0) (void)::fsync(fd_);
  file_.release();
  shared_ = false;
  closeAll();
}

void PartFile::remove() {
  // Removed while the lock still holds: the record beside a part of ours is ours too.
  file_.remove();
  removeRecord();
  shared_ = false;
  closeAll();
}

void PartFile::closeAll() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (lockFd_ >= 0) ::close(std::exchange(lockFd_, -1));
}

}  // namespace quillora::fs
