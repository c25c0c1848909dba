/*
 * Breaks option text such as "key=value,key=value" into a map and converts single values to
 * switches, integers, decimal numbers and timestamps. ParseBool, ParseInt and ParseFloat trim
 * their input first and return an error rather than a fallback value. NormalizeTimestamp builds on
 * the rest: it reads plain seconds or HH:MM:SS, checks the total with timestampInRange and formats
 * it with SecondsToTimestamp, which on its own clamps instead of failing.
 */
#include "flags/structured.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "text/text.hpp"

namespace quillora::flags {
namespace {

Error conversionError(std::string_view s, text::NumError e) {
  return errorf("parsing {}: {}", text::Quote(s),
                e == text::NumError::Range ? "value out of range" : "invalid syntax");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits]
bool isDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "+" do
  // not.
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// The parts are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// 2^63: the first millisecond count that no longer fits in a signed 64-bit integer.
constexpr double kMillisLimit = 9223372036854775808.0;

}  // namespace

Result<StructuredValue> ParseStructured(std::string_view value, std::string_view defaultKey) {
  const std::string trimmed = text::TrimSpace(value);
  if (trimmed.empty()) return fail("empty structured value");

  StructuredValue out;
  // Commas do not matter without an "=": "a,b.mp3" goes whole to the default key.
  if (trimmed.find('=') == std::string::npos) {
    out.emplace(std::string(defaultKey), trimmed);
    return out;
  }

  const std::string* currentKey = nullptr;
  for (std::string_view raw : split(trimmed, ',')) {
    const std::string piece = text::TrimSpace(raw);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      if (currentKey == nullptr) {
        return fail(errorf("unexpected token without key: {} in {}", text::Quote(piece),
                           text::Quote(trimmed)));
      }
      // A piece without "=" continues the previous value: "title=A, B" gives "A,B". The comma is
      // put back, but spaces around it and empty pieces are lost.
      std::string& v = out[*currentKey];
      v += ',';
      v += piece;
      continue;
    }
    std::string key = text::TrimSpace(std::string_view(piece).substr(0, eq));
    if (key.empty()) {
      return fail(errorf("empty key in structured value: {}", text::Quote(trimmed)));
    }
    // The first "=" splits, so later ones stay in the value. A repeated key replaces its earlier
    // value, including any continuation pieces.
    auto [it, inserted] = out.insert_or_assign(
        std::move(key), text::TrimSpace(std::string_view(piece).substr(eq + 1)));
    (void)inserted;
    currentKey = &it->first;
  }
  return out;
}

Result<bool> ParseBool(std::string_view s) {
  const std::string v = text::ToLower(text::TrimSpace(s));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fail(errorf("invalid boolean value: {}", text::Quote(v)));
}

Result<std::int64_t> ParseInt(std::string_view s) {
  const std::string v = text::TrimSpace(s);
  auto n = text::ParseIntText(v);
  if (!n) return fail(conversionError(v, n.error()));
  return *n;
}

Result<double> ParseFloat(std::string_view s) {
  const std::string v = text::TrimSpace(s);
  // The strict check comes before conversion so that only plain decimal text gets through: "inf",
  // "nan" and "0x10" are syntax errors.
  if (!isDecimalNumber(v)) return fail(conversionError(v, text::NumError::Syntax));
  auto n = text::ParseFloatText(v);
  if (!n) return fail(conversionError(v, n.error()));
  if (!std::isfinite(*n)) return fail(conversionError(v, text::NumError::Range));
  return *n;
}

bool timestampInRange(double seconds) {
  // The test is on rounded milliseconds, the value SecondsToTimestamp converts with llround; out
  // of range, that conversion would have no defined result.
  return std::isfinite(seconds) && std::fabs(std::round(seconds * 1000.0)) < kMillisLimit;
}

std::string SecondsToTimestamp(double seconds) {
  // Text is produced for any input: values out of range clamp to the nearest limit, and NaN keeps
  // total at 0.
  std::int64_t total = 0;
  if (timestampInRange(seconds)) {
    total = std::llround(seconds * 1000.0);
  } else if (!std::isnan(seconds)) {
    total = seconds < 0 ? -std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::max();
  }
  const char* sign = total < 0 ? "-" : "";
  // Safe: total is never INT64_MIN (the range check and the clamp both stay above it).
  const std::int64_t abs = total < 0 ? -total : total;
  // For 3661.5 seconds abs is 3661500: 1 hour leaves 61500, 1 minute leaves 1500, giving
  // "01:01:01.500". Hours may need more than two digits.
  const std::int64_t hours = abs / 3600000;
  std::int64_t rest = abs % 3600000;
  const std::int64_t minutes = rest / 60000;
  rest %= 60000;
  return fmt::format("{}{:02}:{:02}:{:02}.{:03}", sign, hours, minutes, rest / 1000, rest % 1000);
}

Result<std::string> NormalizeTimestamp(std::string_view s) {
  // Plain seconds are tried first; whatever is not a number, such as "01:02:03", goes on to the
  // three-part form.
  if (auto secs = ParseFloat(s)) {
    if (*secs < 0) return fail(errorf("timestamp cannot be negative: {}", s));
    if (!timestampInRange(*secs)) return fail(errorf("timestamp out of range: {}", s));
    return SecondsToTimestamp(*secs);
  }

  const std::vector<std::string_view> parts = split(s, ':');
  if (parts.size() != 3) return fail("expected HH:MM:SS[.mmm] format");
  auto hours = ParseInt(parts[0]);
  if (!hours) return fail(wrapf(hours.error(), "invalid hours: "));
  auto minutes = ParseInt(parts[1]);
  if (!minutes) return fail(wrapf(minutes.error(), "invalid minutes: "));
  auto secs = ParseFloat(parts[2]);
  if (!secs) return fail(wrapf(secs.error(), "invalid seconds: "));

  if (*hours < 0 || *minutes < 0 || *secs < 0) {
    return fail("timestamp components cannot be negative");
  }
  if (*minutes >= 60) {
    return fail(errorf("invalid minutes: must be less than 60, got {}", *minutes));
  }
  if (*secs >= 60) {
    return fail(errorf("invalid seconds: must be less than 60, got {}", text::FormatFloat(*secs)));
  }
  // "01:02:03.5" gives 3.5 + 3600 + 120 = 3723.5. Rounding may carry after the checks above:
  // "00:00:59.9996" comes out as "00:01:00.000".
  const double total =
      *secs + (static_cast<double>(*hours) * 3600.0 + static_cast<double>(*minutes) * 60.0);
  if (!timestampInRange(total)) return fail(errorf("timestamp out of range: {}", s));
  return SecondsToTimestamp(total);
}

}  // namespace quillora::flags
