// The key=value option syntax, scalar conversions and chapter timestamps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillora::flags {

// Parsed key=value value. Sorted, so a value with several faulty keys always reports the same one.
using StructuredValue = std::map<std::string, std::string>;

// Splits "k=v,k2=v2" (or a bare value, filed under defaultKey) into its entries. A piece without
// "=" continues the previous key's value: "services=a,b" is one entry holding "a,b".
Result<StructuredValue> ParseStructured(std::string_view value, std::string_view defaultKey);

// 1/true/yes/on and 0/false/no/off, any case, blanks around ignored.
Result<bool> ParseBool(std::string_view s);

// Decimal 64-bit integer with an optional sign, blanks around ignored.
Result<std::int64_t> ParseInt(std::string_view s);

// Finite decimal number (sign, fraction, exponent), blanks around ignored. Infinity, NaN, hex and
// digit separators are refused: every value parsed here may end up as a JSON number.
Result<double> ParseFloat(std::string_view s);

// Whether the seconds are finite and their millisecond count fits in 64 bits.
bool timestampInRange(double seconds);

// Seconds as HH:MM:SS.mmm, rounded to the nearest millisecond (halves away from zero). Negative
// seconds get a leading "-"; values out of range are clamped to the largest timestamp (NaN to 0).
std::string SecondsToTimestamp(double seconds);

// Seconds ("90", "12.5") or clock notation ("1:02:03.5") as HH:MM:SS.mmm.
Result<std::string> NormalizeTimestamp(std::string_view s);

}  // namespace quillora::flags
