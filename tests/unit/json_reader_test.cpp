/*
 * Checks how Reader takes typed members out of a JSON object. An absent or null member gives the
 * zero value and is no error; one of the wrong kind gives the zero value too but turns ok() false.
 * Readers for nested objects pass their failures on to the outer one, so a caller can read
 * everything first and ask ok() once at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace quillora::json {
namespace {

// One member read from {"m": <member>}: the value it gives and whether the read still holds.
struct ScalarCase {
  const char* member;  // JSON text; nullptr for an absent member
  std::string kind;    // text boolean number int int64
  std::string want;    // the value read, as text
  bool ok;
};

// Folds the value and the state of the reader into one text, so a single comparison covers both.
// Reading the number 1 as text, for example, gives an empty value and thus " (failed)".
std::string readOne(const ScalarCase& c) {
  nlohmann::json obj = nlohmann::json::object();
  if (c.member != nullptr) obj["m"] = *ParseJSON(c.member);
  Reader r(obj);
  std::string got;
  if (c.kind == "text") got = r.text("m");
  if (c.kind == "boolean") got = r.boolean("m") ? "true" : "false";
  if (c.kind == "number") got = std::to_string(r.number("m"));
  if (c.kind == "int") got = std::to_string(r.integer<int>("m"));
  if (c.kind == "int64") got = std::to_string(r.integer<std::int64_t>("m"));
  return got + (r.ok() ? "" : " (failed)");
}

TEST(JSONReader, Scalars) {
  // Integers are checked at both ends of their range: 2147483648 does not wrap as an int but gives
  // 0 and fails. "3.0" and "-0" fail as well, since both are parsed as reals. As a number,
  // 18446744073709551615 rounds up to 2^64. The text with a NUL is built with its length, or it
  // would end at the "a".
  const std::vector<ScalarCase> cases = {
      {nullptr, "text", "", true},
      {"null", "text", "", true},
      {R"("a\u0000b")", "text", std::string("a\0b", 3), true},
      {"1", "text", "", false},
      {nullptr, "boolean", "false", true},
      {"true", "boolean", "true", true},
      {"\"true\"", "boolean", "false", false},
      {"0", "boolean", "false", false},
      {"null", "number", "0.000000", true},
      {"-12", "number", "-12.000000", true},
      {"2.5", "number", "2.500000", true},
      {"18446744073709551615", "number", "18446744073709551616.000000", true},
      {"\"2\"", "number", "0.000000", false},
      {"null", "int", "0", true},
      {"2147483647", "int", "2147483647", true},
      {"-2147483648", "int", "-2147483648", true},
      {"2147483648", "int", "0", false},
      {"-2147483649", "int", "0", false},
      {"3.0", "int", "0", false},
      {"-0", "int", "0", false},
      {"true", "int", "0", false},
      {"9223372036854775807", "int64", "9223372036854775807", true},
      {"-9223372036854775808", "int64", "-9223372036854775808", true},
      {"9223372036854775808", "int64", "0", false},
  };
  for (const auto& c : cases) {
    std::string want = c.want + (c.ok ? "" : " (failed)");
    EXPECT_EQ(readOne(c), want) << c.kind << " " << (c.member ? c.member : "(absent)");
  }
}

TEST(JSONReader, NestedFailuresAreTheOuterReaders) {
  struct Case {
    const char* doc;
    std::string read;  // the inner titles read, in order
    bool ok;
  };
  // A title of the wrong kind still leaves its comma, because the callback ran and read an empty
  // text. When meta or list itself is of the wrong kind the callback is not run at all. In the
  // list with a 2 in it, reading stops there, so "b" is never seen.
  const std::vector<Case> cases = {
      {R"({})", "", true},
      {R"({"meta": null, "list": null})", "", true},
      {R"({"meta": {"title": "a"}, "list": [{"title": "b"}, {}, {"title": "c"}]})", "a,b,,c,",
       true},
      {R"({"meta": {"title": 1}})", ",", false},
      {R"({"meta": "x"})", "", false},
      {R"({"list": {"title": "a"}})", "", false},
      {R"({"list": [{"title": "a"}, 2, {"title": "b"}]})", "a,", false},
      {R"({"list": [{"title": "a"}, {"title": false}]})", "a,,", false},
  };
  for (const auto& c : cases) {
    auto doc = ParseJSON(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    Reader r(*doc);
    std::string read;
    // The comma after each title makes an empty one visible: the list with {} in the middle reads
    // as "b,,c,".
    auto title = [&](Reader& m) { read += m.text("title") + ","; };
    r.object("meta", title);
    r.eachObject("list", title);
    EXPECT_EQ(read, c.read) << c.doc;
    EXPECT_EQ(r.ok(), c.ok) << c.doc;
  }
}

// Null and absent look the same to the caller, a null pointer, and neither counts as a failure.
// The 0 shows that a value is not mistaken for a missing one.
TEST(JSONReader, MemberSkipsNull) {
  auto doc = ParseJSON(R"({"a": null, "b": 0})");
  Reader r(*doc);
  EXPECT_EQ(r.member("a"), nullptr);
  EXPECT_EQ(r.member("c"), nullptr);
  ASSERT_NE(r.member("b"), nullptr);
  EXPECT_EQ(*r.member("b"), 0);
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace quillora::json
