#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include "base/sha256.hpp"

namespace quillora {

// A reusable hash object of the system's provider: finishing it starts it over.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  State() {
    BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, &hash, nullptr, 0, nullptr, 0,
                     BCRYPT_HASH_REUSABLE_FLAG);
  }
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  // BCryptHashData takes at most a ULONG at a time.
  while (n > 0) {
    ULONG piece = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    BCryptHashData(s_->hash, p, piece, 0);
    p += piece;
    n -= piece;
  }
}

std::string Sha256::hex() {
  unsigned char d[32];
  BCryptFinishHash(s_->hash, d, sizeof d, 0);
  return HexOf(d, sizeof d);
}

void Sha256::reset() { (void)hex(); }

}  // namespace quillora
