// The JSON writer: whatever parses is written, compact and indented, and parses back to the
// same value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_util.hpp"
#include "json/json.hpp"

using namespace quillora;

// Parses the input and, for each of the two forms, writes the value, parses that text, compares
// the values and writes once more. Input that does not parse is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::ParseJSON(text);
  if (!value) return 0;
  for (bool indent : {false, true}) {
    auto written = json::WriteJSON(*value, indent);
    fuzz::check(written.has_value(), "a parsed value cannot be written");
    auto again = json::ParseJSON(*written);
    fuzz::check(again.has_value(), "written JSON does not parse");
    fuzz::check(*again == *value, "written JSON parses to another value");
    // Equal values could still be written as different text, so the second writing must match the
    // first byte for byte.
    auto twice = json::WriteJSON(*again, indent);
    fuzz::check(twice.has_value() && *twice == *written, "writing is not stable");
  }
  return 0;
}
