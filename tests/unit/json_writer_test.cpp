#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "output/output.hpp"
#include "unit/vectors.hpp"

namespace quillora::output {
namespace {

using vectors::Case;

struct Buffers {
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
};

// A whole-number literal that fits a 64-bit integer (signed or unsigned) is kept as written.
bool exactInteger(const std::string& s) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  std::int64_t i;
  if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return true;
  std::uint64_t u;
  auto r = std::from_chars(first, last, u);
  return r.ec == std::errc() && r.ptr == last;
}

class JSONNumberVectors : public testing::TestWithParam<Case> {};
INSTANTIATE_TEST_SUITE_P(Vectors, JSONNumberVectors,
                         testing::ValuesIn(vectors::Load("json_number.json")), vectors::Name);

TEST_P(JSONNumberVectors, MatchesVector) {
  const Case& c = GetParam();
  ASSERT_EQ(c.LoadError, "");
  const std::string in = c.Raw["in"];
  if (c.Raw["kind"] == "number") {
    auto bits =
        static_cast<std::uint64_t>(std::stoull(c.Raw["in_bits"].get<std::string>(), nullptr, 16));
    auto got = WriteJSON(nlohmann::json(std::bit_cast<double>(bits)), false);
    if (c.Error().empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.Out());
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.Out());
    }
    return;
  }
  // round_trip: read and written again, indented.
  auto v = ParseJSON(in);
  ASSERT_TRUE(v.has_value());
  auto got = WriteJSON(*v, true);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, exactInteger(in) ? in : c.Out());
}

class JSONEscapeVectors : public testing::TestWithParam<Case> {};
INSTANTIATE_TEST_SUITE_P(Vectors, JSONEscapeVectors,
                         testing::ValuesIn(vectors::Load("json_escape.json")), vectors::Name);

TEST_P(JSONEscapeVectors, MatchesVector) {
  const Case& c = GetParam();
  ASSERT_EQ(c.LoadError, "");
  std::string got = JSONString(c.In());
  if (c.Raw.contains("out_alt")) {
    EXPECT_TRUE(got == c.Out() || got == c.Raw["out_alt"].get<std::string>()) << got;
  } else {
    EXPECT_EQ(got, c.Out());
  }
  // The same escaping applies to string values and object keys inside documents.
  nlohmann::json doc;
  doc[c.In()] = c.In();
  auto whole = WriteJSON(doc, false);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "{" + got + ":" + got + "}");
}

TEST(JSONWriter, ExactIntegersAndLayout) {
  auto v = ParseJSON(R"({"big": 12345678901234567890, "neg": -9223372036854775808,
                         "over": 18446744073709551616, "nested": {"b": [], "a": [{}]}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteJSON(*v, false).value(),
            R"({"big":12345678901234567890,"neg":-9223372036854775808,)"
            R"("nested":{"a":[{}],"b":[]},"over":18446744073709552000})");
  EXPECT_EQ(WriteJSON(*v, true).value(),
            "{\n"
            "  \"big\": 12345678901234567890,\n"
            "  \"neg\": -9223372036854775808,\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"over\": 18446744073709552000\n"
            "}");
}

TEST(JSONWriter, KeysInByteOrder) {
  nlohmann::json v = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a_b", 4}, {"ab", 5}};
  EXPECT_EQ(WriteJSON(v, false).value(), "{\"B\":2,\"a_b\":4,\"ab\":5,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JSONWriter, NonFiniteNumbersFailAnywhere) {
  nlohmann::json v = {{"ok", 1}, {"list", {1, std::numeric_limits<double>::infinity()}}};
  auto got = WriteJSON(v, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json: unsupported value: +Inf");
}

TEST(JSONParse, RefusesTrailingDataAndNonJSON) {
  for (const char* bad : {"", "   ", "{\"a\":1} x", "{\"a\":1}{}", "<html>", "{\"a\":}", "[1,]"}) {
    EXPECT_FALSE(ParseJSON(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ParseJSON(" {\"a\":1}\n").has_value());
}

TEST(JSONPrinters, RawIsSortedAndRenumbered) {
  Buffers b;
  PrintJSONRaw(b.io, R"({"z": 1.50, "a": "x & y", "m": [1.0, 1e2, 0.0000001]})");
  EXPECT_EQ(b.out.str(),
            "{\n"
            "  \"a\": \"x \\u0026 y\",\n"
            "  \"m\": [\n"
            "    1,\n"
            "    100,\n"
            "    1e-7\n"
            "  ],\n"
            "  \"z\": 1.5\n"
            "}\n");
  EXPECT_EQ(b.err.str(), "");
}

TEST(JSONPrinters, RawPassesNonJSONThrough) {
  for (std::string bad :
       {std::string(""), std::string("<html>oops</html>"), std::string("{\"a\":1} trailing"),
        std::string("[1e400]"), std::string("\xff\xfe")}) {
    Buffers b;
    PrintJSONRaw(b.io, bad);
    EXPECT_EQ(b.out.str(), bad + "\n");
    Buffers l;
    PrintJSONLRaw(l.io, bad);
    EXPECT_EQ(l.out.str(), bad + "\n");
    EXPECT_EQ(b.err.str() + l.err.str(), "");
  }
}

TEST(JSONPrinters, DeepDocuments) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Buffers b;
  PrintJSONLRaw(b.io, deep);
  EXPECT_EQ(b.out.str(), deep + "\n");
  auto v = ParseJSON(R"({"a":[[{"b":[1]}]]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteJSON(*v, true).value(),
            "{\n"
            "  \"a\": [\n"
            "    [\n"
            "      {\n"
            "        \"b\": [\n"
            "          1\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  ]\n"
            "}");
}

TEST(JSONPrinters, LinesAreCompact) {
  Buffers b;
  PrintJSONLRaw(b.io, "[{\"id\": 1, \"t\": \"<a>\"},\n {\"id\": 2},\n {\"id\": 3}]");
  EXPECT_EQ(b.out.str(), "[{\"id\":1,\"t\":\"\\u003ca\\u003e\"},{\"id\":2},{\"id\":3}]\n");
  Buffers c;
  PrintJSONL(c.io, {{"description", "Q&A"}, {"n", 2}});
  EXPECT_EQ(c.out.str(), "{\"description\":\"Q\\u0026A\",\"n\":2}\n");
}

TEST(JSONPrinters, EncodingFailure) {
  nlohmann::json bad = {{"x", std::numeric_limits<double>::quiet_NaN()}};
  Buffers l;
  PrintJSONL(l.io, bad);
  EXPECT_EQ(l.out.str(), "");
  EXPECT_EQ(l.err.str(), "Error marshaling JSON: json: unsupported value: NaN\n");
  Buffers j;
  PrintJSON(j.io, bad);
  EXPECT_EQ(j.out.str() + j.err.str(), "");
}

}  // namespace
}  // namespace quillora::output
