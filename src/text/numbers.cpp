// Number and duration forms: shortest reals, natural JSON values, parsing of numbers and switches.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "text/text.hpp"

namespace quillora::text {

namespace {

// Unlike std::isdigit, this ignores the locale and accepts negative char values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds A to Z alone; other bytes must match exactly.
bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Mantissa digits ("d.ddd") of a shortest decimal.
std::string mantissa(const ShortestDecimal& d) {
  // Needs at least one digit. "125" becomes "1.25" and "5" stays "5", without a point.
  std::string m(1, d.Digits[0]);
  if (d.Digits.size() > 1) {
    m += '.';
    m.append(d.Digits, 1);
  }
  return m;
}

// digits [ '.' digits ] with at least one digit; `digit` tells which characters count.
template <class P>
bool scanMantissa(std::string_view s, std::size_t& i, P digit) {
  // Counts digits on both sides of the point, so "5." and ".5" pass but "." does not. On return
  // `i` stands at the first character not taken.
  std::size_t n = 0;
  while (i < s.size() && digit(s[i])) ++i, ++n;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++n;
  }
  return n > 0;
}

bool scanExponent(std::string_view s, std::size_t& i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Taken after the sign, so that a sign without digits is refused.
  std::size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start;
}

// Rough order of magnitude of a well-formed number (without sign and 0x prefix), in digits
// (decimal) or bits (hex); only its sign matters: above zero means too large, else too small.
long long orderOfMagnitude(std::string_view s, bool hex) {
  // In hex, "e" is a digit, so the exponent is marked by "p".
  std::size_t expAt = s.find_first_of(hex ? "pP" : "eE");
  std::string_view mant = s.substr(0, expAt);
  long long exp = 0;
  if (expAt != std::string_view::npos) {
    std::size_t i = expAt + 1;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    // Capped so that a very long exponent cannot overflow; the sign of the result stays clear
    // anyway.
    for (; i < s.size(); ++i) exp = std::min(exp * 10 + (s[i] - '0'), 1'000'000'000LL);
    if (neg) exp = -exp;
  }
  std::size_t dot = mant.find('.');
  std::size_t intLen = dot == std::string_view::npos ? mant.size() : dot;
  for (std::size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.' || mant[i] == '0') continue;
    // The first digit other than zero decides. "123e400" gives 3 + 400, too large; in "0.001e-400"
    // the digit comes after two zeros, giving -2 - 400, too small.
    long long mag =
        i < intLen ? static_cast<long long>(intLen - i) : -static_cast<long long>(i - intLen - 1);
    // A hex digit is worth four bits and the exponent already counts in bits.
    return hex ? mag * 4 + exp : mag + exp;
  }
  return -1;  // zero is never too large
}

}  // namespace

std::string FormatCredits(double v) {
  // Written as a negation so that NaN takes this branch too, along with zero, negatives and
  // amounts from 0.1 up.
  if (!(v > 0 && v < 0.1)) return fmt::format("{:.1f}", v);
  // Below a millionth the plain form would be a row of zeros.
  if (v < 1e-6) return fmt::format("{:.2g}", v);
  // Enough decimals for two significant digits: for 0.0123 the floor of the logarithm is -2, so 3
  // decimals give 0.012. For 0.05 that makes 0.050, and the loop below trims it to 0.05.
  const int decimals = 1 - static_cast<int>(std::floor(std::log10(v)));
  std::string out = fmt::format("{:.{}f}", v, decimals);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// Needs a finite value, since "inf" and "nan" have no exponent to split off; FormatFloat sorts
// those out first. Without a precision, to_chars gives the fewest digits that read back as the
// same double. 1234.5 becomes "1.2345e+03", hence Digits "12345" and Exp 3.
ShortestDecimal Shortest(double v) {
  ShortestDecimal d;
  // signbit also catches negative zero, which a comparison with 0 would miss.
  d.Negative = std::signbit(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.Digits += c;
  }
  std::string_view ex = sci.substr(e + 1);
  bool neg = ex[0] == '-';
  int x = 0;
  // Starts after the sign, because from_chars does not accept a plus.
  std::from_chars(ex.data() + 1, ex.data() + ex.size(), x);
  d.Exp = neg ? -x : x;
  return d;
}

std::string PlainDecimal(const ShortestDecimal& d) {
  std::string out = d.Negative ? "-" : "";
  const std::string& g = d.Digits;
  // The first digit belongs Exp places from the point: Digits "25" with Exp -3 gets two zeros and
  // gives 0.0025.
  if (d.Exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.Exp - 1), '0');
    out += g;
    return out;
  }
  // The number of digits before the point. With Exp 3 that is 4, so "12" is padded to 1200 and
  // "12345" is split into 1234.5.
  auto intLen = static_cast<std::size_t>(d.Exp) + 1;
  if (g.size() <= intLen) {
    out += g;
    out.append(intLen - g.size(), '0');
  } else {
    out.append(g, 0, intLen);
    out += '.';
    out.append(g, intLen);
  }
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  ShortestDecimal d = Shortest(v);
  // Exponents from -4 to 5 print plainly: 0.0001 and 100000 stay as they are, while 0.00001
  // becomes 1e-05 and 1000000 becomes 1e+06.
  if (d.Exp < -4 || d.Exp >= 6) {
    return fmt::format("{}{}e{}{:02d}", d.Negative ? "-" : "", mantissa(d), d.Exp < 0 ? '-' : '+',
                       std::abs(d.Exp));
  }
  return PlainDecimal(d);
}

namespace {

// Nesting beyond this prints as "..." instead of recursing further.
constexpr int kMaxValueDepth = 100;

// Builds the text recursively, with strings unquoted: {"a":1,"b":[true,null]} gives map[a:1
// b:[true <nil>]]. The result is for reading and cannot be parsed back reliably.
std::string formatValue(const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  if (depth > kMaxValueDepth) return "...";
  switch (v.type()) {
    case T::null:
      return "<nil>";
    case T::boolean:
      return v.get<bool>() ? "true" : "false";
    case T::string:
      return v.get_ref<const std::string&>();
    case T::number_integer:
      // Integers go through double, so a million prints as 1e+06 and values beyond 2^53 may lose
      // their last digits.
      return FormatFloat(static_cast<double>(v.get<std::int64_t>()));
    case T::number_unsigned:
      return FormatFloat(static_cast<double>(v.get<std::uint64_t>()));
    case T::number_float:
      return FormatFloat(v.get<double>());
    case T::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += formatValue(v[i], depth + 1);
      }
      return out + "]";
    }
    case T::object: {
      // The object's keys are already in byte order.
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        out += formatValue(value, depth + 1);
      }
      return out + "]";
    }
    case T::binary: {
      std::string out = "[";
      const auto& bytes = v.get_binary();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(bytes[i]);
      }
      return out + "]";
    }
    case T::discarded:
      break;
  }
  return "<nil>";
}

}  // namespace

std::string FormatValue(const nlohmann::json& v) { return formatValue(v, 0); }

namespace {

std::string formatSeconds(std::int64_t secs) {
  bool neg = secs < 0;
  // Magnitude as unsigned so the most negative value has a positive counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(secs) : static_cast<std::uint64_t>(secs);
  // Zero units are kept below the largest one: 3600 gives 1h0m0s, 3725 gives 1h2m5s and -90 gives
  // -1m30s.
  std::uint64_t h = u / 3600, m = u % 3600 / 60, s = u % 60;
  std::string sign = neg ? "-" : "";
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

}  // namespace

std::string FormatDuration(double seconds) {
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(seconds)) return "0s";
  constexpr double kMax = 9.2e18;  // stays inside the 64-bit range
  // Truncates towards zero, so 59.9 gives 59s and -0.5 gives 0s. The clamp also brings infinities
  // into range before the cast.
  double t = std::clamp(std::trunc(seconds), -kMax, kMax);
  return formatSeconds(static_cast<std::int64_t>(t));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  return formatSeconds(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::expected<std::int64_t, NumError> ParseIntText(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Catches both empty text and a sign standing alone.
  if (i == s.size()) return std::unexpected(NumError::Syntax);
  // Checks the whole text first, so that a long number with a stray letter is a syntax error and
  // not a range error.
  for (std::size_t k = i; k < s.size(); ++k) {
    if (!isDigit(s[k])) return std::unexpected(NumError::Syntax);
  }
  // Two's complement reaches one further on the negative side, so -9223372036854775808 must pass
  // while its positive counterpart must not.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63
                                  : static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max());
  std::uint64_t n = 0;
  for (; i < s.size(); ++i) {
    auto digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests n * 10 + digit against the limit without overflowing. At n = 922337203685477580 a
    // final 7 still fits the positive limit, but with 8 the quotient drops to 922337203685477579
    // and the number is refused.
    if (n > (limit - digit) / 10) return std::unexpected(NumError::Range);
    n = n * 10 + digit;
  }
  // Negated as unsigned, since 2^63 has no positive signed form to negate.
  if (neg) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

std::expected<double, NumError> ParseFloatText(std::string_view s) {
  const auto syntax = std::unexpected(NumError::Syntax);
  std::size_t i = 0;
  bool neg = false, signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    signed_ = true;
    i = 1;
  }
  std::string_view body = s.substr(i);
  const double inf = std::numeric_limits<double>::infinity();
  if (equalsIgnoreCaseASCII(body, "inf") || equalsIgnoreCaseASCII(body, "infinity")) {
    return neg ? -inf : inf;
  }
  // A signed "nan" is not taken here and ends as a syntax error, having no digits.
  if (!signed_ && equalsIgnoreCaseASCII(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }

  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  auto digitLike = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };

  // An underscore may only separate two digits (or follow the 0x prefix).
  std::string clean;
  clean.reserve(body.size());
  for (std::size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    if (c != '_') {
      clean += c;
      continue;
    }
    // Looks at the original text, not the cleaned one, so "1__2" fails because each underscore has
    // another beside it. "1_000" and "0x_1p0" pass, but "1_e5" does not.
    bool leftOK = k > 0 && (digitLike(body[k - 1]) || (hex && k == 2));
    bool rightOK = k + 1 < body.size() && digitLike(body[k + 1]);
    if (!leftOK || !rightOK) return syntax;
  }

  std::size_t p = 0;
  if (hex) {
    p = 2;
    if (!scanMantissa(clean, p, isHexDigit)) return syntax;
    // The exponent is required in hex: "0x1p4" is 16, while "0x10" is a syntax error.
    if (p >= clean.size() || (clean[p] != 'p' && clean[p] != 'P')) return syntax;
    ++p;
    if (!scanExponent(clean, p)) return syntax;
  } else {
    if (!scanMantissa(clean, p, isDigit)) return syntax;
    if (p < clean.size() && (clean[p] == 'e' || clean[p] == 'E')) {
      ++p;
      if (!scanExponent(clean, p)) return syntax;
    }
  }
  if (p != clean.size()) return syntax;

  double v = 0;
  // from_chars expects hex digits without the 0x prefix.
  const char* first = clean.data() + (hex ? 2 : 0);
  const char* last = clean.data() + clean.size();
  auto res =
      std::from_chars(first, last, v, hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports the same error for too large and too small and leaves v untouched, so the
    // text has to tell them apart. "1e400" is a range error, "1e-400" becomes zero.
    if (orderOfMagnitude(std::string_view(first, last), hex) > 0) {
      return std::unexpected(NumError::Range);
    }
    v = 0;  // underflow
  } else if (res.ec != std::errc() || res.ptr != last) {
    return syntax;
  }
  // The sign was cut off at the start and returns here, so "-0" gives negative zero.
  return neg ? -v : v;
}

// The spellings are matched exactly: "tRUE", "yes" or a surrounding space give nullopt, which
// differs from a parsed false.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// The input is quoted, so that blanks or an empty text remain visible in the message.
std::string NumErrorMessage(std::string_view input, NumError e) {
  return fmt::format("parsing {}: {}", Quote(input),
                     e == NumError::Range ? "value out of range" : "invalid syntax");
}

}  // namespace quillora::text
