// ParseStructured and the scalar and timestamp conversions under it.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "flags/structured.hpp"
#include "fuzz_util.hpp"

using namespace quillora;

namespace {

// [-]HH:MM:SS.mmm with two or more hour digits.
bool timestampShape(const std::string& s) {
  // With "-00:01:02.500" the sign goes first, the first colon is then at 2, and the rest
  // ":01:02.500" has the 10 characters that the next checks need.
  std::string_view v = s;
  if (!v.empty() && v.front() == '-') v.remove_prefix(1);
  auto colon = v.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  std::string_view rest = v.substr(colon);
  if (rest.size() != 10 || rest[0] != ':' || rest[3] != ':' || rest[6] != '.') return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // The separators sit 0, 3 and 6 places after the first colon. Everything else must be a digit,
    // which also refuses a second sign.
    bool sep = i == colon || i == colon + 3 || i == colon + 6;
    if (!sep && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The default key is empty or a usual one, as the parsers call it.
  std::string_view key = (size > 0 && (data[0] & 1)) ? "format" : "";

  if (auto v = flags::ParseStructured(in, key)) {
    // Without '=' the whole input is one bare value and must come back as a single entry under the
    // default key. With one, the keys come from the input, so only their form can be checked.
    bool pairs = in.find('=') != std::string_view::npos;
    fuzz::check(pairs || (v->size() == 1 && v->begin()->first == key), "bare value not filed");
    for (const auto& [k, value] : *v) {
      (void)value;
      if (pairs) {
        fuzz::check(!k.empty() && k.find_first_of(",=") == std::string::npos, "malformed key");
      }
    }
  }
  (void)flags::ParseBool(in);
  (void)flags::ParseInt(in);
  // Any number that parses goes on to SecondsToTimestamp(), so infinity and NaN must not get this
  // far.
  if (auto f = flags::ParseFloat(in)) {
    fuzz::check(std::isfinite(*f), "ParseFloat returned a non-finite number");
    fuzz::check(timestampShape(flags::SecondsToTimestamp(*f)), "SecondsToTimestamp shape");
  }
  if (auto t = flags::NormalizeTimestamp(in)) {
    fuzz::check(timestampShape(*t), "NormalizeTimestamp shape");
  }
  return 0;
}
