// SHA-256 of recordings and of saved results: what a file is, whatever its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillora::sync {

// Lower-case hex of the digest of `bytes` ("" when no SHA-256 can be loaded).
std::string Sha256Hex(std::string_view bytes);

// fs::Sha256OfFile (`bytes`, when given, gets the number of bytes read), failing with "reading
// PATH: REASON" when the file cannot be read, or when no SHA-256 can be loaded.
Result<std::string> HashFile(const std::string& path, std::uint64_t* bytes = nullptr);

}  // namespace quillora::sync
