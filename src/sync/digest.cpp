/*
 * Hashes bytes in memory or a whole file, and words read failures for the user.
 */
#include "sync/digest.hpp"

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "fs/fs.hpp"
#include "text/text.hpp"

namespace quillora::sync {

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

Result<std::string> HashFile(const std::string& path, std::uint64_t* bytes) {
  auto hash = quillora::fs::Sha256OfFile(path, bytes);
  // Only errors that carry a system code get the path and reason; others pass through unchanged.
  if (!hash && quillora::fs::Code(hash.error()) != 0)
    return fail(
        fmt::format("reading {}: {}", text::Printable(path), quillora::fs::Reason(hash.error())));
  return hash;
}

}  // namespace quillora::sync
