/*
 * Computes SHA-256 through libcrypto functions looked up at run time rather than linked. Building
 * the first State triggers the load; its context then lives as long as the State and is
 * initialised again after each digest. When the library or one of the functions is missing, the
 * context stays null, update() does nothing and hex() returns an empty string.
 */
#include "base/sha256.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <mutex>
#include <type_traits>

namespace quillora {

namespace {

// libcrypto is opened on the first hash, so that a command that saves nothing does not pay for
// loading it; libcurl's TLS stack has usually loaded it by then.
struct Crypto {
  decltype(&::EVP_MD_CTX_new) ctxNew = nullptr;
  decltype(&::EVP_MD_CTX_free) ctxFree = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) init = nullptr;
  decltype(&::EVP_DigestUpdate) update = nullptr;
  decltype(&::EVP_DigestFinal_ex) final = nullptr;
  // The table is filled completely or not at all, so this one pointer answers for all six.
  bool ok() const { return final != nullptr; }
};

#ifdef __APPLE__
constexpr const char* kCryptoLibrary = "libcrypto.3.dylib";
#else
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
#endif

const Crypto& crypto() {
  static Crypto c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
    // call_once counts this as done, so a failed load is not tried again by later hashes.
    if (lib == nullptr) return;
    Crypto got;
    auto resolve = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    if (resolve(got.ctxNew, "EVP_MD_CTX_new") && resolve(got.ctxFree, "EVP_MD_CTX_free") &&
        resolve(got.sha256, "EVP_sha256") && resolve(got.init, "EVP_DigestInit_ex") &&
        resolve(got.update, "EVP_DigestUpdate") && resolve(got.final, "EVP_DigestFinal_ex"))
      c = got;
  });
  return c;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = crypto().ok() ? crypto().ctxNew() : nullptr;
  State() { reset(); }
  ~State() {
    if (ctx != nullptr) crypto().ctxFree(ctx);
  }
  void reset() {
    if (ctx != nullptr) crypto().init(ctx, crypto().sha256(), nullptr);
  }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) {
  if (s_->ctx != nullptr) crypto().update(s_->ctx, data, n);
}

std::string Sha256::hex() {
  if (s_->ctx == nullptr) return "";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  crypto().final(s_->ctx, d, &n);
  // A finalised context accepts no more data until it is initialised again.
  s_->reset();
  return HexOf(d, n);
}

void Sha256::reset() { s_->reset(); }

}  // namespace quillora
