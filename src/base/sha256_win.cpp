/*
 * Computes SHA-256 with the system's BCrypt provider, which all hashes share. Each State owns one
 * hash object, fed by update() and replaced after every digest or reset. If the provider or the
 * object cannot be had, the handle stays null and hex() returns an empty string.
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include "base/sha256.hpp"

namespace quillora {

namespace {

BCRYPT_ALG_HANDLE provider() {
  // Opened once, on first use; a failure is remembered as null and not retried.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

// A hash object of the system's provider, made anew after each digest.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  State() { reset(); }
  ~State() { close(); }
  void close() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
  }
  void reset() {
    close();
    if (provider() == nullptr ||
        BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0) != 0)
      hash = nullptr;
  }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) {
  if (s_->hash == nullptr) return;
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  // BCryptHashData takes at most a ULONG at a time.
  while (n > 0) {
    // Pieces are capped at 1 GiB, so 2.5 GiB goes in as 1, 1 and 0.5.
    ULONG piece = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    BCryptHashData(s_->hash, p, piece, 0);
    p += piece;
    n -= piece;
  }
}

std::string Sha256::hex() {
  unsigned char d[32];
  const bool ok = s_->hash != nullptr && BCryptFinishHash(s_->hash, d, sizeof d, 0) == 0;
  // A finished object cannot take more data, so a new one is made even when finishing failed.
  s_->reset();
  return ok ? HexOf(d, sizeof d) : "";
}

void Sha256::reset() { s_->reset(); }

}  // namespace quillora
