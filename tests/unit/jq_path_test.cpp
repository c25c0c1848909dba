/*
 * Holds the filter's own evaluation of plain paths to what libjq does: one program and one value
 * go both ways, and printed bytes and error text must agree. The flag given to compile picks the
 * way, runValue feeds a parsed value and runChunks feeds text in pieces, and both return an
 * Outcome to compare. A filter that has failed stays failed, so runs that may fail get a newly
 * compiled one. Further tests look at which programs count as paths, at how much of a text is
 * built for a path, and at which values are handed to libjq even so.
 */
#include "output/jq_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "output/jq.hpp"

namespace quillora::output {
namespace {

using Json = nlohmann::json;
namespace qj = quillora::json;

// What a filter printed and how it ended.
struct Outcome {
  // Kept even when the run fails: results printed before the error are part of what must agree.
  std::string out;
  std::string error;  // empty: it succeeded
  bool operator==(const Outcome&) const = default;
};

// Both strings are dumped as JSON, so a failed comparison shows newlines and control characters as
// escapes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "out " << Json(o.out).dump() << ", error " << Json(o.error).dump();
}

// With withoutLibjq true a plain path runs by our own evaluation; with false the program goes to
// libjq. A program that does not compile is recorded as a failure and gives null; EXPECT is used
// because gtest's ASSERT macros cannot stand in a function that returns a value.
std::unique_ptr<JqFilter> compile(const std::string& program, bool withoutLibjq) {
  auto f = JqFilter::Compile(program, withoutLibjq);
  EXPECT_TRUE(f) << program << ": " << (f ? "" : f.error().message());
  return f ? std::move(*f) : nullptr;
}

// The stream is new for each call, so output of an earlier run never mixes in, but a failure does
// stay with the filter.
Outcome runValue(JqFilter& filter, const Json& v) {
  std::ostringstream out;
  auto st = filter.PrintValue(out, v);
  return {out.str(), st ? "" : st.error().message()};
}

// The text is built into chunks anew on each call because PrintChunks takes them by move. The last
// piece is whatever is left below seven bytes.
Outcome runChunks(JqFilter& filter, std::string_view text) {
  qj::ChunkedText chunks;
  // Small pieces, so that values and escapes straddle them.
  for (std::size_t at = 0; at < text.size(); at += 7)
    chunks.append(text.data() + at, std::min<std::size_t>(7, text.size() - at));
  std::ostringstream out;
  auto st = filter.PrintChunks(out, std::move(chunks));
  return {out.str(), st ? "" : st.error().message()};
}

TEST(JqPath, ReadsPathsAndLeavesEverythingElseToLibjq) {
  using K = PathStep::Kind;
  auto steps = ParsePath(R"( .a.b2[-3] | .["x\"\u00e9\n"]?[]? | ."q" |. )");
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 6u);
  EXPECT_EQ((*steps)[0].key, "a");
  EXPECT_EQ((*steps)[1].key, "b2");
  EXPECT_EQ((*steps)[2].kind, K::Index);
  EXPECT_EQ((*steps)[2].index, -3);
  EXPECT_EQ((*steps)[3].key, "x\"\xc3\xa9\n");
  // A question mark belongs to the step just before it: the quoted key and [] are optional, while
  // q after them is not.
  EXPECT_TRUE((*steps)[3].optional);
  EXPECT_EQ((*steps)[4].kind, K::Each);
  EXPECT_TRUE((*steps)[4].optional);
  EXPECT_EQ((*steps)[5].key, "q");
  EXPECT_FALSE((*steps)[5].optional);
  // The lone dot succeeds with no steps at all, unlike the empty program below, which is no path.
  EXPECT_TRUE(ParsePath(".")->empty());

  for (const char* other : {"",
                            "..",
                            ".a..b",
                            ".a.[0]",
                            ".[1:2]",
                            ".a, .b",
                            ". a",
                            ".a .b",
                            ".a |",
                            "| .a",
                            ".?",
                            ".a??",
                            ".[1.5]",
                            ".[- 1]",
                            ".[1234567890]",
                            ".[\"\\(1)\"]",
                            ".[\"\\ud83d\\ude00\"]",
                            ".[\"a\tb\"]",
                            ".[\"\xff\"]",
                            ".a | keys",
                            "(.a)",
                            ".a // 1",
                            "$x",
                            ".[.]",
                            ".a[",
                            ".\"a",
                            "@json",
                            ".a#c"}) {
    EXPECT_FALSE(ParsePath(other)) << other;
  }
}

// The same program through our path and through libjq: the same bytes out and the same error.
TEST(JqFilter, PathsPrintWhatLibjqPrints) {
  const std::vector<std::string> programs = {
      ".",
      ".a",
      ".a.b",
      ".[\"a\"]",
      ".\"b c\"",
      ".[0]",
      ".[-1]",
      ".[-3]",
      ".[5]",
      ".[]",
      ".[]?",
      ".[].a",
      ".[].a?",
      ".[]?.a",
      ".a[]",
      ".a[]?",
      ".a?",
      ".[0]?",
      ".[].uuid",
      ".data | .[].uuid",
      ".a | .b | .[1]",
      ".n",
      ".s",
      ".u",
      ".big",
      ".[\"a-long-key-of-thirty-bytes-xx\"]",
      ".[\"a-long-key-of-29-bytes-xxxxx\"]",
      ".[\"\\u0000k\"]",
      ".k[]",
      ".e[]",
      ".x.y.z",
  };
  // Every program meets every answer, so most kinds of mismatch arise by themselves, such as .a on
  // [1,2,3] or .[] on false.
  const std::vector<std::string> answers = {
      R"({"a":{"b":[1,2,3]},"b c":"sp","n":null,"s":"caf\u00e9 \ud83d\ude00 \u0001\u007f\"\\/<&>\u2028",
          "u":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9","big":12345678901234567890,
          "k":{"z":1,"a":[-0,0.1,1e-7,1e17,1e15,-2.5e-300]},"e":{}})",
      R"([{"uuid":"one","a":1},{"uuid":"two"},{"a":9007199254740993},null,3,"str",true,[]])",
      R"({"data":[{"uuid":"\u00fcml\u00e4ut"},{"uuid":null},{}]})",
      R"([1,2,3])",
      R"("a string much longer than fourteen bytes")",
      R"(-0)",
      R"(18446744073709551615)",
      R"(-9223372036854775808)",
      R"(null)",
      R"(false)",
      R"({"x":{"y":[{"z":"deep"}]}})",
      R"({"x":{"y":{"z":"deep"}}})",
      R"({"a-long-key-of-thirty-bytes-xx":1})",
      R"([])",
      R"({})",
  };
  std::set<std::string> seen;
  for (const auto& program : programs) {
    // One compiled program serves all answers: RunJq can be called again after a failed run, which
    // a JqFilter does not allow.
    auto lib = CompileJq(program);
    ASSERT_TRUE(lib) << program;
    for (const auto& answer : answers) {
      auto v = qj::ReadWholeJSON(answer);
      ASSERT_TRUE(v) << answer;
      // libjq as --jq ran it before paths had their own way: our writer's text.
      std::ostringstream libOut;
      auto st = RunJq(**lib, libOut, *qj::WriteJSON(*v, false));
      const Outcome want{libOut.str(), st ? "" : st.error().message()};
      // Sixteen characters keep the kind of error and drop the key or value named after it:
      // "Cannot index array with string" becomes "Cannot index arr".
      seen.insert(want.error.empty() ? "ok" : want.error.substr(0, 16));
      // A failed run stops its filter: a new one for each way.
      auto path = compile(program, true);
      // Without the pathOnly check a program that fell back to libjq would be compared with itself
      // and prove nothing.
      ASSERT_TRUE(path && path->pathOnly()) << program;
      EXPECT_EQ(runValue(*path, *v), want) << program << " on " << answer;
      path = compile(program, true);
      EXPECT_EQ(runChunks(*path, answer), want) << program << " on " << answer;
      // A third way: libjq gets the answer's own text in chunks instead of the text our writer
      // made of it.
      qj::ChunkedText chunks;
      chunks.append(answer.data(), answer.size());
      std::ostringstream chunkOut;
      st = RunJq(**lib, chunkOut, std::move(chunks));
      EXPECT_EQ((Outcome{chunkOut.str(), st ? "" : st.error().message()}), want)
          << program << " on " << answer;
    }
  }
  // The table reaches every kind of outcome.
  EXPECT_EQ(seen,
            (std::set<std::string>{"ok", "Cannot index arr", "Cannot index boo", "Cannot index num",
                                   "Cannot index obj", "Cannot index str", "Cannot iterate o"}));
}

TEST(JqFilter, NumbersPrintAsLibjqPrintsThem) {
  // The standard fixes the sequence of this generator, so the constant seed gives the same numbers
  // on every run.
  std::mt19937_64 gen(27);
  std::vector<Json> numbers;
  // The index spreads the cases: i % 64 is a shift that yields integers of every bit length, and i
  // % 50 - 25 a power of ten from -25 to 24.
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can also be a NaN or an infinity, for which JSON has no form.
    if (std::isfinite(d)) numbers.emplace_back(d);
    numbers.emplace_back(static_cast<std::int64_t>(bits) >> (i % 64));
    numbers.emplace_back(bits >> (i % 64));
    // Short decimals near every exponent: the plain and exponent forms meet there.
    numbers.emplace_back(static_cast<double>(i % 1000) * std::pow(10.0, (i % 50) - 25));
  }
  // All numbers sit in one array, so that a single run of .[] prints each on its own line.
  const Json all(numbers);
  auto path = compile(".[]", true);
  auto lib = compile(".[]", false);
  ASSERT_TRUE(path && lib);
  EXPECT_EQ(runValue(*path, all), runValue(*lib, all));
}

// Text with its keys out of order and repeated reads as our reader reads it on both ways.
TEST(JqFilter, DataTextKeepsOurKeyOrderOnBothWays) {
  // Of the two "b" members the last one counts, and keys come out sorted, which gives
  // {"a":0,"b":{"y":[3],"z":2}}.
  const std::string text = R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":0,"b":{"z":2,"y":[3]}})";
  for (const char* program : {".", ".b", ".b[]", ".[]"}) {
    auto path = compile(program, true);
    auto lib = compile(program, false);
    const Outcome want = runChunks(*path, text);
    EXPECT_EQ(runChunks(*lib, text), want) << program;
  }
  // Several chunks of 64 KiB, values straddling them.
  std::string many = "[";
  for (int i = 0; many.size() < 300000; ++i)
    many += R"({"z":)" + std::to_string(i) + R"(,"uuid":"u)" + std::to_string(i) + R"("},)";
  // The empty object closes the list after the last comma. It also makes .[].uuid end with a null
  // and .[-2] pick the last numbered record.
  many += "{}]";
  for (const char* program : {".[].uuid", ".[-2]"}) {
    auto path = compile(program, true);
    auto lib = compile(program, false);
    qj::ChunkedText a, b;
    a.append(many.data(), many.size());
    b.append(many.data(), many.size());
    std::ostringstream pathOut, libOut;
    EXPECT_TRUE(path->PrintChunks(pathOut, std::move(a)));
    EXPECT_TRUE(lib->PrintChunks(libOut, std::move(b)));
    // Compared as a bool so that a failure does not print both long texts; the next check rules
    // out two empty outputs being equal.
    EXPECT_TRUE(pathOut.str() == libOut.str()) << program;
    EXPECT_FALSE(pathOut.str().empty());
  }
  // keys_unsorted shows the order in which libjq holds the keys: "a" first, although the text
  // begins with "b".
  auto lib = compile("keys_unsorted, (.b | tojson)", false);
  EXPECT_EQ(runChunks(*lib, text).out, "[\"a\",\"b\"]\n{\"y\":[3],\"z\":2}\n");
  auto path = compile(".", true);
  EXPECT_EQ(runChunks(*path, text).out, "{\"a\":0,\"b\":{\"y\":[3],\"z\":2}}\n");
}

// Only what the path reaches is built from data text; the rest is checked and dropped.
TEST(JqPath, DataTextIsBuiltOnlyWhereThePathGoes) {
  const std::string text =
      R"({"a":[{"u":1,"x":{"y":[2]}},{"u":2,"z":3},"s"],"b":{"u":4},"c":[5,6,7]})";
  qj::ChunkedText chunks;
  chunks.append(text.data(), text.size());
  struct Case {
    const char* program;
    const char* built;
  };
  // Members off the path are left out, but array elements off it become null so that positions
  // hold, as in .a[1]. A negative index keeps the whole array, and a scalar or array that the next
  // step cannot enter stays, so the path still meets its type.
  const std::vector<Case> cases = {
      {".a[].u", R"({"a":[{"u":1},{"u":2},"s"]})"},
      {".a[1]", R"({"a":[null,{"u":2,"z":3},null]})"},
      {".c[-1]", R"({"c":[5,6,7]})"},
      {".b.u", R"({"b":{"u":4}})"},
      {".[]", R"({"a":[{"u":1,"x":{"y":[2]}},{"u":2,"z":3},"s"],"b":{"u":4},"c":[5,6,7]})"},
      {".c.u", R"({"c":[null,null,null]})"},
  };
  for (const auto& c : cases) {
    auto steps = ParsePath(c.program);
    ASSERT_TRUE(steps) << c.program;
    int depth = 0;
    auto v = qj::ReadJSONPruned(
        chunks, qj::Need::Part,
        [&](std::size_t at, std::string_view key, long long index) {
          // Called with the step reached and the key or index of a child; the answer decides how
          // much of that child is built.
          return PathNeed(*steps, at, key, index);
        },
        depth);
    ASSERT_TRUE(v) << c.program;
    EXPECT_EQ(qj::WriteJSON(*v, false).value(), c.built) << c.program;
    // The depth is that of the whole text, dropped parts included: the innermost array [2] is
    // level five even for .b.u, which builds two levels.
    EXPECT_EQ(depth, 5) << c.program;
  }
}

// Values that libjq would not read as they are (text that is not UTF-8, nesting beyond its
// limit) go to libjq, so its replacement characters and its errors are what is printed.
TEST(JqFilter, ValuesOnlyLibjqReadsGoToLibjq) {
  // The literals are split because \xff followed directly by b would be read as one longer hex
  // escape.
  Json bad = {{"name",
               "a\xff"
               "b"},
              {"\xfe", 1}};
  // The empty array is one level and each turn adds one, so deep has kJqMaxDepth + 1 levels and
  // deep[0] has exactly the limit.
  Json deep = Json::array();
  for (int i = 0; i < kJqMaxDepth; ++i) deep = Json::array({deep});
  EXPECT_FALSE(PathReady(bad));
  EXPECT_FALSE(PathReady(deep));
  EXPECT_TRUE(PathReady(deep[0]));
  for (const Json* v : {&bad, &deep}) {
    auto path = compile(".", true);
    auto lib = compile(".", false);
    EXPECT_EQ(runValue(*path, *v), runValue(*lib, *v));
  }
  auto path = compile(".name", true);
  EXPECT_EQ(runValue(*path, bad).out,
            "a\xef\xbf\xbd"
            "b\n");
  // The same for data text.
  std::string deepText = std::string(kJqMaxDepth + 1, '[') + std::string(kJqMaxDepth + 1, ']');
  // .[0] fails too, although its result alone would be within the limit: the depth of the whole
  // text counts.
  for (const char* program : {".", ".[0]"}) {
    auto p = compile(program, true);
    auto l = compile(program, false);
    const Outcome want = runChunks(*l, deepText);
    EXPECT_EQ(runChunks(*p, deepText), want);
    // rfind from position 0 tests for a prefix. It also makes sure that the two equal outcomes are
    // this error and not two successes.
    EXPECT_EQ(want.error.rfind("the result is not JSON: Exceeds depth limit", 0), 0u);
  }
  auto deepRun = compile(".", true);
  EXPECT_EQ(runValue(*deepRun, deep).error.rfind("the result is not JSON: Exceeds depth limit", 0),
            0u);
}

}  // namespace
}  // namespace quillora::output
