/*
 * Checks the low-level converters behind the flag parsers: key=value splitting, booleans,
 * integers, decimal numbers and timestamps. They share some habits that the tables fix:
 * surrounding blanks are ignored, and failures come back as exact messages that callers can put
 * their own prefix before. The two timestamp functions differ on purpose-built extremes:
 * formatting a number of seconds always gives a text, while normalising user input reports what is
 * out of range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "flags/structured.hpp"
#include "flags_test_helpers.hpp"

namespace quillora::flags {
namespace {

using flagstest::errorText;
using flagstest::expectResult;

TEST(ParseStructuredTest, Cases) {
  struct Case {
    std::string value;
    // The key that receives the value when it contains no "=" at all; it may be empty, and the
    // value is then stored under an empty key.
    std::string defaultKey;
    StructuredValue want;
    std::string err;
  };
  // A piece without "=" is appended to the latest key with a comma: in "a=1,b=2,a=3,x" the second
  // a replaces 1 with 3, then x makes it "3,x". Blanks round pieces go, so "a, b" becomes "a,b",
  // and empty pieces are skipped. If such a piece comes before any key, the value is refused.
  // Trimming includes Unicode spaces such as U+00A0 and U+3000, and errors quote the text after
  // the outer trim.
  const std::vector<Case> cases = {
      {"mp3", "format", {{"format", "mp3"}}, ""},
      {"  mp3  ", "format", {{"format", "mp3"}}, ""},
      {"a,b", "uuid", {{"uuid", "a,b"}}, ""},
      {"x", "", {{"", "x"}}, ""},
      {"format=mp3,,bitrate=128,", "format", {{"format", "mp3"}, {"bitrate", "128"}}, ""},
      {" a = 1 ,  b=2 ", "k", {{"a", "1"}, {"b", "2"}}, ""},
      {"a=1,a=2", "k", {{"a", "2"}}, ""},
      {"a=1,b=2,a=3,x", "k", {{"a", "3,x"}, {"b", "2"}}, ""},
      {"outgoing_services=a,b", "k", {{"outgoing_services", "a,b"}}, ""},
      {"k=a, b", "k", {{"k", "a,b"}}, ""},
      {"note=x=y", "k", {{"note", "x=y"}}, ""},
      {"k=", "k", {{"k", ""}}, ""},
      {"Format = MP3", "format", {{"Format", "MP3"}}, ""},
      // Quotes and backslashes are ordinary characters: no quoting protects a comma.
      {"k=\"a, b\",j=\\,", "k", {{"k", "\"a,b\""}, {"j", "\\"}}, ""},
      {"\u00a0k=v\u3000", "d", {{"k", "v"}}, ""},
      {"mp3,bitrate=128",
       "format",
       {},
       R"(unexpected token without key: "mp3" in "mp3,bitrate=128")"},
      {" mp3 ,b=1 ", "format", {}, R"(unexpected token without key: "mp3" in "mp3 ,b=1")"},
      {"=x", "k", {}, R"(empty key in structured value: "=x")"},
      {"a=1,=2", "k", {}, R"(empty key in structured value: "a=1,=2")"},
      {"a=1, =2", "k", {}, R"(empty key in structured value: "a=1, =2")"},
      {"", "k", {}, "empty structured value"},
      {" \t\n ", "k", {}, "empty structured value"},
      {"\u00a0\u2003", "k", {}, "empty structured value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    expectResult(ParseStructured(c.value, c.defaultKey), c.want, c.err);
  }
}

TEST(ParseBoolTest, Cases) {
  // Case and surrounding whitespace do not matter, but the set of words is closed: one-letter
  // forms such as "t" or "y" are refused below.
  for (const char* s : {"1", "true", "yes", "on", " YES ", "On", "TRUE", "\ttrue\n"}) {
    SCOPED_TRACE(s);
    expectResult(ParseBool(s), true, "");
  }
  for (const char* s : {"0", "false", "no", "off", "Off ", "FALSE"}) {
    SCOPED_TRACE(s);
    expectResult(ParseBool(s), false, "");
  }
  // The message shows the word trimmed and in lower case, so "  MAYBE  " is reported as "maybe".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"y", R"(invalid boolean value: "y")"}, {"  MAYBE  ", R"(invalid boolean value: "maybe")"},
      {"2", R"(invalid boolean value: "2")"}, {"t", R"(invalid boolean value: "t")"},
      {"", R"(invalid boolean value: "")"},
  };
  for (const auto& [in, err] : bad) {
    SCOPED_TRACE(in);
    EXPECT_EQ(errorText(ParseBool(in)), err);
  }
}

TEST(ParseIntTest, Cases) {
  struct Case {
    std::string in;
    std::int64_t want;
    std::string err;
  };
  // Decimal digits with an optional sign, so "007" is 7 and not octal. Both ends of the 64-bit
  // range are accepted; one step beyond gives "value out of range", which is kept apart from
  // "invalid syntax". Errors quote the trimmed text.
  const std::vector<Case> cases = {
      {"42", 42, ""},
      {" -7 ", -7, ""},
      {"+5", 5, ""},
      {"007", 7, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"abc", 0, R"(parsing "abc": invalid syntax)"},
      {" 12x ", 0, R"(parsing "12x": invalid syntax)"},
      {"1.5", 0, R"(parsing "1.5": invalid syntax)"},
      {"1_000", 0, R"(parsing "1_000": invalid syntax)"},
      {"1e3", 0, R"(parsing "1e3": invalid syntax)"},
      {"0x10", 0, R"(parsing "0x10": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(parsing "-9223372036854775809": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    expectResult(ParseInt(c.in), c.want, c.err);
  }
}

TEST(ParseFloatTest, Cases) {
  struct Case {
    std::string in;
    double want;
    std::string err;
  };
  // A number too small for a double quietly becomes 0, as with 1e-400, while one too large is an
  // error. A digit may be missing on one side of the point, but not on both, and an exponent needs
  // its digits.
  const std::vector<Case> cases = {
      {"1.5", 1.5, ""},
      {" 2 ", 2, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"-0.25", -0.25, ""},
      {"+3", 3, ""},
      {"1e3", 1000, ""},
      {"1E-2", 0.01, ""},
      {"2.5e+1", 25, ""},
      {"1e-400", 0, ""},
      // Only ordinary decimal notation: no infinity, NaN, hex or digit separators.
      {"inf", 0, R"(parsing "inf": invalid syntax)"},
      {"-Infinity", 0, R"(parsing "-Infinity": invalid syntax)"},
      {"NaN", 0, R"(parsing "NaN": invalid syntax)"},
      {"0x1p-2", 0, R"(parsing "0x1p-2": invalid syntax)"},
      {"1_000", 0, R"(parsing "1_000": invalid syntax)"},
      {"1e", 0, R"(parsing "1e": invalid syntax)"},
      {".", 0, R"(parsing ".": invalid syntax)"},
      {"-", 0, R"(parsing "-": invalid syntax)"},
      {"1.2.3", 0, R"(parsing "1.2.3": invalid syntax)"},
      {"1,5", 0, R"(parsing "1,5": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"1e400", 0, R"(parsing "1e400": value out of range)"},
      {" -1e400 ", 0, R"(parsing "-1e400": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    expectResult(ParseFloat(c.in), c.want, c.err);
  }
}

TEST(SecondsToTimestampTest, Cases) {
  // Seconds are rounded to whole milliseconds before being split, so 59.9996 becomes 60000 ms and
  // then 00:01:00.000. The sign is lost when the rounded count is zero. Hours may exceed two
  // digits. Values beyond the 64-bit count are held at its maximum, 9223372036854775807 ms, which
  // reads 2562047788015:12:55.807; NaN gives zero.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "00:00:00.000"},
      {0.0005, "00:00:00.001"},  // halves go away from zero
      {0.0004, "00:00:00.000"},
      {12.5, "00:00:12.500"},
      {90, "00:01:30.000"},
      {3723.5, "01:02:03.500"},
      {59.9996, "00:01:00.000"},  // rounding carries into the minutes
      {3599.9999, "01:00:00.000"},
      {360000, "100:00:00.000"},
      {-5, "-00:00:05.000"},
      {-0.0004, "00:00:00.000"},
      {std::numeric_limits<double>::infinity(), "2562047788015:12:55.807"},
      {1e300, "2562047788015:12:55.807"},
      {std::nan(""), "00:00:00.000"},
  };
  for (const auto& [secs, want] : cases) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(SecondsToTimestamp(secs), want);
  }
}

TEST(NormalizeTimestampTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  // Plain seconds may pass 60, so "90" is 00:01:30, but in the three-part form minutes and seconds
  // must stay below it. That check comes before rounding: 59.9996 passes and then carries, turning
  // 0:59:59.9996 into 01:00:00.000. Hours and minutes are whole numbers; seconds may have a
  // fraction. 1e16 seconds would be 1e19 ms, above the 64-bit maximum of about 9.2e18. Negative
  // and out-of-range messages quote the input untrimmed.
  const std::vector<Case> cases = {
      {"90", "00:01:30.000", ""},
      {"12.5", "00:00:12.500", ""},
      {" 90 ", "00:01:30.000", ""},
      {"-0", "00:00:00.000", ""},
      {"1:2:3", "01:02:03.000", ""},
      {"01:02:03.4567", "01:02:03.457", ""},
      {"100:00:00", "100:00:00.000", ""},
      {" 1:02:03 ", "01:02:03.000", ""},
      {"1 : 02 : 03", "01:02:03.000", ""},
      {"0:0:59.9996", "00:01:00.000", ""},
      {"0:59:59.9996", "01:00:00.000", ""},
      {"-5", "", "timestamp cannot be negative: -5"},
      {" -5 ", "", "timestamp cannot be negative:  -5 "},
      {"-1:00:00", "", "timestamp components cannot be negative"},
      {"0:-1:00", "", "timestamp components cannot be negative"},
      {"0:00:-0.5", "", "timestamp components cannot be negative"},
      {"1:60:00", "", "invalid minutes: must be less than 60, got 60"},
      {"0:0:60", "", "invalid seconds: must be less than 60, got 60"},
      {"0:0:75.25", "", "invalid seconds: must be less than 60, got 75.25"},
      {"1:30", "", "expected HH:MM:SS[.mmm] format"},
      {"1:2:3:4", "", "expected HH:MM:SS[.mmm] format"},
      {"", "", "expected HH:MM:SS[.mmm] format"},
      {"inf", "", "expected HH:MM:SS[.mmm] format"},
      {"a:00:00", "", R"(invalid hours: parsing "a": invalid syntax)"},
      {"1.5:00:00", "", R"(invalid hours: parsing "1.5": invalid syntax)"},
      {"1:x:00", "", R"(invalid minutes: parsing "x": invalid syntax)"},
      {"1:00:nan", "", R"(invalid seconds: parsing "nan": invalid syntax)"},
      {"1:00:1e400", "", R"(invalid seconds: parsing "1e400": value out of range)"},
      // The order of the checks: hours are converted first, the ranges checked last.
      {"x:y:z", "", R"(invalid hours: parsing "x": invalid syntax)"},
      {"-1:60:60", "", "timestamp components cannot be negative"},
      {"0:60:60", "", "invalid minutes: must be less than 60, got 60"},
      // Finite but too large for a millisecond count.
      {"1e16", "", "timestamp out of range: 1e16"},
      {"99999999999999999:00:00", "", "timestamp out of range: 99999999999999999:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    expectResult(NormalizeTimestamp(c.in), c.want, c.err);
  }
}

}  // namespace
}  // namespace quillora::flags
