// The parsers behind --limit-rate and the fields of `api`, and the pace they set up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/budget.hpp"
#include "flags/parsers.hpp"
#include "flags_test_helpers.hpp"
#include "support/fake_clock.hpp"

namespace quillora::flags {
namespace {

using flagstest::expectResult;
using nlohmann::json;

TEST(ParseRateLimitTest, Cases) {
  // Shared by the rows whose text is not an accepted rate; an absent rate and one below the
  // minimum have messages of their own.
  const std::string usage =
      "use bytes per second with K, M or G (1024, 1024^2, 1024^3), such as 500K or 2M, or "
      "UP:DOWN such as 1M:10M";
  struct Case {
    std::string value;
    RateLimit want;
    std::string err;
  };
  // One rate sets both directions. With a colon each side stands alone, up first, and an empty
  // side stays nullopt. Fractions are scaled before the minimum is checked: 1.5M is 1.5 * 1048576
  // = 1572864, and 0.5K is 512, below 1024. "99999999G" is well formed yet refused, so there is an
  // upper bound too.
  const std::vector<Case> cases = {
      {"500K", {512000, 512000}, ""},
      {"2m", {2097152, 2097152}, ""},
      {"1G", {1073741824, 1073741824}, ""},
      {"1.5M", {1572864, 1572864}, ""},
      {"4096", {4096, 4096}, ""},
      {"1K", {1024, 1024}, ""},
      {"1M:10M", {1048576, 10485760}, ""},
      {"2M:", {2097152, std::nullopt}, ""},
      {":10M", {std::nullopt, 10485760}, ""},
      {"", {}, "invalid --limit-rate \"\": give a rate such as 500K or 2M, or UP:DOWN"},
      {":", {}, "invalid --limit-rate \":\": give a rate such as 500K or 2M, or UP:DOWN"},
      {"1023", {}, "invalid --limit-rate \"1023\": the least is 1K (1024 bytes per second)"},
      {"0", {}, "invalid --limit-rate \"0\": the least is 1K (1024 bytes per second)"},
      {"0.5K", {}, "invalid --limit-rate \"0.5K\": the least is 1K (1024 bytes per second)"},
      {"5X", {}, "invalid --limit-rate \"5X\": " + usage},
      {"-1M", {}, "invalid --limit-rate \"-1M\": " + usage},
      {"1e6", {}, "invalid --limit-rate \"1e6\": " + usage},
      {" 1M", {}, "invalid --limit-rate \" 1M\": " + usage},
      {"1.M", {}, "invalid --limit-rate \"1.M\": " + usage},
      {"M", {}, "invalid --limit-rate \"M\": " + usage},
      {"1KB", {}, "invalid --limit-rate \"1KB\": " + usage},
      {"1M:2M:3M", {}, "invalid --limit-rate \"1M:2M:3M\": " + usage},
      {"99999999G", {}, "invalid --limit-rate \"99999999G\": " + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    expectResult(ParseRateLimit(c.value), c.want, c.err);
  }
}

TEST(ParseFieldArgTest, Cases) {
  struct Case {
    std::string arg;
    FieldArg want;
    std::string err;
  };
  // A FieldArg holds the key as typed, its path of names and the text after the first '='. An
  // empty name at the end of the path stands for "[]", which is why "[]" is refused anywhere else.
  const std::vector<Case> cases = {
      {"title=Ep 1", {"title", {"title"}, "Ep 1"}, ""},
      {"a=b=c", {"a", {"a"}, "b=c"}, ""},
      {"empty=", {"empty", {"empty"}, ""}, ""},
      {"m[title]=x", {"m[title]", {"m", "title"}, "x"}, ""},
      {"a[b][c]=1", {"a[b][c]", {"a", "b", "c"}, "1"}, ""},
      {"tags[]=x", {"tags[]", {"tags", ""}, "x"}, ""},
      {"a[b][]=x", {"a[b][]", {"a", "b", ""}, "x"}, ""},
      {"novalue", {}, "invalid field \"novalue\": use KEY=VALUE"},
      {"=v", {}, "invalid field \"=v\": the key must start with a name"},
      {"[a]=v", {}, "invalid field \"[a]=v\": the key must start with a name"},
      {"a]=v", {}, "invalid field \"a]=v\": the key must start with a name"},
      {"a[b=v", {}, "invalid field \"a[b=v\": use name[sub] for a nested key"},
      {"a[b]c=v", {}, "invalid field \"a[b]c=v\": use name[sub] for a nested key"},
      {"a[[b]]=v", {}, "invalid field \"a[[b]]=v\": use name[sub] for a nested key"},
      {"a[][b]=v", {}, "invalid field \"a[][b]=v\": [] can only end a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    expectResult(ParseFieldArg(c.arg), c.want, c.err);
  }
}

TEST(TypedFieldValueTest, Cases) {
  // Only a complete JSON number, true, false or null gets a type; "007", "1." and " 1" are not
  // such literals and stay text, and so does "[1]", although it is valid JSON. The twenty-digit
  // number is too large for a signed 64-bit integer but fits an unsigned one.
  const std::vector<std::pair<std::string, json>> cases = {
      {"12", 12},
      {"-3", -3},
      {"12345678901234567890", json::parse("12345678901234567890")},
      {"1.5", 1.5},
      {"2e3", 2000.0},
      {"true", true},
      {"false", false},
      {"null", nullptr},
      {"True", "True"},
      {"007", "007"},
      {"1.", "1."},
      {"0x10", "0x10"},
      {" 1", " 1"},
      {"1 ", "1 "},
      {"", ""},
      {"-", "-"},
      {"[1]", "[1]"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    json got = TypedFieldValue(text);
    // The library compares numbers by value across integer and floating types, so this does not
    // tell 2000 from 2000.0.
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.is_string(), want.is_string());
  }
}

TEST(PlaceFieldTest, BuildsNestedBodiesAndRefusesConflicts) {
  json body = json::object();
  // ParseFieldArg demands an '=', so each key ends in one; the empty text after it is ignored and
  // the value is handed to PlaceField separately. Repeating "a[c][]=" appends in order.
  for (const auto& [arg, value] : std::vector<std::pair<std::string, json>>{
           {"a[b]=", 1}, {"a[c][]=", "x"}, {"a[c][]=", "y"}, {"top=", true}}) {
    auto f = ParseFieldArg(arg);
    ASSERT_TRUE(f) << arg;
    ASSERT_TRUE(PlaceField(body, *f, value)) << arg;
  }
  EXPECT_EQ(body, json::parse(R"({"a":{"b":1,"c":["x","y"]},"top":true})"));

  // By now "top" is true, "a" an object, "a[b]" the number 1 and "a[c]" an array. The cases either
  // set a name again or treat a plain value as an object or array.
  for (const std::string arg : {"top=", "a=", "a[b][c]=", "a[c]=", "top[]=", "a[b][]="}) {
    SCOPED_TRACE(arg);
    auto f = ParseFieldArg(arg);
    ASSERT_TRUE(f);
    json copy = body;
    auto st = PlaceField(copy, *f, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "field \"" + arg.substr(0, arg.size() - 1) + "\" conflicts with an earlier field");
    // A refused field must leave the body exactly as it was, with no half-built path in it.
    EXPECT_EQ(copy, body);
  }
}

// The pace counts every byte taken by anyone; time left unused is not saved for a burst.
TEST(TransferBudgetTest, PacesEveryTakerAlike) {
  using std::chrono::milliseconds;
  test::FakeClock clock;
  client::TransferBudget budget(1024 * 1024);
  // A piece is a tenth of a second's worth, 1048576 / 10 = 104857, held between 1 KiB and 256 KiB:
  // the slowest rate would give 102 and the fastest over 100 million.
  EXPECT_EQ(budget.piece(), 104857u);
  EXPECT_EQ(client::TransferBudget(1024).piece(), 1024u);
  EXPECT_EQ(client::TransferBudget(1LL << 30).piece(), 256u * 1024);

  const auto start = clock.now();
  // Eight takes of 128 KiB make 1 MiB, one second at this rate or 125 ms each. The time passes on
  // the fake clock.
  for (int i = 0; i < 8; ++i) budget.take(128 * 1024, clock);
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(1));

  // A sleep that overran is made up for; idle for five seconds, the next megabyte still takes a
  // second but for the tenth that makes up for a late wake-up.
  clock.advance(milliseconds(60));
  budget.take(128 * 1024, clock);
  // The take costs 125 ms, of which 60 have already gone by, so 65 are left to sleep.
  EXPECT_EQ(clock.sleeps().back(), milliseconds(65));
  clock.advance(std::chrono::seconds(5));
  const auto later = clock.now();
  budget.take(512 * 1024, clock);
  budget.take(512 * 1024, clock);
  // Two takes of 500 ms each, less the 100 ms of credit that is all the idle time leaves.
  EXPECT_EQ(clock.now() - later, milliseconds(900));
}

}  // namespace
}  // namespace quillora::flags
