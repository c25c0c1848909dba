#include "sync/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "fs/os.hpp"
#include "text/text.hpp"

namespace quillora::sync {

namespace {

// A file's identity must never be the empty digest of a missing library.
Result<std::string> digestOf(Sha256& h) {
  std::string hex = h.hex();
  if (hex.empty()) return fail("cannot compute SHA-256: libcrypto (libssl3) cannot be loaded");
  return hex;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

Result<std::string> HashFile(const std::string& path, std::uint64_t* bytes) {
  auto fd = quillora::fs::openFile(path, quillora::fs::kRead);
  auto failed = [&](int code) {
    return fail(fmt::format("reading {}: {}", text::Printable(path), std::strerror(code)));
  };
  if (!fd) return failed(fd.error());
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

}  // namespace quillora::sync
