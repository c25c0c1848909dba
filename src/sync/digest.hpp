// SHA-256 of recordings and of saved results: what a file is, whatever its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillora::sync {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::string Sha256Hex(std::string_view bytes);
// Lower-case hex of `n` bytes.
std::string HexOf(const unsigned char* bytes, std::size_t n);

// The digest of a file's bytes, read in large blocks; fails with "reading PATH: REASON".
// `bytes` (when given) gets the number of bytes read.
Result<std::string> HashFile(const std::string& path, std::uint64_t* bytes = nullptr);

}  // namespace quillora::sync
