/*
 * Supplies the system calls behind staged write-back and the window arithmetic that drives them.
 * The caller reports each append to written(), which queues full windows and waits for older ones,
 * then calls finish() to sync the rest, including a tail shorter than one window.
 */
#include "client/writeback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillora::client {

namespace {

// The file system or kernel cannot write back ranges: the final sync does it all.
bool unsupported(int err) { return err == ENOSYS || err == EINVAL || err == ESPIPE; }

std::uint64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

WriteBackOps osWriteBackOps() {
  WriteBackOps ops;
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  ops.start = [](int fd, std::uint64_t offset, std::uint64_t length) {
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                             SYNC_FILE_RANGE_WRITE) == 0
               ? 0
               : errno;
  };
  // POSIX_FADV_DONTNEED drops only clean pages, so the range has to be written and waited for
  // before the advice is given.
  ops.settle = [](int fd, std::uint64_t offset, std::uint64_t length) {
    if (::sync_file_range(
            fd, static_cast<off_t>(offset), static_cast<off_t>(length),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      return errno;
    // Only advice: the data is safe either way.
    (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          POSIX_FADV_DONTNEED);
    return 0;
  };
  ops.sync = [](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; };
#else
  ops.start = [](int, std::uint64_t, std::uint64_t) { return ENOSYS; };
  ops.settle = ops.start;
  ops.sync = [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; };
#endif
  return ops;
}

// All three positions start at the present size, so bytes already in the file are never queued; a
// failed fstat counts as size 0.
WriteBack::WriteBack(int fd, const WriteBackOps& ops)
    : fd_(fd), ops_(ops), begin_(sizeOf(fd)), end_(begin_), queued_(begin_) {}

// With a 32 MiB window on an empty file, 70 MiB appended at once queues 0-32, then queues 32-64
// and settles 0-32; the last 6 MiB stay for later calls or finish().
int WriteBack::written(std::size_t n) {
  end_ += n;
  const std::uint64_t window = ops_.window;
  while (ranges_ && window > 0 && end_ - queued_ >= window) {
    int err = ops_.start(fd_, queued_, window);
    if (err == 0 && queued_ - begin_ >= window) err = ops_.settle(fd_, queued_ - window, window);
    if (unsupported(err)) {
      // Not an error: the loop ends for good and finish() still syncs everything.
      ranges_ = false;
    } else if (err != 0) {
      return err;
    }
    queued_ += window;
  }
  return 0;
}

// fdatasync suffices: a grown size is part of the data it writes.
int WriteBack::finish() { return ops_.sync(fd_); }

}  // namespace quillora::client
