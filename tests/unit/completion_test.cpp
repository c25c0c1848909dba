// Shell completion from the command tree: the request command's answers and the scripts.
#include "cli/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace quillora::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A small tree with every kind of candidate.
struct Tree {
  // The root's name reappears in the script tests as _tool, __tool_cmd_tool_things and "#compdef
  // tool", so renaming it means changing those strings too.
  Command root{"tool", "A tool"};

  Tree() {
    // Persistent options sit on the root but are expected below it as well: completing "things get
    // --" lists these four long names, then --help, which is not declared here.
    root.PersistentStringOpt("api-key", 0, "API key");
    root.PersistentStringOpt("config", 0, "Config file path");
    // Fixed words come back in the order given here, unlike subcommands, which the cases expect
    // sorted.
    root.PersistentStringOpt("output-format", 0, "Output format")
        .Completions({"text", "json", "jsonl"});
    root.PersistentBoolOpt("quiet", 'q', "Quiet");

    // The commands are added out of alphabetical order (things, make, shell) while the cases
    // expect help, make, shell, things, so the table also checks sorting.
    auto& things = root.Add("things", "Manage things");
    auto& list = things.Add("list", "List things");
    // An alias is offered only when the name itself does not match: "l" gives "list" and not "ls",
    // while "r" gives "rm" because "delete" does not start with r.
    list.Aliases = {"ls"};
    list.Args = ArgRule::NoArgs();
    list.Run = ok();
    auto& get = things.Add("get <id>", "Show a thing");
    // The limit of one argument outranks the hook: after "things get abc" a new word gets no
    // candidates, although ids() would still return three.
    get.Args = ArgRule::Exactly(1).allIds();
    get.ValidArgsFunction = ids();
    get.Run = ok();
    auto& del = things.Add("delete <id> [id...]", "Delete things");
    del.Aliases = {"rm"};
    // With no upper limit the hook is asked again for later arguments, so "things rm abc x" still
    // finds "xyz".
    del.Args = ArgRule::AtLeast(1);
    del.ValidArgsFunction = ids();
    del.Run = ok();
    auto& upd = things.Add("update <id> [INPUT]", "Update a thing");
    upd.Args = ArgRule::Between(1, 2);
    // The first argument takes ids, the second a file name: "things update a" gives abc and abd,
    // and "things update abc" plus a new word gives no candidates with kCompDefault.
    upd.ValidArgsFunction = FirstArg(ids(), FileCompletion());
    upd.Run = ok();

    // There is neither a hook nor a word list for the argument, so the shell's own file completion
    // (kCompDefault) is expected for the first word, and kCompNoFileComp once that one is given.
    auto& make = root.Add("make [INPUT]", "Make a thing");
    make.Args = ArgRule::AtMost(1);
    make.Run = ok();
    // For a file option with extensions the candidates are the extensions themselves, not file
    // names. They are therefore not narrowed by what was typed: "--image=sh" still answers png and
    // jpg.
    make.StringOpt("image", 0, "", "Cover image").CompleteWith(FileCompletion({"png", "jpg"}));
    make.StringOpt("from-json", 0, "", "JSON document").CompleteWith(FileCompletion());
    make.StringOpt("dir", 0, ".", "Directory").CompleteWith(DirCompletion());
    // Answers with the typed --api-key, to show that hooks see earlier options.
    make.StringOpt("preset", 'p', "", "Preset\nsecond line")
        .CompleteWith([](const CompletionRequest& req) {
          // Both candidates are returned whatever was typed. Complete does the narrowing, so "-qp
          // O" leaves only "Other".
          CompletionResult r;
          // The option belongs to the root but is looked up through the command being completed,
          // so this depends on Lookup finding inherited options. With "--api-key K1" typed first,
          // "My Show" is described as "key K1".
          r.candidates = {{"My Show", "key " + req.command.Lookup("api-key")->String()},
                          {"Other", ""}};
          return r;
        });
    // An option without a completion hint falls back to kCompDefault for its value.
    make.StringOpt("title", 't', "", "Title");
    // A boolean takes no separate value, so the word after --wait is completed as the argument of
    // make.
    make.BoolOpt("wait", 0, "Wait");
    // A list option may be repeated, so it is still offered after use: with --title and --tag both
    // given, "--t" answers only --tag.
    make.ListOpt("tag", 0, "Tag");

    auto& shell = root.Add("shell [bash|zsh]", "Pick a shell");
    shell.Args = ArgRule::Exactly(1);
    shell.ValidArgs = {"bash", "zsh"};
    shell.Run = ok();

    auto& secret = root.Add("secret", "Hidden");
    // Hidden commands must show up neither in the answers nor anywhere in the bash script.
    secret.Hidden = true;
    secret.Run = ok();
    // Supplies the "help" entry the cases expect. Its arguments follow the tree, so "help things
    // g" completes to "get".
    AddHelpCommand(root);
  }

  static Handler ok() {
    return [](Invocation&) -> Status { return {}; };
  }
  // Ignores the request and returns all three ids, so a case such as "ab" giving abc and abd shows
  // that filtering happens in Complete.
  static CompletionFunc ids() {
    return [](const CompletionRequest&) {
      return CompletionResult{{{"abc", "First"}, {"abd", "Second"}, {"xyz", ""}}, kCompNoFileComp};
    };
  }
};

// Keeps the order of the candidates, so comparisons on the result check sorting as well as
// content.
std::vector<std::string> values(const CompletionResult& r) {
  std::vector<std::string> out;
  for (auto& c : r.candidates) out.push_back(c.value);
  return out;
}

TEST(Completion, CandidatesAndDirectives) {
  struct Case {
    // The words after the program name. The last one is being completed, and an empty last word
    // stands for a new word.
    std::vector<std::string> words;
    std::vector<std::string> want;
    // Compared as a whole, so an extra flag fails the case just as a missing one does.
    unsigned directive;
  };
  // The less obvious cases turn on how a word is split. In "-qp O" the bundle ends in p, which
  // takes a value, so "O" is that value; in "-pOther" the value is attached, so the next word is
  // an argument. After "--" a lone "-" is an argument too, not the start of an option. For
  // "--output-format=j" the candidates repeat "--output-format=", because they replace the whole
  // word.
  const std::vector<Case> cases = {
      // Subcommands (hidden ones left out), aliases only where the name does not match.
      {{""}, {"help", "make", "shell", "things"}, kCompNoFileComp},
      {{"th"}, {"things"}, kCompNoFileComp},
      {{"things", ""}, {"delete", "get", "list", "update"}, kCompNoFileComp},
      {{"things", "l"}, {"list"}, kCompNoFileComp},
      {{"things", "r"}, {"rm"}, kCompNoFileComp},
      {{"-q", "--config", "c.json", "things", "g"}, {"get"}, kCompNoFileComp},
      {{"things", "ls", ""}, {}, kCompNoFileComp},
      // Positional arguments: hooks, fixed words, argument limits, file names.
      {{"things", "get", ""}, {"abc", "abd", "xyz"}, kCompNoFileComp},
      {{"things", "get", "ab"}, {"abc", "abd"}, kCompNoFileComp},
      {{"things", "get", "abc", ""}, {}, kCompNoFileComp},
      {{"things", "rm", "abc", "x"}, {"xyz"}, kCompNoFileComp},
      {{"things", "update", "a"}, {"abc", "abd"}, kCompNoFileComp},
      {{"things", "update", "abc", ""}, {}, kCompDefault},
      {{"shell", ""}, {"bash", "zsh"}, kCompNoFileComp},
      {{"shell", "z"}, {"zsh"}, kCompNoFileComp},
      {{"shell", "bash", ""}, {}, kCompNoFileComp},
      {{"make", ""}, {}, kCompDefault},
      {{"make", "in.wav", ""}, {}, kCompNoFileComp},
      {{"make", "--title", "x", "--wait", ""}, {}, kCompDefault},
      {{"make", "--bogus", ""}, {}, kCompDefault},
      {{"make", "--", "-"}, {}, kCompDefault},
      {{"help", ""}, {"help", "make", "shell", "things"}, kCompNoFileComp},
      {{"help", "things", "g"}, {"get"}, kCompNoFileComp},
      // Option values: fixed words, hooks, file names by extension, directories, no hint.
      {{"--output-format", ""}, {"text", "json", "jsonl"}, kCompNoFileComp},
      {{"make", "--output-format", "j"}, {"json", "jsonl"}, kCompNoFileComp},
      {{"make", "--output-format=j"},
       {"--output-format=json", "--output-format=jsonl"},
       kCompNoFileComp},
      {{"make", "-p", ""}, {"My Show", "Other"}, kCompNoFileComp},
      {{"make", "-qp", "O"}, {"Other"}, kCompNoFileComp},
      {{"make", "-pOther", ""}, {}, kCompDefault},
      {{"make", "--image", ""}, {"png", "jpg"}, kCompFilterFileExt},
      {{"make", "--image=sh"}, {"png", "jpg"}, kCompFilterFileExt},
      {{"make", "--from-json", ""}, {}, kCompDefault},
      {{"make", "--dir", "ou"}, {}, kCompFilterDirs},
      {{"make", "--title", ""}, {}, kCompDefault},
      {{"make", "--wait=t"}, {}, kCompNoFileComp},
      // Option names: long names, shorthands for a single dash, given ones left out.
      {{"make", "--t"}, {"--tag", "--title"}, kCompNoFileComp},
      {{"make", "--title", "x", "--tag", "a", "--t"}, {"--tag"}, kCompNoFileComp},
      {{"things", "get", "--"},
       {"--api-key", "--config", "--output-format", "--quiet", "--help"},
       kCompNoFileComp},
      {{"shell", "-"},
       {"--api-key", "--config", "--output-format", "--quiet", "-q", "--help", "-h"},
       kCompNoFileComp},
  };
  for (const auto& c : cases) {
    // Typed options become readable through the tree, as the preset hook shows, so each case gets
    // a fresh one to keep its options out of the next.
    Tree t;
    std::string label = ::testing::PrintToString(c.words);
    auto r = Complete(t.root, c.words);
    EXPECT_THAT(values(r), ElementsAreArray(c.want)) << label;
    EXPECT_EQ(r.directive, c.directive) << label;
  }
}

TEST(Completion, DescriptionsAndTypedOptionsReachTheAnswer) {
  Tree t;
  auto r = Complete(t.root, {"--api-key", "K1", "make", "--preset", "My"});
  // Must be an ASSERT: the next line indexes the first candidate and would read past an empty
  // vector.
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].description, "key K1");

  Tree u;
  r = Complete(u.root, {"things", ""});
  // Index 0 is "delete" because the answer is sorted, although it was added third.
  EXPECT_EQ(r.candidates[0].description, "Delete things");
  r = Complete(u.root, {"make", "--pre"});
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].description, "Preset");  // first line only

  Tree v;
  r = Complete(v.root, {});  // no word at all: a new word
  EXPECT_THAT(values(r), ElementsAre("help", "make", "shell", "things"));
}

TEST(Completion, AnswerFormat) {
  std::ostringstream out;
  WriteCompletion(
      out, CompletionResult{
               {{"abc", "First\nmore"}, {"plain", ""}, {"bad\nvalue", "x"}, {"tabbed", "a\tb"}},
               kCompNoFileComp | kCompNoSpace});
  // One line per candidate, value and description parted by a tab, then a colon and the directive
  // as a number: 6 is kCompNoFileComp (4) with kCompNoSpace (2). A tab inside a description
  // becomes a space so that the separator stays unique, a description ends at its first newline,
  // and a value holding a newline is dropped whole.
  EXPECT_EQ(out.str(), "abc\tFirst\nplain\ntabbed\ta b\n:6\n");
  std::ostringstream empty;
  WriteCompletion(empty, CompletionResult{{}, kCompDefault});
  // The directive line is written even without candidates.
  EXPECT_EQ(empty.str(), ":0\n");
}

// Values and titles from the service reach the shells: a value that is not printable as it is
// (controls, C1 controls, bytes that are not UTF-8) is left out, since an escaped form would
// name something else; descriptions show those escaped. Quotes and "$" are text, kept.
TEST(Completion, AnswerCarriesNoTerminalControls) {
  std::ostringstream out;
  // The bytes C2 9B are the UTF-8 form of the control U+009B, while FF can never occur in UTF-8,
  // so the two cover different reasons for rejecting a value.
  WriteCompletion(out, CompletionResult{{{"id1", "Pilot\x1b]52;c;aGk=\x07\"One\""},
                                         {"Ev\x1b[31mil", "x"},
                                         {"bell\x07", ""},
                                         {"csi\xc2\x9b", ""},
                                         {"bad\xff", ""},
                                         {"Say \"hi\" $HOME", "c1\xc2\x9b bad\xff"}},
                                        kCompNoFileComp});
  // Two of the six candidates remain. In descriptions U+009B is shown by its code point as \x9b,
  // not as two bytes, and the stray byte as \xff.
  EXPECT_EQ(out.str(),
            "id1\tPilot\\x1b]52;c;aGk=\\x07\"One\"\n"
            "Say \"hi\" $HOME\tc1\\x9b bad\\xff\n:4\n");
}

// ---- Scripts ----

std::string quote(const std::string& s) {
  // Inside single quotes the shell takes everything literally except the quote itself, which has
  // to close the string, add an escaped quote and reopen it: it's becomes 'it'\''s'. The result
  // can be quoted again, as bashComplete does with its words and then its body.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Ran {
  // Stays -1 when the shell could not be started, and is also -1 when it did not exit normally.
  int code = -1;
  std::string out;
};

// Runs `program args...` through the shell with the script saved as a file; $SCRIPT names it.
Ran runShell(const std::string& command, const std::string& script) {
  // The directory has to outlive the command; pclose below waits for it to end before this goes
  // out of scope.
  test::TempDir dir;
  const std::string file = dir / "script";
  // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
  // closed before a shell reads it.
  std::ofstream(file) << script;
  // SCRIPT is exported because the command starts a further shell that has to see it. Error output
  // is merged in, so messages from that shell end up in Ran::out.
  std::string full = "export SCRIPT=" + file + "; " + command + " 2>&1";
  Ran r;
  if (FILE* p = popen(full.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

bool have(const std::string& shell) {
  return std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) == 0;
}

// Calls the bash completion function with COMP_WORDS split as bash splits them.
std::vector<std::string> bashComplete(const std::string& script,
                                      const std::vector<std::string>& w) {
  std::string words;
  // Quoting each word by itself keeps an empty last word as '', which would otherwise vanish from
  // COMP_WORDS.
  for (auto& x : w) words += quote(x) + " ";
  // The completion function is called directly with the cursor on the last word, and the replies
  // are printed one per line.
  std::string body = "source \"$SCRIPT\"; COMP_WORDS=(" + words +
                     "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _tool; "
                     "printf '%s\\n' \"${COMPREPLY[@]}\"";
  Ran r = runShell("bash -c " + quote(body), script);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  // With an empty COMPREPLY printf still prints one newline, so blank lines are dropped to make
  // "no reply" an empty list. Error messages from bash are kept and fail the comparison.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(CompletionScripts, BashHoldsTheWholeTree) {
  Tree t;
  std::string s = BashCompletion(t.root);
  // A command's function name is its path from the root joined by underscores.
  for (const char* fn :
       {"__tool_cmd_tool()", "__tool_cmd_tool_things()", "__tool_cmd_tool_things_list()",
        "__tool_cmd_tool_things_get()", "__tool_cmd_tool_things_delete()", "__tool_cmd_tool_make()",
        "__tool_cmd_tool_shell()", "__tool_cmd_tool_help()"})
    EXPECT_THAT(s, HasSubstr(fn));
  for (const char* line :
       {"commands+=('things')", "command_aliases+=('ls=list')", "command_aliases+=('rm=delete')",
        "flags+=('--image')", "two_word_flags+=('-p')", "flags+=('-q')", "flags+=('--wait')",
        "flags+=('--output-format')", "flags_with_completion+=('--output-format')",
        "flags_completion+=('__tool_offer '\\''text'\\'' '\\''json'\\'' '\\''jsonl'\\''')",
        "flags_completion+=('__tool_request')", "must_have_one_noun+=('bash')", "noun_aliases=()",
        "has_completion_function=1", "complete -F _tool tool", "\"$program\" __complete --"})
    EXPECT_THAT(s, HasSubstr(line));
  // A two-word flag takes the following word as its value. Listing the boolean --wait there would
  // swallow the next argument.
  EXPECT_THAT(s, Not(HasSubstr("two_word_flags+=('--wait')")));
  EXPECT_THAT(s, Not(HasSubstr("secret")));
  // In quotes the name would be an entry among the commands; the script may use it only unquoted,
  // in the call to the program.
  EXPECT_THAT(s, Not(HasSubstr("'__complete'")));
  if (have("bash")) {
    // The -n option makes bash parse the script without running it.
    EXPECT_EQ(runShell("bash -n \"$SCRIPT\"", s).code, 0);
  }
}

TEST(CompletionScripts, BashCompletesFromTheTree) {
  if (!have("bash")) GTEST_SKIP() << "no bash";
  Tree t;
  std::string s = BashCompletion(t.root);
  struct Case {
    // Unlike the words given to Complete, these begin with the program name, as COMP_WORDS does.
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // No program called "tool" is set up here, so the cases use only what the script holds itself.
  // Ids of "things get" would need the request command and are left out.
  const std::vector<Case> cases = {
      {{"tool", ""}, {"help", "make", "shell", "things"}},
      {{"tool", "things", "r"}, {"rm"}},
      {{"tool", "-q", "things", "ls", "--q"}, {"--quiet"}},
      {{"tool", "shell", ""}, {"bash", "zsh"}},
      {{"tool", "shell", "zsh", ""}, {}},
      {{"tool", "things", "list", ""}, {}},
      {{"tool", "--output-format", "j"}, {"json", "jsonl"}},
      // "--output-format=j" as bash splits it: the reply replaces only the part after "=".
      {{"tool", "make", "--output-format", "=", "j"}, {"json", "jsonl"}},
      {{"tool", "make", "--output-format", "="}, {"text", "json", "jsonl"}},
      {{"tool", "--config", "x", "make", "--ti"}, {"--title"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(bashComplete(s, c.words), ElementsAreArray(c.want))
        << ::testing::PrintToString(c.words);
}

TEST(CompletionScripts, ShellsAskTheRequestCommand) {
  Tree t;
  struct Case {
    std::string name, script, check;
    std::vector<std::string> parts;
  };
  // For zsh and fish the check only parses the script, while pwsh runs the file and so registers
  // the completer.
  const std::vector<Case> cases = {
      {"zsh",
       ZshCompletion(t.root),
       "zsh -n \"$SCRIPT\"",
       {"#compdef tool", "compdef _tool tool", "\"$program\" __complete --", "_describe"}},
      {"fish",
       FishCompletion(t.root),
       "fish --no-execute \"$SCRIPT\"",
       {"complete -c tool -f -a '(__tool_complete)'", "$program __complete --"}},
      {"pwsh",
       PowerShellCompletion(t.root),
       "pwsh -NoProfile -File \"$SCRIPT\"",
       {"Register-ArgumentCompleter -CommandName 'tool' -Native",
        "& $program __complete -- @words $current", "CompletionResult]::new"}},
  };
  for (const auto& c : cases) {
    // The text is checked even where the shell is not installed; only the syntax check depends on
    // it.
    for (auto& part : c.parts) EXPECT_THAT(c.script, HasSubstr(part)) << c.name;
    if (have(c.name)) {
      Ran r = runShell(c.check, c.script);
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.out;
    }
  }
}

// The zsh function driven outside zle: the completion builtins are stand-ins that print what
// they were given, and words, CURRENT and PREFIX are set as zle would set them.
TEST(CompletionScripts, ZshFunctionTurnsAnswersIntoMatches) {
  if (!have("zsh")) GTEST_SKIP() << "no zsh";
  Tree t;
  // A stand-in program that answers like the request command would.
  std::string body =
      "tool() { [[ $1 == __complete && $2 == -- ]] || return 1; shift 2; print -r -- \"args:$*\" "
      ">&3;"
      " case ${@[-1]} in (j*) print -r -- $'json\\tJSON'; print -r -- $'jsonl'; print ':4';;"
      " (*.png) print png; print ':8';; (*) print ':0';; esac; };"
      "compdef() { :; }; _describe() { print -r -- \"describe ${(j:,:)${(P)4}}\"; };"
      "_files() { print -r -- \"files $*\"; }; compset() { :; };"
      "exec 3>&1; source \"$SCRIPT\";"
      "words=(tool --output-format j); CURRENT=3; PREFIX=j; _tool;"
      "words=(tool make x.png); CURRENT=3; PREFIX=x.png; _tool;"
      "words=(tool make ''); CURRENT=3; PREFIX=; _tool";
  Ran r = runShell("zsh -f -c " + quote(body), ZshCompletion(t.root));
  EXPECT_THAT(r.out, HasSubstr("args:--output-format j\n"));
  // A tab-separated answer line becomes "value:description" for _describe, and a value without a
  // description gets no colon.
  EXPECT_THAT(r.out, HasSubstr("describe json:JSON,jsonl\n"));
  // Answer ":8" asks for files by extension, so the candidate "png" turns into a glob rather than
  // a match.
  EXPECT_THAT(r.out, HasSubstr("files -g *.(png)\n"));
  // The space after "make" shows that the empty word was passed on. Directive 0 then calls _files
  // without arguments.
  EXPECT_THAT(r.out, HasSubstr("args:make \nfiles \n"));
}

}  // namespace
}  // namespace quillora::cli
