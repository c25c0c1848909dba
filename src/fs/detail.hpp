// What the primitives of fs/ share; not for use outside the folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/interrupt.hpp"

namespace quillora::fs::detail {

// "WHAT: REASON" with the SystemError payload.
Error systemError(std::string_view what, int code);
Error systemError(std::string_view op, const std::string& path, int code);

// A new file BASE<random number>SUFFIX, created exclusively with `mode` (a link in the way is
// refused), registered for removal.
struct Created {
  int fd = -1;
  interrupt::OwnedFile file;
};
Result<Created> createUnique(const std::string& base, std::string_view suffix, unsigned mode);

}  // namespace quillora::fs::detail
