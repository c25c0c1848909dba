// Manual pages from the command tree: escaping, which commands get a page, and what groff shows
// of them (a page is checked as rendered, since a wrong escape shows only there).
#include "man/man.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cmd/run.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace quillora::man {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A hyphen becomes \- and a backslash \e. Characters outside ASCII are written by code point, so
// the two bytes c3 a9 give \[u00E9]. A byte that is not valid UTF-8 is taken as a code point of
// its own: ff gives \[u00FF].
TEST(ManEscape, KeepsTextFromBeingReadAsRoff) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text, (parens) & \"quotes\"", "plain text, (parens) & \"quotes\""},
      {"--output-format", "\\-\\-output\\-format"},
      {"C:\\dir\\n", "C:\\edir\\en"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\x99", "caf\\[u00E9] \\[u2014] \\[u1F399]"},
      {"bad \xff byte", "bad \\[u00FF] byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

// Gives a command something to run. The group command is left without it on purpose and must get a
// page all the same.
Status noop(cli::Invocation&) { return {}; }

// A small tree with what pages must handle: global and local options, a hidden option and a
// hidden command, aliases, help text with columns and lines that look like roff requests.
struct Tree {
  cli::Command root{"tool", "A tool - for testing"};
  // Both pointers refer to commands that Add placed under root, so they are of use only while this
  // tree lives.
  cli::Command* group;
  cli::Command* leaf;

  Tree() {
    // Being persistent, this option applies to the commands below as well. The leaf page lists it
    // under GLOBAL OPTIONS, the root page under plain OPTIONS.
    root.PersistentBoolOpt("quiet", 'q', "Only identifiers");
    root.Add("alpha", "Comes first").Run = noop;
    group = &root.Add("group", "A group");
    leaf = &group->Add("leaf <id> [name]", "A leaf");
    // The first three lines form a paragraph that is filled into one. Roff would take a leading
    // dot or quote for a request and swallow the line, so both must come out as text. The lines
    // after the blank one end in a colon or are indented, and must keep their own line breaks and
    // columns.
    leaf->Long =
        "The leaf does leafy things\n"
        ".dot starts this line\n"
        "'quote starts this one\n"
        "\n"
        "Two lines:\n"
        "Columns:\n"
        "  a-b     C:\\dir\n"
        "  caf\xc3\xa9    ok\n";
    // The blank line between the two examples must survive in the rendered page.
    leaf->Example = "  tool group leaf x --limit 5\n\n  tool group leaf y";
    leaf->Aliases = {"lf"};
    leaf->StringOpt("title", 't', "Untitled", "Title of the thing");
    // Help text may span lines. The default is added after the last of them, giving "1-100
    // (default 10)".
    leaf->IntOpt("limit", 0, 10, "How many:\n    1-100");
    leaf->BoolOpt("secret", 0, "Never shown").hide();
    leaf->Run = noop;
    // The command below this one is not marked hidden itself, yet it must get no page either:
    // hiding a command hides its whole branch.
    auto& hidden = root.Add("__hidden", "Hidden");
    hidden.Hidden = true;
    hidden.Add("below", "Below a hidden command").Run = noop;
  }

  std::vector<std::string> names() const {
    // The pages are built anew on each call, so a command added after construction shows up in the
    // next result.
    std::vector<std::string> out;
    for (const auto& p : Pages(root, {"1.2.3", "2025-01-31"})) out.push_back(p.name);
    return out;
  }
  std::string page(const std::string& name) const {
    for (auto& p : Pages(root, {"1.2.3", "2025-01-31"}))
      if (p.name == name) return p.text;
    // An unknown name gives an empty page, so a wrong name makes the text checks fail instead of
    // ending the test run.
    return "";
  }
};

struct Rendered {
  // The text is what groff writes to standard output, the warnings what it writes to standard
  // error.
  std::string text;
  std::string warnings;
};

// The page as groff shows it on a terminal, in plain text, with every warning it has.
Rendered render(const std::string& roff) {
  quillora::test::TempDir dir;
  const std::string path = dir / "page.1";
  // The temporary stream closes at the end of this statement, so the whole page is on disk before
  // groff opens it.
  std::ofstream(path) << roff;
  const std::string err = dir / "page.err";
  // -ww turns on every warning. The -P options make the terminal driver leave out colour, bold and
  // underline codes, which would split the words the tests look for. A fixed line length of 100
  // keeps the wrapping independent of the terminal. Standard error goes to a file because popen
  // captures standard output alone.
  std::string command = "groff -man -Tutf8 -ww -P-cbou -rLL=100n " + path + " 2>" + err;
  Rendered r;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    // The buffer is not null-terminated, so exactly the number of bytes read is appended.
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
    // pclose waits for the command to end, so the file of warnings is complete when it is read
    // below. A non-zero exit status fails the test, but the text read so far is still returned.
    EXPECT_EQ(pclose(p), 0) << command;
  }
  std::stringstream warnings;
  // For an empty file this insertion sets the stream's fail bit. That is the usual case, without
  // warnings, and str() still returns an empty string.
  warnings << std::ifstream(err).rdbuf();
  r.warnings = warnings.str();
  return r;
}

TEST(ManPages, OneForEachCommandThatHelpLists) {
  Tree t;
  EXPECT_THAT(t.names(), ElementsAre("tool", "tool-alpha", "tool-group", "tool-group-leaf"));
  // A command added later gets its page with no other change.
  t.group->Add("batch", "Many at once").Run = noop;
  EXPECT_THAT(t.names(), Contains("tool-group-batch"));
}

TEST(ManPages, ShowTheHelpTextAsWritten) {
  // The skip returns from the test, so render never starts a groff that is not installed.
  if (!quillora::test::have("groff")) GTEST_SKIP() << "groff is not installed";
  Tree t;
  Rendered leaf = render(t.page("tool-group-leaf"));
  EXPECT_THAT(leaf.warnings, IsEmpty());
  EXPECT_THAT(
      leaf.text,
      AllOf(HasSubstr("TOOL-GROUP-LEAF(1)"), HasSubstr("tool-group-leaf - A leaf"),
            HasSubstr("tool group leaf <id> [name] [flags]"),
            HasSubstr("The leaf does leafy things .dot starts this line 'quote starts "
                      "this one"),
            HasSubstr("Two lines:\n       Columns:\n"), HasSubstr("  a-b     C:\\dir\n"),
            HasSubstr("  caf\xc3\xa9    ok\n"), HasSubstr("tool group lf"),
            HasSubstr("-t, --title string"), HasSubstr("Title of the thing (default \"Untitled\")"),
            HasSubstr("--limit int"), HasSubstr("    1-100 (default 10)"),
            HasSubstr("GLOBAL OPTIONS"), HasSubstr("-q, --quiet"),
            HasSubstr("tool group leaf x --limit 5\n\n"), HasSubstr("tool group leaf y"),
            HasSubstr("SEE ALSO"), HasSubstr("tool-group(1)"), HasSubstr("1.2.3"),
            HasSubstr("2025-01-31")));
  EXPECT_THAT(leaf.text, Not(HasSubstr("secret")));

  Rendered group = render(t.page("tool-group"));
  EXPECT_THAT(group.warnings, IsEmpty());
  // This command only holds others, so its usage line ends in [command] and its page lists the
  // pages below it.
  EXPECT_THAT(group.text, AllOf(HasSubstr("tool group [command]"), HasSubstr("COMMANDS"),
                                HasSubstr("tool-group-leaf(1)"), HasSubstr("A leaf")));

  Rendered root = render(t.page("tool"));
  EXPECT_THAT(root.text, AllOf(HasSubstr("tool - A tool - for testing"), HasSubstr("OPTIONS"),
                               HasSubstr("-q, --quiet"), Not(HasSubstr("GLOBAL OPTIONS")),
                               Not(HasSubstr("below"))));
}

// The program's own tree, whatever commands it has by now.
TEST(ManPages, QuilloraPagesRenderWithoutWarnings) {
  if (!quillora::test::have("groff")) GTEST_SKIP() << "groff is not installed";
  std::ostringstream out, err;
  std::istringstream in;
  // Holds pointers to the three streams, so they must outlive it. With streams in memory the
  // command tree is tied to no terminal.
  IO io{&out, &err, &in};
  cmd::Run run(io, systemClock());
  auto root = cmd::NewRootCommand(run);
  auto pages = Pages(*root, {"1.1.12", "2025-01-31"});
  // One groff run over all of them: each page starts anew at its title line.
  std::string all;
  std::vector<std::string> names;
  // The texts are joined for one groff run, while the names are kept apart to check which commands
  // got a page.
  for (const auto& p : pages) {
    names.push_back(p.name);
    all += p.text;
  }
  EXPECT_THAT(render(all).warnings, IsEmpty());
  EXPECT_THAT(names, AllOf(Contains("quillora-process"), Contains("quillora-preset-create"),
                           Not(Contains("quillora-__complete"))));
  // A command's page comes before those of its subcommands, so the first one is the page of the
  // root command.
  EXPECT_THAT(render(pages.front().text).text,
              AllOf(HasSubstr("EXIT STATUS"), HasSubstr("128 + N"), HasSubstr("QUILLORA_API_KEY"),
                    HasSubstr("QUILLORA_BASE_URL"), HasSubstr("NO_COLOR"), HasSubstr("HTTPS_PROXY"),
                    HasSubstr("SSL_CERT_FILE"), HasSubstr("~/.quillora/config.json"),
                    HasSubstr("EXAMPLES"), HasSubstr("quillora-sandbox(1)")));
}

}  // namespace
}  // namespace quillora::man
