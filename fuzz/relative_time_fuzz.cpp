// How long ago a service timestamp was; any text, any distance from now.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_util.hpp"
#include "output/output.hpp"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first four bytes move "now" up to about 68 years either way from a fixed instant.
  std::int32_t shift = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
      static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600LL + shift));
  std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::string shown = output::RelativeTime(text, now);
  fuzz::check(!shown.empty() || text.empty(), "nothing shown for a timestamp");
  return 0;
}
