// Confirm: only a typed yes on a terminal is a yes.
#include "tty/prompt.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quillora::tty {
namespace {

struct Answer {
  std::string input;
  bool want;
};

TEST(ConfirmTest, Answers) {
  // Surrounding blanks and a carriage return are ignored, and the end of input ends an answer as a
  // newline does. The last case would trim to "y" but is still a no, so an overlong line is not
  // accepted.
  const std::vector<Answer> cases = {
      {"y\n", true},       {"Y\n", true},
      {"  yes  \n", true}, {"YES\n", true},
      {"yes", true},       {"\tYeS\r\n", true},
      {"ye\n", false},     {"n\n", false},
      {"no\n", false},     {"\n", false},
      {"", false},         {"yes please\n", false},
      {"y es\n", false},   {std::string(70000, ' ') + "y\n", false},
  };
  for (const Answer& tc : cases) {
    SCOPED_TRACE(tc.input.substr(0, 20));
    std::ostringstream out, err;
    std::istringstream in(tc.input);
    // Only the stdin flag is set: a redirected stdout or stderr does not prevent the question.
    IO io{&out, &err, &in, false, false, true};
    EXPECT_EQ(Confirm(io, "Delete production abc?"), tc.want);
    EXPECT_EQ(err.str(), "Delete production abc? [y/N]: ");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ConfirmTest, ReadsOneLineOnly) {
  std::ostringstream out, err;
  // Had the first call read past its newline, its answer would no longer be a plain "yes".
  std::istringstream in("yes\nno\n");
  IO io{&out, &err, &in, false, false, true};
  EXPECT_TRUE(Confirm(io, "a?"));
  EXPECT_FALSE(Confirm(io, "b?"));
  EXPECT_EQ(err.str(), "a? [y/N]: b? [y/N]: ");
}

TEST(ConfirmTest, NoTerminalMeansNoWithoutAsking) {
  std::ostringstream out, err;
  std::istringstream in("yes\n");
  // Both outputs are terminals and a "yes" is waiting, but stdin's flag alone decides.
  IO io{&out, &err, &in, true, true, false};
  EXPECT_FALSE(Confirm(io, "Delete?"));
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(in.tellg(), 0);  // nothing consumed
}

}  // namespace
}  // namespace quillora::tty
