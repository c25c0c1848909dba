// SHA-256 through Windows' own CNG (bcrypt.dll): no OpenSSL in the Windows build.
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "sync/digest.hpp"

namespace quillora::sync {

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // Only a broken system fails here, and then nothing else would work either.
  if (BCryptOpenAlgorithmProvider(&s_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(s_->alg, &s_->hash, nullptr, 0, nullptr, 0, 0) != 0)
    std::abort();
}

Sha256::~Sha256() {
  BCryptDestroyHash(s_->hash);
  BCryptCloseAlgorithmProvider(s_->alg, 0);
}

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes at most 4 GiB at once.
  while (!bytes.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    BCryptHashData(s_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
    bytes.remove_prefix(n);
  }
}

std::string Sha256::hex() {
  unsigned char md[32];
  BCryptFinishHash(s_->hash, md, sizeof md, 0);
  return HexOf(md, sizeof md);
}

}  // namespace quillora::sync
