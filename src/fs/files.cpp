// The private temporary file, the lock file and the append-only file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/io.hpp"
#include "base/sha256.hpp"
#include "fs/detail.hpp"
#include "fs/fs.hpp"

namespace quillora::fs {

Result<PrivateFile> PrivateFile::Create(const std::string& dir, std::string_view prefix,
                                        std::string_view suffix) {
  auto made =
      detail::createUnique(fmt::format("{}{}{}", dir, kPathSeparator, prefix), suffix, 0600);
  if (!made) return fail(made.error());
  // On Windows an owner-only mode is an owner-only ACL.
  if (::fchmod(made->fd, 0600) != 0) {
    int err = errno;
    ::close(made->fd);
    return fail(detail::systemError("open", made->file.path(), err));
  }
  return PrivateFile(made->fd, std::move(made->file));
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)) {}

PrivateFile::~PrivateFile() { (void)close(); }

int PrivateFile::close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

interrupt::OwnedFile PrivateFile::release() && {
  (void)close();
  return std::move(file_);
}

Result<LockFile> LockFile::Acquire(const std::string& path) {
  auto fd = openFile(path, kWrite | kCreate | kNoFollow, 0600);
  if (!fd) return fail(detail::systemError("open", path, fd.error()));
  LockFile lock(*fd);
  if (int err = lockFile(*fd, true); err != 0) return fail(detail::systemError("flock", path, err));
  return lock;
}

Result<LockFile> LockFile::TryAcquire(const std::string& path, std::string_view holder) {
  auto fd = openFile(path, kWrite | kCreate | kNoFollow, 0600);
  if (!fd) return fail(detail::systemError("open", path, fd.error()));
  LockFile lock(*fd);
  if (int err = lockFile(*fd, false); err == EWOULDBLOCK) {
    std::string text(256, '\0');
    // The holder's words, where the system lets a file locked by another be read.
    ssize_t n = ::lseek(*fd, 0, SEEK_SET) == 0 ? ::read(*fd, text.data(), text.size()) : -1;
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return fail(
        Error::typed("lock " + path + ": held by " + text, std::make_shared<const LockHeld>(text)));
  } else if (err != 0) {
    return fail(detail::systemError("flock", path, err));
  }
  if (::ftruncate(*fd, 0) != 0) return fail(detail::systemError("write", path, errno));
  if (int werr = WriteAll(*fd, holder.data(), holder.size()); werr != 0)
    return fail(detail::systemError("write", path, werr));
  return lock;
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing the descriptor releases the lock.
LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AppendFile> AppendFile::Open(const std::string& path, unsigned mode) {
  // A link in the log's place is refused: a shared folder must not make us append elsewhere.
  auto fd = openFile(path, kAppend | kCreate | kExclusive | kNoFollow, mode);
  const bool created = fd.has_value();
  if (!fd && fd.error() == EEXIST) fd = openFile(path, kAppend | kCreate | kNoFollow, mode);
  if (!fd) return fail(detail::systemError("open", path, fd.error()));
  // The name of a new file is on the disk before its first line is.
  if (created) (void)syncDir(DirOf(path));
  return AppendFile(path, *fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(detail::systemError("write", path_, errno));
  if (n != static_cast<ssize_t>(bytes.size())) {
    auto payload = std::make_shared<SystemError>();
    payload->reason = "short write";
    return fail(Error::typed(fmt::format("write {}: short write", path_), payload));
  }
  if (::fdatasync(fd_) != 0) return fail(detail::systemError("write", path_, errno));
  return {};
}

}  // namespace quillora::fs

namespace quillora::fs {

namespace {

// A file's digest must never be the empty one of a missing library.
Result<std::string> digestOf(Sha256& h) {
  std::string hex = h.hex();
  if (hex.empty()) return fail("cannot compute SHA-256: libcrypto (libssl3) cannot be loaded");
  return hex;
}

}  // namespace

Result<std::string> Sha256OfFile(const std::string& path, std::uint64_t* bytes) {
  auto fd = openFile(path, kRead);
  if (!fd) return fail(detail::systemError("open", path, fd.error()));
  auto failed = [&](int code) { return fail(detail::systemError("read", path, code)); };
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  constexpr std::size_t kBlock = 4 << 20;
  struct ::stat st {};
  if (::fstat(*fd, &st) == 0 && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) < kBlock) {
    // A small file: one buffer of its size, read on this thread.
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(st.st_size) + 1]);
    const std::size_t cap = static_cast<std::size_t>(st.st_size) + 1;
    Sha256 h;
    std::uint64_t total = 0;
    while (true) {
      ssize_t n = ::read(*fd, buf.get(), cap);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int code = errno;
        ::close(*fd);
        return failed(code);
      }
      if (n == 0) break;
      h.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
      total += static_cast<std::uint64_t>(n);
    }
    ::close(*fd);
    if (bytes) *bytes = total;
    return digestOf(h);
  }
  // One thread reads the next block while this one digests the last: the digest, not the
  // reading, sets the pace.
  struct Block {
    std::unique_ptr<char[]> data{new char[kBlock]};  // left uninitialised: read over at once
    std::size_t size = 0;
  };
  Block blocks[2];
  std::mutex mu;
  std::condition_variable changed;
  int filled[2] = {0, 0};  // 0: free; 1: holds data; 2: the end (size 0) or an error
  int readError = 0;
  std::thread reader([&] {
    for (int i = 0;; i ^= 1) {
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return filled[i] == 0; });
      }
      Block& b = blocks[i];
      std::size_t got = 0;
      int err = 0;
      while (got < kBlock) {
        ssize_t n = ::read(*fd, b.data.get() + got, kBlock - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      b.size = got;
      std::lock_guard lock(mu);
      filled[i] = got == 0 || err != 0 ? 2 : 1;
      readError = err;
      changed.notify_all();
      if (filled[i] == 2) return;
    }
  });
  Sha256 h;
  std::uint64_t total = 0;
  for (int i = 0;; i ^= 1) {
    int state;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return filled[i] != 0; });
      state = filled[i];
    }
    if (state == 2) {
      h.update(std::string_view(blocks[i].data.get(), blocks[i].size));
      total += blocks[i].size;
      break;
    }
    h.update(std::string_view(blocks[i].data.get(), blocks[i].size));
    total += blocks[i].size;
    std::lock_guard lock(mu);
    filled[i] = 0;
    changed.notify_all();
  }
  reader.join();
  ::close(*fd);
  if (readError != 0) return failed(readError);
  if (bytes) *bytes = total;
  return digestOf(h);
}

}  // namespace quillora::fs
