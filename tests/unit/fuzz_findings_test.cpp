// What the fuzz targets found, kept as plain tests.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace quillora::json {
namespace {

// "-0e88" made the writer unstable: "-0" read back as the integer zero and printed as "0". As
// written, "-0" is negative zero, and stays so however often it is read and written.
TEST(FuzzFindings, NegativeZeroKeepsItsSign) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"-0", "-0"},
      {"-0e88", "-0"},
      {"[-0, 0, -0.0, 1e-0, -1e-0, -01.5e1]", ""},  // -01.5e1 is no JSON: refused
      {"[-0, 0, -0.0, 1e-0, -1e-0, -10]", "[-0,0,-0,1,-1,-10]"},
      {"{\"a\": -0,\"b\":[ -0 ],\"c\":\"-0\",\"d\":\"\\\"-0\"}",
       R"({"a":-0,"b":[-0],"c":"-0","d":"\"-0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJSON(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v);
    auto once = WriteJSON(*v, false);
    ASSERT_TRUE(once);
    EXPECT_EQ(*once, c.out);
    auto again = ParseJSON(*once);
    ASSERT_TRUE(again);
    EXPECT_EQ(WriteJSON(*again, false).value_or(""), c.out);
  }
  auto zero = ParseJSON("-0");
  ASSERT_TRUE(zero && zero->is_number_float());
  EXPECT_TRUE(std::signbit(zero->get<double>()));
}

}  // namespace
}  // namespace quillora::json
