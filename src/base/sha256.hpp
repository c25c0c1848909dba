// SHA-256 over bytes fed piece by piece: libcrypto on POSIX, the system's BCrypt on Windows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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
