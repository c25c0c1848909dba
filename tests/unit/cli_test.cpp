// The command tree over CLI11: option forms, global options anywhere, list options, argument
// rules and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.hpp"

namespace quillora::cli {
namespace {

using ::testing::HasSubstr;

// A small command tree, tool > group > leaf, whose handler only records what reached it, so a test
// can check parsing through Execute without doing real work. Both io and the handler hold
// addresses inside this object, so a fixture must stay where it was built.
struct Fixture {
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
  Command root{"tool", "A tool"};
  Command* leaf;
  std::vector<std::string> seenArgs;
  // Tells a run refused during parsing from one whose handler was called with no arguments;
  // seenArgs is empty in both.
  bool ran = false;

  Fixture() {
    root.PersistentBoolOpt("quiet", 'q', "quiet");
    root.PersistentStringOpt("config", 0, "config path");
    auto& group = root.Add("group", "A group");
    leaf = &group.Add("leaf <id>", "A leaf");
    leaf->StringOpt("title", 't', "", "title");
    leaf->IntOpt("limit", 0, 10, "limit");
    leaf->FloatOpt("gain", 0, 0, "gain");
    leaf->BoolOpt("wait", 0, "wait");
    leaf->ListOpt("tag", 0, "tags");
    // Only the first argument is checked as an id: "a.b" is refused there, while the second may be
    // any text, even "--not-an-option" after "--".
    leaf->Args = ArgRule::AtMost(2).firstId();
    leaf->Run = [this](Invocation& inv) -> Status {
      seenArgs = inv.args;
      ran = true;
      return {};
    };
  }
  int run(std::vector<std::string> args) { return Execute(root, args, io); }
};

TEST(Cli, OptionFormsAndGlobalOptionsAnywhere) {
  Fixture f;
  // Global options stand both before the command words and after the leaf's own. The comma in
  // "x,y" does not split it: only repeating --tag adds an entry. After "--" a word with dashes is
  // a plain argument.
  ASSERT_EQ(
      f.run({"-q", "group", "leaf", "id1", "--title=a,b", "--tag", "x,y", "--tag", "z", "--limit",
             "5", "--gain=-1.5", "--wait=false", "--config", "c.json", "--", "--not-an-option"}),
      0)
      << f.err.str();
  EXPECT_TRUE(f.ran);
  EXPECT_EQ(f.seenArgs, (std::vector<std::string>{"id1", "--not-an-option"}));
  Command& leaf = *f.leaf;
  EXPECT_EQ(leaf.Lookup("title")->String(), "a,b");
  EXPECT_EQ(leaf.Lookup("tag")->List(), (std::vector<std::string>{"x,y", "z"}));
  EXPECT_EQ(leaf.Lookup("limit")->Int(), 5);
  EXPECT_EQ(leaf.Lookup("gain")->Float(), -1.5);
  // Changed reports that the option was given, not that its value is true, so --wait=false counts.
  EXPECT_TRUE(leaf.Changed("wait"));
  EXPECT_FALSE(leaf.Lookup("wait")->Bool());
  EXPECT_TRUE(leaf.Lookup("quiet")->Bool());
  EXPECT_EQ(leaf.Lookup("config")->String(), "c.json");
}

// Command words come first, each a child of the one before; a later word is an argument even
// when it names a command, and an option's value is never a command word.
TEST(Cli, CommandWordsEndAtTheFirstOtherWord) {
  Fixture f;
  // Read left to right: --config takes the first "group", the second selects the command, -t takes
  // the first "leaf", the second selects the subcommand, and the last "group" is left as its
  // argument.
  ASSERT_EQ(f.run({"--config", "group", "group", "-t", "leaf", "leaf", "group"}), 0) << f.err.str();
  EXPECT_EQ(f.seenArgs, (std::vector<std::string>{"group"}));
  EXPECT_EQ(f.leaf->Lookup("config")->String(), "group");
  EXPECT_EQ(f.leaf->Lookup("title")->String(), "leaf");

  Fixture g;
  // "nope" is no child of group and ends the search, so the "leaf" after it is never reached.
  EXPECT_EQ(g.run({"group", "nope", "leaf"}), 2);
  EXPECT_EQ(g.err.str(),
            "Error: unknown command \"nope\" for \"tool group\"\n"
            "Run with --help for usage information.\n");
  EXPECT_FALSE(g.ran);
}

TEST(Cli, UnsetOptionsKeepTheirDefaultsAndProgramSetsCount) {
  Fixture f;
  ASSERT_EQ(f.run({"group", "leaf"}), 0);
  EXPECT_FALSE(f.leaf->Changed("limit"));
  EXPECT_EQ(f.leaf->Lookup("limit")->Int(), 10);
  ASSERT_TRUE(f.leaf->Lookup("title")->Set("preset"));
  EXPECT_TRUE(f.leaf->Changed("title"));
}

TEST(Cli, FailuresAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is matched as the start of the error text, so the id case can stop at "must
  // contain only". The twenty nines exceed a 64-bit integer, which is reported apart from bad
  // syntax.
  const std::vector<Case> cases = {
      {{"group", "leaf", "--limit", "ten"},
       "invalid argument \"ten\" for \"--limit\" flag: invalid syntax"},
      {{"group", "leaf", "--limit", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--limit\" flag: value out of range"},
      {{"group", "leaf", "--wait=on"}, "invalid argument \"on\" for \"--wait\" flag"},
      {{"group", "leaf", "--nope"}, "unknown flag: --nope"},
      {{"group", "leaf", "a.b"}, "invalid argument \"a.b\": must contain only"},
      {{"group", "leaf", "a", "b.c", "d"}, "accepts at most 2 arg(s), received 3"},
      {{"grp"}, "unknown command \"grp\" for \"tool\"\n\nDid you mean this?\n\tgroup\n"},
      {{"gr"}, "unknown command \"gr\" for \"tool\"\n\nDid you mean this?\n\tgroup\n"},
  };
  for (auto& c : cases) {
    // A new fixture for each case, as err, ran and the parsed option values would otherwise carry
    // over.
    Fixture f;
    EXPECT_EQ(f.run(c.args), 2) << c.message;
    EXPECT_THAT(f.err.str(), HasSubstr("Error: " + c.message)) << f.err.str();
    EXPECT_THAT(f.err.str(), ::testing::EndsWith("\nRun with --help for usage information.\n"));
    EXPECT_FALSE(f.ran);
  }
  Fixture far;
  // Nothing in the tree resembles this word, so no suggestion is made.
  EXPECT_EQ(far.run({"zzzzzz"}), 2);
  EXPECT_THAT(far.err.str(), testing::Not(HasSubstr("Did you mean")));
}

TEST(Cli, ExitErrorsKeepTheirCodeAndPrintNothingMore) {
  Fixture f;
  // The code 3 and the already-shown mark sit on the inner error; Execute has to find them through
  // the wrapping.
  f.leaf->Run = [](Invocation&) -> Status {
    Error inner = shownInText(Error("timed out"), 3);
    return fail(Error::wrap("waiting: ", inner));
  };
  EXPECT_EQ(f.run({"group", "leaf"}), 3);
  EXPECT_EQ(f.err.str(), "");
}

TEST(Cli, HelpEverywhere) {
  Fixture f;
  // --help wins over the bad --limit value, which alone would exit with 2.
  EXPECT_EQ(f.run({"group", "leaf", "--help", "--limit", "x"}), 0);
  // Options are listed by name, not in the order they were added, and only a default that is not
  // zero or empty is shown.
  EXPECT_EQ(f.out.str(),
            "A leaf\n\nUsage:\n  tool group leaf <id> [flags]\n\nFlags:\n"
            "      --gain float        gain\n"
            "  -h, --help              help for leaf\n"
            "      --limit int         limit (default 10)\n"
            "      --tag stringArray   tags\n"
            "  -t, --title string      title\n"
            "      --wait              wait\n\n"
            "Global Flags:\n      --config string   config path\n  -q, --quiet           quiet\n");
  Fixture g;
  // group has no handler of its own, so naming it alone prints its help and succeeds.
  EXPECT_EQ(g.run({"group"}), 0);
  EXPECT_THAT(g.out.str(), HasSubstr("Usage:\n  tool group [command]\n\nAvailable Commands:\n"
                                     "  leaf        A leaf\n"));
  EXPECT_THAT(g.out.str(),
              ::testing::EndsWith("Use \"tool group [command] --help\" for more information about "
                                  "a command.\n"));
}

}  // namespace
}  // namespace quillora::cli
