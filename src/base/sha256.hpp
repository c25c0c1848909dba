// SHA-256 over bytes fed piece by piece: libcrypto on POSIX, the system's BCrypt on Windows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quillora {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest of everything fed since the start or the last reset, as 64 lower-case hex
  // digits ("" when libcrypto cannot be loaded); the hash starts over afterwards.
  std::string hex();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The same hash computed on a thread of its own, so that hashing a download overlaps with
// receiving its next bytes. update() copies the bytes and waits only while kQueued bytes are
// still to be hashed.
class Sha256Behind {
 public:
  static constexpr std::size_t kQueued = 256 * 1024;
  Sha256Behind() = default;
  ~Sha256Behind();
  Sha256Behind(const Sha256Behind&) = delete;
  Sha256Behind& operator=(const Sha256Behind&) = delete;

  void update(const void* data, std::size_t n);
  std::string hex();
  void reset();

 private:
  void drain();
  void work();
  Sha256 hash_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Bytes as lower-case hex digits.
inline std::string HexOf(const unsigned char* digest, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace quillora
