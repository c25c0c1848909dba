/*
 * Runs jq programs on JSON text through JqFilter and checks the printed bytes, the error messages
 * and what a failure leaves behind. A bad program fails in Compile; bad input and run-time errors
 * fail in Print, after which the filter accepts no more values. The later tests reach the same
 * filter through the JSON printers by way of the IO they are given, and load the library by its
 * name.
 */
#include "output/jq.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "output/output.hpp"

namespace quillora::output {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives null after recording a failure, so callers check the pointer before they use it.
std::unique_ptr<JqFilter> compile(const std::string& program) {
  auto f = JqFilter::Compile(program);
  EXPECT_TRUE(f) << program << ": " << (f ? "" : f.error().message());
  return f ? std::move(*f) : nullptr;
}

TEST(JqFilter, PrintsEachResultOnItsOwnLine) {
  struct Case {
    std::string program;
    std::string input;
    std::string out;
  };
  // Each row is a program, its input text and the exact bytes expected. In the halt row the 2 is
  // never printed and the run still counts as a success.
  const std::vector<Case> cases = {
      // Strings raw: no quotes, no escapes.
      {".uuid", R"({"uuid":"abc","n":1})", "abc\n"},
      {".t", R"({"t":"a \"q\"\tb\u003c"})", "a \"q\"\tb<\n"},
      {".[] | .name", R"([{"name":"one"},{"name":"two"},{"name":"three"}])", "one\ntwo\nthree\n"},
      // Other values compact, numbers in jq's own form.
      {".[]", R"([1, 2.50, -0.125, 1e3, 3.0, true, false, null])",
       "1\n2.5\n-0.125\n1000\n3\ntrue\nfalse\nnull\n"},
      {".a", R"({"a":{"b":[1,{"c":"<d>"}],"e":{}}})", "{\"b\":[1,{\"c\":\"<d>\"}],\"e\":{}}\n"},
      {".", R"({"k":"v"})", "{\"k\":\"v\"}\n"},
      // Beyond 2^53 an integer rounds to the nearest 64-bit real.
      {".", "9007199254740993", "9007199254740992\n"},
      // No result, or white space for input: nothing at all.
      {"empty", "[1]", ""},
      {".[]", "[]", ""},
      {".", " \n", ""},
      // halt ends quietly.
      {"1, halt, 2", "null", "1\n"},
  };
  for (const auto& c : cases) {
    // Each row gets its own filter, so that a halt in one cannot affect the next.
    auto filter = compile(c.program);
    ASSERT_NE(filter, nullptr);
    std::ostringstream out;
    auto st = filter->Print(out, c.input);
    EXPECT_TRUE(st) << c.program << ": " << (st ? "" : st.error().message());
    EXPECT_EQ(out.str(), c.out) << c.program << " on " << c.input;
  }
}

TEST(JqFilter, InvalidProgramsAreUsageErrorsWithJqsMessage) {
  struct Case {
    std::string program;
    std::string message;
  };
  // Our prefix is followed by jq's own text, which quotes the program on a second line for errors
  // that have a position. An import finds no module and is an error as well.
  const std::vector<Case> cases = {
      {".[[",
       "invalid --jq expression: syntax error, unexpected $end (Unix shell quoting issues?) at "
       "<top-level>, line 1:\n.[["},
      {"nosuch(1)",
       "invalid --jq expression: nosuch/1 is not defined at <top-level>, line 1:\n"
       "nosuch(1)"},
      {"import \"m\" as m; .", "invalid --jq expression: module not found: m"},
  };
  for (const auto& c : cases) {
    auto f = JqFilter::Compile(c.program);
    ASSERT_FALSE(f) << c.program;
    EXPECT_EQ(f.error().message(), c.message);
    // The exit code travels inside the error: errorAs finds the ExitError in it, and 2 is the code
    // for wrong usage.
    const auto* exit = errorAs<ExitError>(f.error());
    ASSERT_NE(exit, nullptr) << c.program;
    EXPECT_EQ(exit->Code, 2);
  }
}

TEST(JqFilter, RunTimeErrorsKeepEarlierResultsAndStopTheRest) {
  struct Case {
    std::string program;
    std::string input;
    std::string out;
    std::string message;
  };
  // A string is its own message, and any other value is shown as compact JSON. halt_error loses
  // the final newline of its text. For input that is not JSON only our prefix is listed, as the
  // parser's words follow it.
  const std::vector<Case> cases = {
      {".foo", "[1]", "", "Cannot index array with string \"foo\""},
      {".[] | if . == 2 then error(\"two\") else . end", "[1,2,3]", "1\n", "two"},
      {"error({\"a\":1})", "null", "", "{\"a\":1}"},
      {"\"stop\\n\" | halt_error", "null", "", "stop"},
      {".", "not json", "", "the result is not JSON: "},
  };
  for (const auto& c : cases) {
    auto filter = compile(c.program);
    ASSERT_NE(filter, nullptr);
    std::ostringstream out;
    auto st = filter->Print(out, c.input);
    ASSERT_FALSE(st) << c.program;
    EXPECT_THAT(st.error().message(), StartsWith(c.message)) << c.program;
    // Results before the error remain: in the second row the 1 is out before 2 raises the error,
    // and 3 is never reached.
    EXPECT_EQ(out.str(), c.out) << c.program;
    // The filter remembers the error it returned, so a caller can still ask for it after the
    // printing is done.
    ASSERT_TRUE(filter->failure().has_value());
    EXPECT_EQ(filter->failure()->message(), st.error().message());
    // Later values print nothing: the run has already failed.
    EXPECT_FALSE(filter->Print(out, "[5]"));
    EXPECT_EQ(out.str(), c.out) << c.program;
  }
}

// libjq 1.6 takes error(null) for `empty`. It is an error all the same, whose message is "null"
// as for any value that is not a string; caught, it is no failure; a module directive, which
// must come first, still compiles; and line numbers are the program's own.
TEST(JqFilter, ANullErrorIsAnError) {
  struct Case {
    std::string program;
    std::string input;
    std::string out;
    std::string message;  // empty: the run succeeds
  };
  // The optional operator swallows the error like a catch, which leaves an empty array in the
  // sixth row.
  const std::vector<Case> cases = {
      {"error(null)", "null", "", "null"},
      {"null | error", "null", "", "null"},
      {".[] | if . == 2 then error(null) else . end", "[1,2,3]", "1\n", "null"},
      {"def f: error; .[] | f", "[null]", "", "null"},
      {"try error(null) catch \"caught\"", "null", "caught\n", ""},
      {"[.[] | error(null)?]", "[1]", "[]\n", ""},
      {"$__loc__.line", "null", "1\n", ""},
      {"module {}; .a", R"({"a":"x"})", "x\n", ""},
  };
  for (const auto& c : cases) {
    auto filter = compile(c.program);
    ASSERT_NE(filter, nullptr);
    std::ostringstream out;
    auto st = filter->Print(out, c.input);
    // An empty message stands for success here, so one comparison covers both the failing and the
    // succeeding rows.
    EXPECT_EQ(st ? "" : st.error().message(), c.message) << c.program;
    EXPECT_EQ(out.str(), c.out) << c.program;
  }
}

TEST(JqFilter, PrintersGoThroughTheProgramOnTheirStreams) {
  // The else branch lets values that are not objects through, which the raw string printed below
  // needs.
  auto filter = compile("if type == \"object\" then .a else . end");
  ASSERT_NE(filter, nullptr);
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
  // The IO gets a plain pointer; the filter stays owned here and must outlive the printing.
  io.jq = filter.get();
  PrintJSON(io, nlohmann::json{{"a", "x"}});
  // libjq holds this integer as a 64-bit real and prints 17 significant digits, hence
  // 12345678901234567000.
  PrintJSONL(io, nlohmann::json{{"a", 12345678901234567890ULL}});
  // The raw printers take the bytes of a text: the quoted "r" is parsed and printed as r, and
  // empty bytes print nothing, not even a newline.
  PrintJSONRaw(io, nlohmann::json::binary({'"', 'r', '"'}));
  PrintJSONLRaw(io, nlohmann::json::binary({}));
  EXPECT_EQ(out.str(), "x\n12345678901234567000\nr\n");
  EXPECT_EQ(err.str(), "");
}

TEST(LoadJq, NamesTheLibraryAndThePackage) {
  auto api = LoadJq("libquillora-missing.so.9");
  ASSERT_FALSE(api);
  // The system loader's own words stand between these two parts, so only the beginning and the end
  // are compared.
  EXPECT_THAT(api.error().message(), StartsWith("cannot load libjq (libquillora-missing.so.9): "));
  EXPECT_THAT(api.error().message(), EndsWith("; install the libjq1 package"));
  // Needs the real library on the machine that runs the tests.
  EXPECT_TRUE(LoadJq(kJqLibrary));
}

}  // namespace
}  // namespace quillora::output
