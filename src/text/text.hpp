// Text forms shared by messages: quoting, numbers, durations, Unicode trimming, width, case.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::text {

// The value in double quotes with backslash escapes (the %q form).
std::string Quote(std::string_view s);

// C0 controls (U+0000-U+001F), DEL and C1 controls (U+0080-U+009F).
bool IsControl(char32_t cp);

enum class Newlines { Escape, Keep };
// Text from the service made safe for a terminal: every control character and every byte that
// is not valid UTF-8 becomes \x and two lower-case hex digits (ESC -> \x1b); all else is
// unchanged. Newlines::Keep leaves "\n" alone, for our own multi-line messages that carry it.
std::string Printable(std::string_view s, Newlines newlines = Newlines::Escape);

// Shortest natural form of a real number in messages (the %v form): 1.5, 1e+06, -0, +Inf, NaN.
std::string FormatFloat(double v);

// A credit figure: one decimal (0.0, 12.5), but two significant digits between 0 and 0.1
// (0.02, 0.0012, 0.057), so that a small charge never reads as nothing.
std::string FormatCredits(double v);

// Natural form of a JSON value: <nil>, bare strings, [a b], map[k:v] with sorted keys.
std::string FormatValue(const nlohmann::json& v);

// Durations such as 45s, 1m5s, 2m0s, 1h0m7s; fractions are cut to whole seconds.
std::string FormatDuration(double seconds);
std::string FormatDuration(std::chrono::nanoseconds d);

// Percent-encoding for URLs: unreserved bytes stay, every other byte becomes %XX. A query value
// writes a space as "+".
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// Removes ASCII and Unicode white space from both ends.
std::string TrimSpace(std::string_view s);

// Simple per-character Unicode lower-casing.
std::string ToLower(std::string_view s);

// Simple per-character Unicode upper-casing.
std::string ToUpper(std::string_view s);

// Case-insensitive comparison with simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Terminal cells taken by the text: East Asian wide characters count two, ANSI colour
// sequences (ESC [ digits/semicolons m or K) count zero.
std::size_t DisplayWidth(std::string_view s);

enum class NumError { Syntax, Range };

// Decimal 64-bit signed integer: optional sign, leading zeros allowed, nothing else.
std::expected<std::int64_t, NumError> ParseIntText(std::string_view s);

// Real number: sign, fraction, exponent, inf/nan, hex floats, underscores between digits.
// Overflow is a range error; underflow gives 0.
std::expected<double, NumError> ParseFloatText(std::string_view s);

// Switch spellings of --flag=VALUE: 1 t T true TRUE True, 0 f F false FALSE False.
std::optional<bool> ParseBoolText(std::string_view s);

// `parsing "<input>": invalid syntax` or `parsing "<input>": value out of range`.
std::string NumErrorMessage(std::string_view input, NumError e);

// One UTF-8 character at the start of `s`. A byte that does not start a valid, shortest,
// non-surrogate sequence decodes on its own: valid=false, len=1 (len=0 for an empty view).
struct Rune {
  char32_t cp = 0;
  int len = 0;
  bool valid = false;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `cp`.
void AppendRune(std::string& out, char32_t cp);

// Shortest round-trip decimal digits of a finite v: |v| = d1.d2d3... x 10^Exp.
struct ShortestDecimal {
  bool Negative = false;
  std::string Digits;  // no leading zeros; "0" for zero
  int Exp = 0;         // decimal exponent of the first digit
};
ShortestDecimal Shortest(double v);

// The digits of `d` in plain decimal notation (no exponent), sign included.
std::string PlainDecimal(const ShortestDecimal& d);

}  // namespace quillora::text
