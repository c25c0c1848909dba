/*
 * Checks how JSON is read, written and printed. Numbers and escapes are compared with vector
 * files; the other tests cover layout, key order, the nesting limit, text in chunks and the split
 * of one member from its document. Most results are turned back into text by WriteJSON and
 * compared in that form. Chunked and whole reading must agree in values and in error messages, and
 * the printers write to string streams so that both output streams can be examined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "output/output.hpp"
#include "unit/vectors.hpp"

namespace quillora::json {
namespace {

using vectors::Case;

// The IO points at the streams beside it, so a Buffers has to stay where it was made.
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
  // The whole text must be used up: for 1.5 or 1e3 the conversion succeeds but stops after the 1,
  // so they do not count. "-0" does count.
  if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return true;
  // Tried second, for values from 9223372036854775808 to 18446744073709551615, which the signed
  // type cannot hold.
  std::uint64_t u;
  auto r = std::from_chars(first, last, u);
  return r.ec == std::errc() && r.ptr == last;
}

class JSONNumberVectors : public testing::TestWithParam<Case> {};
INSTANTIATE_TEST_SUITE_P(Vectors, JSONNumberVectors,
                         testing::ValuesIn(vectors::Load("json_number.json")), vectors::Name);

TEST_P(JSONNumberVectors, MatchesVector) {
  const Case& c = GetParam();
  // A case can carry a load error instead of data; it is reported here before any field is used.
  ASSERT_EQ(c.LoadError, "");
  const std::string in = c.Raw["in"];
  if (c.Raw["kind"] == "number") {
    // The number comes as the hex digits of its 64 bits, so no decimal conversion stands between
    // the vector and the writer: 3ff8000000000000 is 1.5.
    auto bits =
        static_cast<std::uint64_t>(std::stoull(c.Raw["in_bits"].get<std::string>(), nullptr, 16));
    auto got = WriteJSON(nlohmann::json(std::bit_cast<double>(bits)), false);
    if (c.Error().empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.Out());
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // For a case that must fail, Out() holds the expected error message.
      EXPECT_EQ(got.error().message(), c.Out());
    }
    return;
  }
  // round_trip: read and written again, indented.
  auto v = ParseJSON(in);
  ASSERT_TRUE(v.has_value());
  auto got = WriteJSON(*v, true);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // An integer that fits 64 bits must come back digit for digit, even where the vector expects
  // otherwise: 9007199254740993 has no exact 64-bit real but is kept.
  EXPECT_EQ(*got, exactInteger(in) ? in : c.Out());
}

class JSONEscapeVectors : public testing::TestWithParam<Case> {};
INSTANTIATE_TEST_SUITE_P(Vectors, JSONEscapeVectors,
                         testing::ValuesIn(vectors::Load("json_escape.json")), vectors::Name);

TEST_P(JSONEscapeVectors, MatchesVector) {
  const Case& c = GetParam();
  ASSERT_EQ(c.LoadError, "");
  std::string got = JSONString(c.In());
  // Some cases allow a second spelling of the same string.
  if (c.Raw.contains("out_alt")) {
    EXPECT_TRUE(got == c.Out() || got == c.Raw["out_alt"].get<std::string>()) << got;
  } else {
    EXPECT_EQ(got, c.Out());
  }
  // The same escaping applies to string values and object keys inside documents.
  nlohmann::json doc;
  // Indexing a null value by a string turns it into an object, here with the text as both its key
  // and its value.
  doc[c.In()] = c.In();
  auto whole = WriteJSON(doc, false);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "{" + got + ":" + got + "}");
}

TEST(JSONWriter, ExactIntegersAndLayout) {
  // "over" is 2^64, one more than an unsigned 64-bit integer holds, so it is read as a real and
  // written with its shortest digits, filled up with zeros.
  auto v = ParseJSON(R"({"big": 12345678901234567890, "neg": -9223372036854775808,
                         "over": 18446744073709551616, "nested": {"b": [], "a": [{}]}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteJSON(*v, false).value(),
            R"({"big":12345678901234567890,"neg":-9223372036854775808,)"
            R"("nested":{"a":[{}],"b":[]},"over":18446744073709552000})");
  // Empty arrays and objects stay closed on one line even when the rest is indented.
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

// Bytes decide, not letters: "B" (42) comes before "a", "a_b" before "ab" because the underscore
// is 5f and b is 62, and the two-byte letter starting with c3 comes last.
TEST(JSONWriter, KeysInByteOrder) {
  nlohmann::json v = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a_b", 4}, {"ab", 5}};
  EXPECT_EQ(WriteJSON(v, false).value(), "{\"B\":2,\"a_b\":4,\"ab\":5,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JSONWriter, NonFiniteNumbersFailAnywhere) {
  // The infinity sits inside a list beside good values, and still the whole document is refused.
  nlohmann::json v = {{"ok", 1}, {"list", {1, std::numeric_limits<double>::infinity()}}};
  auto got = WriteJSON(v, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json: unsupported value: +Inf");
}

TEST(JSONParse, RefusesTrailingDataAndNonJSON) {
  // Empty and blank texts are errors too, and so is a second value after the first; only white
  // space may surround the value, as the last check shows.
  for (const char* bad : {"", "   ", "{\"a\":1} x", "{\"a\":1}{}", "<html>", "{\"a\":}", "[1,]"}) {
    EXPECT_FALSE(ParseJSON(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ParseJSON(" {\"a\":1}\n").has_value());
}

// Up to 512 levels of arrays and objects read; one more fails with a clear message, whichever
// entry of the reader is used. Brackets inside strings are text.
TEST(JSONRead, NestingLimit) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The loop opens depth - 1 objects and the inner {} is the last level: objects(3) is
  // {"a":{"a":{}}}.
  auto objects = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += R"({"a":)";
    return text + "{}" + std::string(depth - 1, '}');
  };
  struct Case {
    std::string name, text;
    bool ok;
  };
  // In the mixed case the objects reach level 512 and close again; then two array levels plus 511
  // make 513. So the count has to fall when a container closes, and each branch is measured on its
  // own.
  const std::vector<Case> cases = {
      {"512 arrays", arrays(512), true},
      {"513 arrays", arrays(513), false},
      {"512 objects", objects(512), true},
      {"513 objects", objects(513), false},
      {"513 mixed", "[" + objects(511) + ",[" + arrays(511) + "]]", false},
      {"brackets in a string", "[\"" + std::string(600, '[') + "\"]", true},
      {"100000 arrays", arrays(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built again for each case, since reading takes the chunks by move.
    ChunkedText chunked;
    chunked.append(c.text.data(), c.text.size());
    for (auto got : {ReadJSON(c.text), ReadJSON(std::move(chunked))}) {
      ASSERT_EQ(got.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(got.error().message(), "nesting deeper than 512 levels");
      }
    }
    EXPECT_EQ(ParseJSON(c.text).has_value(), c.ok);
  }
}

// A text read in 64 KiB chunks gives the value of the same text read whole, whatever falls on
// a chunk boundary; only the first value counts, and a broken text fails alike.
TEST(JSONRead, ChunkedTextReadsAsWhole) {
  std::string text = "[";
  for (int i = 0; text.size() < 300000; ++i) {
    // The run of x changes its length from 0 to 96, so chunk boundaries fall at ever different
    // places in the records.
    text += R"({"n":-0,"big":12345678901234567890,"r":-1.25e-7,"s":"\u00e9\"<)" +
            std::string(i % 97, 'x') + R"(\n","t":[true,null,)" + std::to_string(i) + "]},";
  }
  text += "{}] trailing";
  ChunkedText chunked;
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    // substr stops at the end of the text, so the last piece may be shorter than 1000 bytes.
    std::string piece = text.substr(at, 1000);
    chunked.append(piece.data(), piece.size());
  }
  EXPECT_EQ(chunked.size(), text.size());
  auto whole = ReadJSON(text);
  auto pieces = ReadJSON(std::move(chunked));
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_TRUE(pieces) << pieces.error().message();
  EXPECT_EQ(WriteJSON(*pieces, false).value(), WriteJSON(*whole, false).value());
  // Checked on the value itself: the negative zero must be a real, as an integer zero has no sign.
  EXPECT_TRUE(std::signbit((*pieces)[0]["n"].get<double>()));
  EXPECT_EQ((*pieces)[0]["big"].get<std::uint64_t>(), 12345678901234567890ULL);

  const std::string broken = text.substr(0, 200000);
  ChunkedText brokenChunks;
  brokenChunks.append(broken.data(), broken.size());
  auto a = ReadJSON(broken);
  auto b = ReadJSON(std::move(brokenChunks));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().message(), b.error().message());
  EXPECT_THAT(a.error().message(), ::testing::StartsWith("parse error at line 1, column "));
}

// The member left out is the exact text it came in, wherever the chunks fall; the rest is what
// ReadJSON reads, and the member is checked as strictly as the rest.
TEST(JSONRead, SplitLeavesTheMemberAsItsText) {
  struct Case {
    std::string text;
    std::string value;   // compact, without the member
    const char* member;  // nullptr: nothing left out
  };
  // With the object around it, 511 levels reach the limit of 512 exactly.
  const std::string deep = std::string(511, '[') + std::string(511, ']');
  // Several chunks of 64 KiB: the member starts in one, takes whole ones and ends in another.
  std::string many = "[";
  for (int i = 0; many.size() < 300000; ++i) many += R"({"uuid":")" + std::to_string(i) + R"("},)";
  many += "{}]";
  // Only an array or object under the key of the outermost object is left out; a string or number,
  // or a "data" further inside, stays in the value. Of repeated members the last decides: [1] then
  // 2 keeps the 2, and 2 then [3] leaves out the [3]. White space around the member is not part of
  // its text.
  const std::vector<Case> cases = {
      {R"({"status_code":200,"data":)" + many + "}", R"({"status_code":200})", many.c_str()},
      {R"({"status_code":200, "data" : [1,{"a":"]\"}"}] ,"x":1})", R"({"status_code":200,"x":1})",
       R"([1,{"a":"]\"}"}])"},
      {R"({"data":{"k":[]}} trailing)", "{}", R"({"k":[]})"},
      {R"({"data":"s"})", R"({"data":"s"})", nullptr},
      {R"({"data":[1],"data":2})", R"({"data":2})", nullptr},
      {R"({"data":2,"data":[3]})", "{}", "[3]"},
      {R"({"x":{"data":[1]}})", R"({"x":{"data":[1]}})", nullptr},
      {R"([{"data":[1]}])", R"([{"data":[1]}])", nullptr},
      {R"({"data":)" + deep + "}", "{}", deep.c_str()},
  };
  for (const Case& c : cases) {
    // Pieces of one and three bytes cut through keys, escapes and brackets alike.
    for (std::size_t piece : {1, 3, 64}) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
      ChunkedText chunked;
      for (std::size_t at = 0; at < c.text.size(); at += piece)
        chunked.append(c.text.data() + at, std::min(piece, c.text.size() - at));
      nlohmann::json value;
      auto split = ReadJSONSplit(std::move(chunked), "data", value);
      ASSERT_TRUE(split) << split.error().message();
      EXPECT_EQ(WriteJSON(value, false).value(), c.value);
      // Two results are told apart: a failed read, and a good read that had no member to leave
      // out.
      ASSERT_EQ(split->has_value(), c.member != nullptr);
      if (!*split) continue;
      // The size is compared first, because takeFront below removes what it returns until nothing
      // is left.
      EXPECT_EQ((*split)->size(), std::strlen(c.member));
      std::string member;
      while (!(*split)->empty()) member += (*split)->takeFront();
      // Compared whole, but shown by its ends.
      EXPECT_TRUE(member == c.member)
          << member.substr(0, 20) << " ... "
          << member.substr(member.size() - std::min<std::size_t>(20, member.size()));
    }
  }
  // An error inside the member, a missing end of the outer object, and brackets after a finished
  // member must each give the message that reading the whole text gives.
  for (const std::string& broken : std::vector<std::string>{R"({"data":[1,]})", R"({"data":[1})",
                                                            R"({"data":)" + deep + "[[]]}"}) {
    ChunkedText chunked;
    chunked.append(broken.data(), broken.size());
    nlohmann::json value;
    auto split = ReadJSONSplit(std::move(chunked), "data", value);
    ASSERT_FALSE(split) << broken;
    EXPECT_EQ(split.error().message(), ReadJSON(broken).error().message());
  }
}

TEST(JSONPrinters, RawIsSortedAndRenumbered) {
  Buffers b;
  // Numbers come out in their shortest form: 1.50 as 1.5, 1e2 as 100 and 0.0000001 as 1e-7. The
  // ampersand is written as an escape.
  output::PrintJSONRaw(b.io, ParseData(R"({"z": 1.50, "a": "x & y", "m": [1.0, 1e2, 0.0000001]})"));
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

// Text that does not parse is printed byte for byte with a newline added, in both layouts and
// without a word on the error stream. That includes trailing text, 1e400, which is too large for a
// 64-bit real, and bytes that are not UTF-8; empty text gives just the newline.
TEST(JSONPrinters, RawPassesNonJSONThrough) {
  for (std::string bad :
       {std::string(""), std::string("<html>oops</html>"), std::string("{\"a\":1} trailing"),
        std::string("[1e400]"), std::string("\xff\xfe")}) {
    Buffers b;
    output::PrintJSONRaw(b.io, ParseData(bad));
    EXPECT_EQ(b.out.str(), bad + "\n");
    Buffers l;
    output::PrintJSONLRaw(l.io, ParseData(bad));
    EXPECT_EQ(l.out.str(), bad + "\n");
    EXPECT_EQ(b.err.str() + l.err.str(), "");
  }
}

TEST(JSONPrinters, DeepDocuments) {
  // Far beyond the nesting limit of the reader, yet the printer has to give the text back
  // unchanged.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Buffers b;
  output::PrintJSONLRaw(b.io, ParseData(deep));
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
  // The line breaks between the elements of the input must vanish, so that one value takes one
  // line.
  output::PrintJSONLRaw(b.io,
                        ParseData("[{\"id\": 1, \"t\": \"<a>\"},\n {\"id\": 2},\n {\"id\": 3}]"));
  EXPECT_EQ(b.out.str(), "[{\"id\":1,\"t\":\"\\u003ca\\u003e\"},{\"id\":2},{\"id\":3}]\n");
  Buffers c;
  output::PrintJSONL(c.io, {{"description", "Q&A"}, {"n", 2}});
  EXPECT_EQ(c.out.str(), "{\"description\":\"Q\\u0026A\",\"n\":2}\n");
}

// A value the writer refuses is the command's failure to return: nothing is written, not even
// a message, which the executor prints once.
TEST(JSONPrinters, EncodingFailure) {
  nlohmann::json bad = {{"x", std::numeric_limits<double>::quiet_NaN()}};
  // Both printers share a signature, so one loop holds them to the same message and to writing
  // nothing.
  for (auto print : {output::PrintJSON, output::PrintJSONL}) {
    Buffers b;
    auto st = print(b.io, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "marshaling JSON: json: unsupported value: NaN");
    EXPECT_EQ(b.out.str() + b.err.str(), "");
  }
}

}  // namespace
}  // namespace quillora::json
