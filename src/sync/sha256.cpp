// SHA-256 through OpenSSL's libcrypto, which libcurl's TLS loads anyway.
#include <openssl/evp.h>

#include <cstdlib>

#include "sync/digest.hpp"

namespace quillora::sync {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  // Only an out-of-memory can fail here, and then nothing else would work either.
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(s_->ctx); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, md, &n);
  return HexOf(md, n);
}

}  // namespace quillora::sync
