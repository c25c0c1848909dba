#include "sync/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/os.hpp"
#include "text/text.hpp"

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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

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
  // Large blocks: the digest, not the calls, sets the pace.
  std::vector<char> buf(4 << 20);
  Sha256 h;
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(*fd);
      return failed(code);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(*fd);
  if (bytes) *bytes = total;
  return h.hex();
}

}  // namespace quillora::sync
