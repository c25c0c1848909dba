// Small helpers of the sandbox: identifiers, times, sizes, addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::sandbox {

// A random identifier of `length` letters and digits (matches ^[a-zA-Z0-9_-]+$).
std::string randomId(std::size_t length);

// The time as the service writes it: 2024-05-01T12:34:56Z (UTC).
std::string isoTime(std::chrono::system_clock::time_point t);

// A short human size: 512 B, 1.2 KB, 3.4 MB, 1.1 GB (powers of 1000).
std::string humanSize(std::uint64_t bytes);

// Seconds as HH:MM:SS, rounded to the nearest second.
std::string timeString(double seconds);

// Percent-encodes everything but unreserved characters, for one URL path segment.
std::string encodePathSegment(std::string_view text);

// The last element of a client-supplied file name ("/" and "\" separate elements), stripped of
// control characters; never empty.
std::string safeBaseName(std::string_view name, std::string_view fallback);

// The lower-case extension of a file name without the dot ("" when there is none).
std::string extensionOf(std::string_view name);

// The Authorization value with everything but the last four characters of the key hidden.
std::string maskAuthorization(std::string_view value);

struct HttpUrl {
  std::string host;
  int port = 80;
  std::string path;  // with the query, "/" when empty
};

// Parses an http:// address; https and other schemes give nothing.
std::optional<HttpUrl> parseHttpUrl(std::string_view url);

// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(std::string_view host);

std::string toLower(std::string_view text);

}  // namespace quillora::sandbox
