/*
 * Checks the text functions in two ways: against JSON vector files, and against tables written
 * here for edge cases. For a vector suite, vectors::Load turns the entries of one file into Case
 * parameters, VectorTest stops a case that failed to load, and the test body compares the
 * function's result with the decoded expectation. Entries whose input or result is not a plain
 * string are read through Raw instead of In() and Out(). The parsing suites branch on Error():
 * when it is set, Out() holds the expected error message instead of the value.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>

#include "unit/vectors.hpp"

namespace quillora::text {
namespace {

using vectors::Case;

class VectorTest : public testing::TestWithParam<Case> {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, which would otherwise read fields
  // from the null Raw of a failed load.
  void SetUp() override { ASSERT_EQ(GetParam().LoadError, ""); }
};

// gtest takes the suite name from the fixture class, so each vector file needs a class of its own.
// A case then appears as, for example, Vectors/TextQuote.MatchesVector/case0.
#define QUILLORA_VECTOR_SUITE(Suite, file) \
  class Suite : public VectorTest {};      \
  INSTANTIATE_TEST_SUITE_P(Vectors, Suite, testing::ValuesIn(vectors::Load(file)), vectors::Name)

// The double travels as its 64-bit pattern in hexadecimal, because JSON numbers cannot express NaN
// or infinity. For example, "3ff8000000000000" gives 1.5.
double fromBits(const Case& c) {
  return std::bit_cast<double>(
      static_cast<std::uint64_t>(std::stoull(c.Raw["in_bits"].get<std::string>(), nullptr, 16)));
}

// Meant for failing cases: any kind other than "range", even an empty one, maps to Syntax.
NumError errorKind(const Case& c) {
  return c.Error() == "range" ? NumError::Range : NumError::Syntax;
}

QUILLORA_VECTOR_SUITE(TextQuote, "quote.json");
TEST_P(TextQuote, MatchesVector) { EXPECT_EQ(Quote(GetParam().In()), GetParam().Out()); }

QUILLORA_VECTOR_SUITE(TextFormatFloat, "float_v.json");
TEST_P(TextFormatFloat, MatchesVector) {
  EXPECT_EQ(FormatFloat(fromBits(GetParam())), GetParam().Out());
}

QUILLORA_VECTOR_SUITE(TextFormatValue, "value_v.json");
TEST_P(TextFormatValue, MatchesVector) {
  // The input string is itself JSON text, so it is parsed a second time to get the value to
  // format.
  auto v = nlohmann::json::parse(GetParam().In());
  EXPECT_EQ(FormatValue(v), GetParam().Out());
}

QUILLORA_VECTOR_SUITE(TextFormatDuration, "duration.json");
TEST_P(TextFormatDuration, MatchesVector) {
  // The input is a JSON number, so In(), which asks for a string, would throw. Values must stay
  // within about 9.2e9 seconds, or the nanosecond count below no longer fits in 64 bits.
  double secs = GetParam().Raw["in"].get<double>();
  EXPECT_EQ(FormatDuration(secs), GetParam().Out());
  // The same span given as nanoseconds reads the same.
  auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
  EXPECT_EQ(FormatDuration(ns), GetParam().Out());
}

QUILLORA_VECTOR_SUITE(TextTrimSpace, "trim_space.json");
TEST_P(TextTrimSpace, MatchesVector) { EXPECT_EQ(TrimSpace(GetParam().In()), GetParam().Out()); }

QUILLORA_VECTOR_SUITE(TextToLower, "to_lower.json");
TEST_P(TextToLower, MatchesVector) { EXPECT_EQ(ToLower(GetParam().In()), GetParam().Out()); }

QUILLORA_VECTOR_SUITE(TextEqualFold, "equal_fold.json");
TEST_P(TextEqualFold, MatchesVector) {
  const auto& in = GetParam().Raw["in"];
  std::string a = in[0], b = in[1];
  bool want = GetParam().Raw["out"];
  EXPECT_EQ(EqualFold(a, b), want);
  // Swapping the arguments catches a comparison that folds just one side.
  EXPECT_EQ(EqualFold(b, a), want) << "not symmetric";
}

QUILLORA_VECTOR_SUITE(TextParseInt, "parse_int.json");
TEST_P(TextParseInt, MatchesVector) {
  const Case& c = GetParam();
  auto r = ParseIntText(c.In());
  if (c.Error().empty()) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::to_string(*r), c.Out());
  } else {
    // The streamed *r is evaluated only when the assertion fails, which is when r does hold a
    // value.
    ASSERT_FALSE(r.has_value()) << "parsed as " << *r;
    EXPECT_EQ(r.error(), errorKind(c));
    EXPECT_EQ(NumErrorMessage(c.In(), r.error()), c.Out());
  }
}

QUILLORA_VECTOR_SUITE(TextParseFloat, "parse_float.json");
TEST_P(TextParseFloat, MatchesVector) {
  const Case& c = GetParam();
  auto r = ParseFloatText(c.In());
  if (c.Error().empty()) {
    ASSERT_TRUE(r.has_value());
    // Comparing the formatted text lets NaN match and tells -0 from 0, neither of which == on
    // doubles would do.
    EXPECT_EQ(FormatFloat(*r), c.Out());
  } else {
    ASSERT_FALSE(r.has_value()) << "parsed as " << *r;
    EXPECT_EQ(r.error(), errorKind(c));
    EXPECT_EQ(NumErrorMessage(c.In(), r.error()), c.Out());
  }
}

QUILLORA_VECTOR_SUITE(TextParseBool, "parse_bool_go.json");
TEST_P(TextParseBool, MatchesVector) {
  const Case& c = GetParam();
  auto r = ParseBoolText(c.In());
  if (c.Error().empty()) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r ? "true" : "false", c.Out());
  } else {
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(NumErrorMessage(c.In(), NumError::Syntax), c.Out());
  }
}

// Underscores may stand between digits or after the hex prefix, but not beside a point or an
// exponent letter. Overflow is a range error while underflow gives a signed zero: "0x1p2000"
// fails, "-1e-400" reads as "-0". A zero mantissa stays 0 however large its exponent. "0x.8p1" is
// 0.5 times 2, so 1.
TEST(TextParseFloatForms, ExtremesAndSeparators) {
  struct {
    const char* in;
    const char* want;  // %v form, or "syntax" / "range"
  } cases[] = {
      {"0x1.8p1", "3"},
      {"0X_1P-2", "0.25"},
      {"1e1_0", "1e+10"},
      {"1_e5", "syntax"},
      {"1._5", "syntax"},
      {"0x1p2000", "range"},
      {"0x1p-2000", "0"},
      {"-1e-400", "-0"},
      {"1e99999999999999999999", "range"},
      {"0e99999999999999999999", "0"},
      {"+nan", "syntax"},
      {"infin", "syntax"},
      {"1e+", "syntax"},
      {"0x.8p1", "1"},
      {"0x1.p0", "1"},
      {"0xp1", "syntax"},
      {"1.5e", "syntax"},
      {"++1", "syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseFloatText(c.in);
    std::string got = r ? FormatFloat(*r) : r.error() == NumError::Range ? "range" : "syntax";
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(TextParseIntForms, SyntaxBeatsOverflow) {
  // Twenty nines already overflow 64 bits, yet the trailing x decides the error, so the parser may
  // not report range before it has checked the remaining text.
  EXPECT_EQ(ParseIntText("99999999999999999999x").error(), NumError::Syntax);
  EXPECT_EQ(ParseIntText("-").error(), NumError::Syntax);
}

// Fractions are cut toward zero, and -0.9 loses its sign with them. The smallest nanosecond count
// is about -9223372036.85 seconds, which is 2562047 hours plus 2836 seconds, or 47m16s. Huge
// second counts end at a common limit, so 1e300 and 9.2e18 read alike.
TEST(TextDurationForms, SubSecondAndExtremes) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(milliseconds(1999)), "1s");
  EXPECT_EQ(FormatDuration(milliseconds(-1500)), "-1s");
  EXPECT_EQ(FormatDuration(nanoseconds::min()), "-2562047h47m16s");
  EXPECT_EQ(FormatDuration(-0.9), "0s");
  EXPECT_EQ(FormatDuration(1e300), FormatDuration(9.2e18));
}

// A charge above nothing never reads as 0.0; from 0.1 up one decimal, as before.
TEST(TextCreditForms, SmallFiguresKeepTwoSignificantDigits) {
  // 0.0999 rounds to two digits as 0.10 and drops the trailing zero. 2.25 is exact in binary, so
  // the tie goes to the even digit, 2.2. Negative amounts take the one-decimal form even when
  // small.
  const std::pair<double, const char*> cases[] = {
      {0, "0.0"},
      {0.02, "0.02"},
      {0.0012, "0.0012"},
      {0.057, "0.057"},
      {0.05749, "0.057"},
      {0.0999, "0.1"},
      {0.1, "0.1"},
      {0.14, "0.1"},
      {2.25, "2.2"},
      {12.5, "12.5"},
      {1500, "1500.0"},
      {0.00000123, "0.0000012"},
      {0.000000123, "1.2e-07"},
      {-0.02, "-0.0"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(FormatCredits(v), want) << v;
}

// In the coloured status the three m sequences take no cells, leaving the dot, a space and "Done":
// 1 + 1 + 4 = 6. The K sequence is skipped as well.
TEST(TextDisplayWidth, CountsTerminalCells) {
  struct {
    const char* in;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe4\xb8\xad\xe6\x96\x87", 4},                      // two CJK characters
      {"e\xcc\x81", 1},                                     // combining accent takes no cell
      {"\xf0\x9f\x98\x80", 2},                              // emoji
      {"\x1b[32;1m\xe2\x97\x8f \x1b[0;22mDone\x1b[0m", 6},  // coloured status
      {"\x1b[0K", 0},
      {"\x1b[2J", 3},  // not a colour sequence: ESC takes no cell, the rest counts
      {"a\xff", 2},    // an invalid byte takes one cell
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.in), c.want) << Quote(c.in);
}

TEST(TextFormatValueForms, DeepNestingIsCut) {
  auto v = nlohmann::json::parse(std::string(5000, '[') + std::string(5000, ']'));
  std::string got = FormatValue(v);
  EXPECT_NE(got.find("[...]"), std::string::npos);
  // Printing all levels would take at least 10000 brackets, so the size limit proves that the
  // nesting is cut and not merely marked.
  EXPECT_LT(got.size(), 300u);
}

TEST(TextCase, ToUpperAndInvalidBytes) {
  // The two-byte letter c7 86 has a single capital, c7 84, while the sharp s has no one-letter
  // capital in the simple mapping and stays.
  EXPECT_EQ(ToUpper("output files \xc7\x86 \xc3\x9f"), "OUTPUT FILES \xc7\x84 \xc3\x9f");
  // The literals are split because a hex escape takes in all hex digits that follow, and B is one.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\xff"
            "b");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  // The right side is U+FFFD, the character decoders often put in place of a bad byte; the two
  // must still differ.
  EXPECT_FALSE(EqualFold("\xff", "\xef\xbf\xbd"));
  EXPECT_FALSE(EqualFold("ab", "a"));
}

// Service text on a terminal: no control character and no stray byte reaches it raw, and
// everything a person would read stays as it was.
TEST(TextPrintable, EscapesControlsAndInvalidBytesOnly) {
  using namespace std::string_literals;
  // std::string fields and the s suffix keep the embedded NUL, where a plain char pointer would
  // end the text. A C1 control is shown by its code point, so c2 9b and a lone 9b both become
  // \x9b. Backslashes are not doubled, so the result cannot be turned back into the input.
  struct {
    std::string in, want;
  } cases[] = {
      {"\x1b", "\\x1b"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},                  // CSI
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},            // OSC ended by BEL
      {"\x1b]8;;http://x\x1b\\link", "\\x1b]8;;http://x\\x1b\\link"},  // OSC ended by ST
      {"a\rb", "a\\x0db"},
      {"a\nSaved: /etc/passwd", "a\\x0aSaved: /etc/passwd"},
      {"a\tb", "a\\x09b"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85\xc2\x9b\xc2\x80\xc2\x9f", "\\x85\\x9b\\x80\\x9f"},  // C1 controls as UTF-8
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},                      // just past C1: kept
      {"\x9b"
       "31m",
       "\\x9b31m"},                         // a lone C1 byte is not UTF-8
      {"\xff\xfe", "\\xff\\xfe"},           // never UTF-8
      {"\xe4\xb8", "\\xe4\\xb8"},           // cut sequence
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"Caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87", "Caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87"},  // wide
      {"\xf0\x9f\x8e\x99 e\xcc\x81", "\xf0\x9f\x8e\x99 e\xcc\x81"},  // emoji, combining mark
      {"back\\slash \"quoted\" ~", "back\\slash \"quoted\" ~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << Quote(c.in);
}

TEST(TextPrintable, KeepNewlinesLeavesOnlyTheLineBreak) {
  // Of a CRLF pair the carriage return is still escaped, since alone it could move the cursor back
  // over the line.
  EXPECT_EQ(Printable("download errors:\n  a\x1b]0;x\x07.mp3: 500\r\n", Newlines::Keep),
            "download errors:\n  a\\x1b]0;x\\x07.mp3: 500\\x0d\n");
  EXPECT_EQ(Printable("\t\x0b\x0c\xc2\x85", Newlines::Keep), "\\x09\\x0b\\x0c\\x85");
}

}  // namespace
}  // namespace quillora::text
