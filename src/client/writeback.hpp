// Pushes a download's data to the disk while it arrives, so the sync before the rename finds
// little left to write and the page cache does not fill with data nobody reads again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quillora::client {

// The calls a WriteBack makes, replaceable so tests can shrink the window and make them fail.
// Each returns 0 or an errno value.
struct WriteBackOps {
  std::uint64_t window = 32ULL << 20;
  // Queues the range for writing without waiting.
  std::function<int(int fd, std::uint64_t offset, std::uint64_t length)> start;
  // Waits until the range is on the disk and lets the page cache drop it.
  std::function<int(int fd, std::uint64_t offset, std::uint64_t length)> settle;
  // Data and size on the disk.
  std::function<int(int fd)> sync;
};

// The operating system's calls; where ranges cannot be written back, start and settle report
// ENOSYS and only the final sync runs.
WriteBackOps osWriteBackOps();

// Follows the data appended to one open file window by window: each full window is queued, and
// the one before it waited for, so at most two windows are in flight.
class WriteBack {
 public:
  // `fd` stays owned by the caller and `ops` must outlive this; appends start at the file's
  // current size.
  WriteBack(int fd, const WriteBackOps& ops);

  // After `n` more bytes were appended; 0 or the errno value of a failed write-back.
  int written(std::size_t n);
  // Everything appended is on the disk; 0 or an errno value.
  int finish();

 private:
  int fd_;
  const WriteBackOps& ops_;
  bool ranges_ = true;    // false once the file system turned range write-back down
  std::uint64_t begin_;   // the first byte appended
  std::uint64_t end_;     // the end of the data appended
  std::uint64_t queued_;  // the end of the windows queued
};

}  // namespace quillora::client
