/*
 * Checks the exact bytes that the output layer prints: colour sequences, status names, tables,
 * labelled values, relative times and error reports. Most tests print into in-memory streams and
 * compare the whole text, so spacing and trailing blanks count as part of the result. Colour is a
 * process-wide switch, so tests whose output depends on it set it through a scoped guard that
 * restores the earlier state. Cells and labels take their colour from that switch at the moment
 * they are built or printed, so the guard has to exist first. Error tests go through one helper
 * that also requires standard output to stay empty.
 */
#include "output/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "client/client.hpp"

namespace quillora::output {
namespace {

using ::testing::HasSubstr;

struct Buffers {
  std::ostringstream out, err;
  std::istringstream in;
  // Holds pointers to the three streams above, so a Buffers object has to stay where it was
  // created; after a move the pointers would still lead to the old streams.
  IO io{&out, &err, &in};
};

// Sets the process-wide colour switch for one test and puts it back afterwards.
class ColorSwitch {
 public:
  // The old state is read in the initializer list, before the body changes it. Nested guards
  // therefore unwind correctly in reverse order.
  explicit ColorSwitch(bool on) : saved_(ColorEnabled()) { SetColorEnabled(on); }
  ~ColorSwitch() { SetColorEnabled(saved_); }

 private:
  bool saved_;
};

// Sets an environment variable (nullopt: unsets it) for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may stop being valid when the
    // variable is changed below.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Tells a variable that was unset from one that was empty, which matters for NO_COLOR.
  ~EnvVar() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so it must outlive the guard; the
  // tests pass literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// Renders with whatever colour state is active and returns standard output only.
std::string table(const std::vector<std::string>& headers,
                  const std::vector<std::vector<std::string>>& rows) {
  Buffers b;
  PrintTable(b.io, headers, rows);
  return b.out.str();
}

// Wrap and Write close differently. Wrap ends a colour with 0;22 and bold with 22, while Write
// ends with a plain 0 that comes after the text's own newline. With colour off both give the text
// alone.
TEST(OutputStyle, EscapeSequences) {
  {
    // Scoped so that this guard has restored the switch before the one for the plain case is made.
    ColorSwitch on(true);
    EXPECT_EQ(Green.Wrap("ok"), "\x1b[32;1mok\x1b[0;22m");
    EXPECT_EQ(Red.Wrap("x"), "\x1b[31;1mx\x1b[0;22m");
    EXPECT_EQ(Yellow.Wrap("x"), "\x1b[33;1mx\x1b[0;22m");
    EXPECT_EQ(Blue.Wrap("x"), "\x1b[34;1mx\x1b[0;22m");
    EXPECT_EQ(Bold.Wrap("x"), "\x1b[1mx\x1b[22m");
    std::ostringstream os;
    Green.Write(os, "done\n");
    EXPECT_EQ(os.str(), "\x1b[32;1mdone\n\x1b[0m");
  }
  ColorSwitch off(false);
  EXPECT_EQ(Green.Wrap("ok"), "ok");
  std::ostringstream os;
  Bold.Write(os, "plain");
  EXPECT_EQ(os.str(), "plain");
}

// Standard output must stay empty so that results piped to another program are not mixed with
// notices.
TEST(OutputStyle, SuccessAndWarningLinesGoToStandardError) {
  ColorSwitch on(true);
  Buffers b;
  PrintSuccess(b.io, "Preset p1 deleted");
  PrintWarning(b.io, "disk almost full");
  EXPECT_EQ(b.out.str(), "");
  EXPECT_EQ(b.err.str(),
            "\x1b[32;1mPreset p1 deleted\n\x1b[0m"
            "\x1b[33;1mWarning: disk almost full\n\x1b[0m");
}

// Colour is on only when output is a terminal, TERM is not "dumb" and NO_COLOR is unset or empty.
// An unset TERM does not turn it off.
TEST(OutputStyle, InitColorFromEnvironmentAndTerminal) {
  // InitColor writes the process-wide switch, so this guard is here for its destructor; the value
  // passed does not matter.
  ColorSwitch keep(false);
  struct {
    std::optional<std::string> noColor, term;
    bool terminal, want;
  } cases[] = {
      {std::nullopt, "xterm-256color", true, true},
      {"", "xterm", true, true},  // empty NO_COLOR does not count
      {"1", "xterm", true, false},
      {"false", "xterm", true, false},  // any text counts
      {std::nullopt, "dumb", true, false},
      {std::nullopt, std::nullopt, true, true},
      {std::nullopt, "xterm", false, false},  // standard output redirected
  };
  for (const auto& c : cases) {
    // Both variables must be in place before InitColor runs, and each pass puts them back before
    // the next.
    EnvVar noColor("NO_COLOR", c.noColor);
    EnvVar term("TERM", c.term);
    InitColor(c.terminal);
    EXPECT_EQ(ColorEnabled(), c.want)
        << "NO_COLOR=" << c.noColor.value_or("<unset>") << " TERM=" << c.term.value_or("<unset>")
        << " terminal=" << c.terminal;
  }
}

// Codes outside the coloured set, such as 9, -1 or 99, get no sequences, and StatusColor puts two
// spaces where the bullet would be, so that names stay aligned. For the others the bullet with its
// space and the name are wrapped separately: code 3 gives a green bullet followed by a green name.
TEST(OutputStatus, ColourByCode) {
  ColorSwitch on(true);
  struct {
    int code;
    const char* sgr;  // nullptr: no style
  } cases[] = {{0, "33;1"},   {1, "33;1"},   {2, "31;1"},  {3, "32;1"},  {4, "34;1"},
               {5, "34;1"},   {6, "34;1"},   {7, "34;1"},  {8, "34;1"},  {9, nullptr},
               {10, nullptr}, {11, nullptr}, {12, "34;1"}, {13, "34;1"}, {14, "34;1"},
               {15, nullptr}, {-1, nullptr}, {99, nullptr}};
  for (const auto& c : cases) {
    if (c.sgr == nullptr) {
      EXPECT_EQ(StatusColor(c.code, "Name"), "  Name") << c.code;
      EXPECT_EQ(StatusColorName(c.code, "Name"), "Name") << c.code;
      continue;
    }
    std::string start = std::string("\x1b[") + c.sgr + "m";
    EXPECT_EQ(StatusColor(c.code, "Name"),
              start + "\xe2\x97\x8f \x1b[0;22m" + start + "Name\x1b[0;22m")
        << c.code;
    EXPECT_EQ(StatusColorName(c.code, "Name"), start + "Name\x1b[0;22m") << c.code;
  }
}

// The bullet depends on the code and not on colour: code 3 keeps it with colour off, and code 9
// has none either way.
TEST(OutputStatus, WithoutColour) {
  ColorSwitch off(false);
  EXPECT_EQ(StatusColor(3, "Done"), "\xe2\x97\x8f Done");
  EXPECT_EQ(StatusColor(9, "Incomplete"), "  Incomplete");
  EXPECT_EQ(StatusColorName(2, "Error"), "Error");
}

// A column takes its widest cell or header plus two spaces on each side, so the header line is
// (6+4)+(9+4)+(7+4) = 34. The rule is (6+3)+1+(9+2)+1+(7+3) = 32, counting the two plus signs.
TEST(OutputTable, LayoutAndRule) {
  // Widths 6, 9 and 7: a 34-character header line and a 32-character rule.
  EXPECT_EQ(table({"id", "name", "Created"}, {{"abc123", "episode 1", "2h ago"}, {"x", "", "now"}}),
            "  ID        NAME         CREATED  \n"
            "---------+-----------+----------\n"
            "  abc123    episode 1    2h ago   \n"
            "  x                      now      \n");
}

// A single column has no junction, so the rule is 4+4 = 8 dashes, as long as the header line.
TEST(OutputTable, NoRowsPrintsHeaderAndRule) {
  EXPECT_EQ(table({"uuid"}, {}), "  UUID  \n--------\n");
}

// A row is as tall as its tallest cell, and shorter cells are filled with blanks. Width is counted
// in terminal columns: the two Chinese characters take six bytes but four columns, which makes the
// second column 4 wide.
TEST(OutputTable, MultiLineAndWideCells) {
  EXPECT_EQ(table({"a", "b"}, {{"one\ntwo lines", "\xe4\xb8\xad\xe6\x96\x87"}, {"z", "q"}}),
            "  A            B     \n"
            "------------+-------\n"
            "  one          \xe4\xb8\xad\xe6\x96\x87  \n"
            "  two lines          \n"
            "  z            q     \n");
}

TEST(OutputTable, ColouredCellsAlignAsPlainOnes) {
  std::vector<std::vector<std::string>> plain, coloured;
  std::string plainOut, colouredOut;
  {
    // The cells are built inside the guard too, because StatusColor decides about the sequences
    // when it is called, not when the table is printed.
    ColorSwitch off(false);
    plain = {{StatusColor(3, "Done"), "a"}, {StatusColor(9, "Incomplete"), "b"}};
    plainOut = table({"status", "id"}, plain);
  }
  {
    ColorSwitch on(true);
    coloured = {{StatusColor(3, "Done"), "a"}, {StatusColor(9, "Incomplete"), "b"}};
    colouredOut = table({"status", "id"}, coloured);
  }
  // Removing the sequences from the coloured table gives the plain one exactly.
  std::string stripped;
  for (std::size_t i = 0; i < colouredOut.size(); ++i) {
    if (colouredOut[i] == '\x1b') {
      // Jumps to the "m" that ends the sequence; the loop's increment then steps past it.
      i = colouredOut.find('m', i);
      continue;
    }
    stripped += colouredOut[i];
  }
  // Without this, the next comparison would also hold if colour had never been applied.
  EXPECT_NE(colouredOut, plainOut);
  EXPECT_EQ(stripped, plainOut);
}

// Letters are put in upper case, including accented ones, and underscores become spaces. A dot
// followed by a digit stays, and other dots become spaces. The width is that of the text before
// trimming: " name " is 6 wide, so NAME is followed by 4 blanks and the line is 10 long.
TEST(OutputTable, HeaderTransform) {
  struct {
    const char* header;
    const char* line;  // the header line as printed
  } cases[] = {
      {"output_files", "  OUTPUT FILES  "},
      {"2.5", "  2.5  "},
      {"v1.2", "  V1.2  "},
      {"a.b", "  A B  "},
      {"created.", "  CREATED   "},
      {".5", "  .5  "},
      {"x_.5", "  X .5  "},
      {"_", "     "},
      {" name ", "  NAME    "},
      {"\xc3\xa9t\xc3\xa9", "  \xc3\x89T\xc3\x89  "},
  };
  for (const auto& c : cases) {
    std::string out = table({c.header}, {});
    // Compares the header line only; the rule below it is left out.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.line) << c.header;
  }
}

// Values start after the longest label with its colon, plus two spaces: "Status:" is 7, so column
// 9, and "UUID:" gets 4 spaces. The padding is computed without the bold sequences and stays
// outside them. An empty value still leaves its padding on the line.
TEST(OutputLabeled, ValuesStartInOneColumn) {
  std::vector<LabeledPair> pairs = {{"UUID", "abc"}, {"Status", "Done"}, {"Name", ""}};
  {
    ColorSwitch off(false);
    Buffers b;
    PrintLabeled(b.io, pairs);
    EXPECT_EQ(b.out.str(), "UUID:    abc\nStatus:  Done\nName:    \n");
  }
  ColorSwitch on(true);
  Buffers b;
  PrintLabeled(b.io, pairs);
  EXPECT_EQ(b.out.str(),
            "\x1b[1mUUID:\x1b[0m    abc\n"
            "\x1b[1mStatus:\x1b[0m  Done\n"
            "\x1b[1mName:\x1b[0m    \n");
  EXPECT_EQ(b.err.str(), "");
}

// Every unit is cut down, never rounded: 119 s is 1m. A month counts as 30 days and a year as 365,
// so 364 days give 364/30 = 12mo and 729 days still give 1y. A time in the future reads "just
// now".
TEST(OutputRelativeTime, Buckets) {
  using namespace std::chrono;
  // The same instant as the stamp below, so each offset added to it is exactly the age being
  // tested.
  const Clock::TimePoint now = sys_days(2024y / May / 31) + 12h;
  const std::string stamp = "2024-05-31T12:00:00Z";
  struct {
    seconds ago;
    const char* want;
  } cases[] = {
      {0s, "just now"},
      {59s, "just now"},
      {-5min, "just now"},
      {60s, "1m ago"},
      {119s, "1m ago"},
      {120s, "2m ago"},
      {59min + 59s, "59m ago"},
      {1h, "1h ago"},
      {23h + 59min, "23h ago"},
      {24h, "1d ago"},
      {days(29) + 23h, "29d ago"},
      {days(30), "1mo ago"},
      {days(59), "1mo ago"},
      {days(60), "2mo ago"},
      {days(364), "12mo ago"},
      {days(365), "1y ago"},
      {days(729), "1y ago"},
      {days(730), "2y ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelativeTime(stamp, now + c.ago), c.want) << c.ago.count() << "s";
  }
}

// Offsets are converted to UTC first: 11:00+02:00 is 09:00, three hours before noon, and
// 09:00-01:30 is 10:30, which is cut to 1h. A fraction counts as well: 07:00:00.123 is just under
// five hours old and gives 4h. The year 1 stops at the 64-bit nanosecond limit of about 106751
// days, and 106751/365 gives 292.
TEST(OutputRelativeTime, TimestampForms) {
  using namespace std::chrono;
  const Clock::TimePoint now = sys_days(2024y / May / 31) + 12h;
  struct {
    const char* stamp;
    const char* want;
  } cases[] = {
      {"2024-05-31T10:00:00Z", "2h ago"},
      {"2024-05-31T10:00:00.999999999999Z", "1h ago"},  // digits past nanoseconds are cut
      {"2024-05-31T11:00:00+02:00", "3h ago"},
      {"2024-05-31T09:00:00-01:30", "1h ago"},
      {"2024-05-31T07:00:00", "5h ago"},  // no zone: UTC
      {"2024-05-31 07:00:00", "5h ago"},
      {"2024-05-31T07:00:00.123", "4h ago"},
      {"2024-05-31 07:00:00.5", "4h ago"},
      {"2024-02-29T12:00:00Z", "3mo ago"},
      {"1970-01-01T00:00:00Z", "54y ago"},
      {"0001-01-01T00:00:00Z", "292y ago"},  // elapsed time saturates like a 64-bit count
      {"2999-01-01T00:00:00Z", "just now"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeTime(c.stamp, now), c.want) << c.stamp;
}

// Each string breaks one rule: a field out of range, a day that does not exist, a missing part, an
// offset without its colon, a fraction without digits, lower-case letters, or a zone after the
// form with a space. The current time serves here because it has no influence on the result.
TEST(OutputRelativeTime, UnparseableComesBackUnchanged) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(RelativeTime("", now), "");
  for (const char* s : {"yesterday", "2024-05-31", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                        "2024-05-31T24:00:00Z", "2024-05-31T10:00:60Z", "2024-05-31 10:00:00Z",
                        "2024-05-31T10:00:00 ", "2024-05-31T10:00Z", "2024-05-31T10:00:00+0200",
                        "2024-05-31T10:00:00.Z", "2024-05-31t10:00:00z", "24-05-31T10:00:00Z"}) {
    EXPECT_EQ(RelativeTime(s, now), s);
  }
}

Error apiError(client::APIError e) {
  // Built before the move below, which may empty ErrorType.
  std::string msg = std::to_string(e.StatusCode) + " " + e.ErrorType;
  return Error::typed(msg, std::make_shared<client::APIError>(std::move(e)));
}

// Checks in each mode it is given that the report leaves standard output untouched.
std::string report(OutputMode mode, const Error& err) {
  Buffers b;
  PrintError(b.io, mode, err);
  EXPECT_EQ(b.out.str(), "");
  return b.err.str();
}

// Fields come out sorted by name, preset before title although given the other way round, and the
// messages of one field are joined with "; ". Further lines of the hint are indented by 8, the
// width of "  Hint: ", so they line up under its text. Quiet mode does not shorten an error.
TEST(OutputError, ServiceErrorAsText) {
  client::APIError e;
  e.StatusCode = 422;
  e.ErrorType = "validation_error";
  e.ErrorMessage = "The production is invalid";
  e.formErrors = {{"title", {"too long", "must not contain <"}}, {"preset", {"unknown"}}};
  e.Hint = "Check the fields\nthen run again";
  // Context put around the service error is not printed.
  Error err = Error::wrap("creating production: ", apiError(e));
  std::string want =
      "Error: 422 validation_error\n"
      "  The production is invalid\n"
      "  preset: unknown\n"
      "  title: too long; must not contain <\n"
      "  Hint: Check the fields\n"
      "        then run again\n";
  EXPECT_EQ(report(OutputMode::ModeText, err), want);
  EXPECT_EQ(report(OutputMode::ModeQuiet, err), want);
}

// apiError makes the message "0 rate_limited", but the report is built from the typed error
// inside, which leaves out a zero status and the lines that have no text.
TEST(OutputError, ServiceErrorWithoutStatusIsOneLine) {
  client::APIError e;
  e.ErrorType = "rate_limited";
  EXPECT_EQ(report(OutputMode::ModeText, apiError(e)), "Error: rate_limited\n");
}

// Unlike a service error, a plain one keeps the context that was wrapped around it.
TEST(OutputError, OtherFailuresAsText) {
  Error err = wrapf(Error("no such file"), "reading {}: ", "a.wav");
  EXPECT_EQ(report(OutputMode::ModeText, err), "Error: reading a.wav: no such file\n");
}

// A hint of our own sits under our message as a service's does, in every mode, also when the
// error was wrapped after the hint was attached.
TEST(OutputError, OwnFailuresCarryTheirHint) {
  Error err = Error::wrap("after: ", attachHint(Error("not yet"), "Wait with:\n  quillora wait P"));
  const std::string text =
      "Error: after: not yet\n"
      "  Hint: Wait with:\n"
      "          quillora wait P\n";
  EXPECT_EQ(report(OutputMode::ModeText, err), text);
  EXPECT_EQ(report(OutputMode::ModeQuiet, err), text);
  // JSON keeps the hint as given, without the indentation added for text. The line-based mode
  // prints the same indented object over several lines, so a reader of errors must not expect one
  // line each.
  const std::string json =
      "{\n"
      "  \"error_message\": \"after: not yet\",\n"
      "  \"error_type\": \"CLIError\",\n"
      "  \"hint\": \"Wait with:\\n  quillora wait P\",\n"
      "  \"status_code\": 0\n"
      "}\n";
  EXPECT_EQ(report(OutputMode::ModeJSON, err), json);
  EXPECT_EQ(report(OutputMode::ModeJSONL, err), json);
}

// The service's texts are escaped on their own lines; our own message keeps its line breaks.
TEST(OutputError, ServiceTextIsEscapedInText) {
  client::APIError e;
  e.StatusCode = 422;
  e.ErrorType = "bad\x1b[2J";
  e.ErrorMessage = "gone\x1b]0;owned\x07\nError: forged";
  e.formErrors = {{"title\r", {"too\x9b", "long\xc2\x85"}}};
  e.Hint = "Check the fields";
  EXPECT_EQ(report(OutputMode::ModeText, apiError(e)),
            "Error: 422 bad\\x1b[2J\n"
            "  gone\\x1b]0;owned\\x07\\x0aError: forged\n"
            "  title\\x0d: too\\x9b; long\\x85\n"
            "  Hint: Check the fields\n");

  // Our own text keeps its newline, but the escape character and the tab, which may come from a
  // file name or a reply, are still made visible.
  Error ours("download errors:\n  ep\x1b[31m.mp3: 500 Bad\tGateway");
  EXPECT_EQ(report(OutputMode::ModeText, ours),
            "Error: download errors:\n  ep\\x1b[31m.mp3: 500 Bad\\x09Gateway\n");
  // JSON already escapes them: the texts go in as they were.
  EXPECT_THAT(report(OutputMode::ModeJSON, apiError(e)),
              HasSubstr("\"error_type\": \"bad\\u001b[2J\""));
}

TEST(OutputError, JSONForms) {
  const std::string plain =
      "{\n"
      "  \"error_message\": \"bad \\u0026 worse\",\n"
      "  \"error_type\": \"CLIError\",\n"
      "  \"status_code\": 0\n"
      "}\n";
  EXPECT_EQ(report(OutputMode::ModeJSON, Error("bad & worse")), plain);
  EXPECT_EQ(report(OutputMode::ModeJSONL, Error("bad & worse")), plain);

  client::APIError e;
  e.StatusCode = 404;
  e.ErrorType = "not_found";
  // The "getting: " context is dropped here as it is in text, and the message stays empty because
  // the service sent none.
  EXPECT_EQ(report(OutputMode::ModeJSON, Error::wrap("getting: ", apiError(e))),
            "{\n"
            "  \"error_message\": \"\",\n"
            "  \"error_type\": \"not_found\",\n"
            "  \"status_code\": 404\n"
            "}\n");

  e.ErrorMessage = "Production <x> not found";
  // A field without messages is kept as an empty list, and fields are sorted, so "empty" comes
  // before "uuid".
  e.formErrors = {{"uuid", {"invalid"}}, {"empty", {}}};
  e.Hint = "List productions with:\n  quillora list";
  EXPECT_EQ(report(OutputMode::ModeJSON, apiError(e)),
            "{\n"
            "  \"error_message\": \"Production \\u003cx\\u003e not found\",\n"
            "  \"error_type\": \"not_found\",\n"
            "  \"form_errors\": {\n"
            "    \"empty\": [],\n"
            "    \"uuid\": [\n"
            "      \"invalid\"\n"
            "    ]\n"
            "  },\n"
            "  \"hint\": \"List productions with:\\n  quillora list\",\n"
            "  \"status_code\": 404\n"
            "}\n");
}

}  // namespace
}  // namespace quillora::output
