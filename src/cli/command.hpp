// The command tree: commands with use lines, help texts, aliases, argument rules, typed options
// with "was it set" tracking, and the handler. CLI11 does the parsing; help, usage and
// suggestions are rendered here.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "flags/flag.hpp"

namespace quillora::cli {

// Positional-argument rule of a command.
struct ArgRule {
  enum class Count { None, Exactly, AtMost, AtLeast, Between, Any };
  enum class Ids { No, All, First };
  Count count = Count::Any;
  int min = 0;
  int max = 0;
  Ids ids = Ids::No;

  static ArgRule NoArgs() { return {Count::None}; }
  static ArgRule Exactly(int n) { return {Count::Exactly, n, n}; }
  static ArgRule AtMost(int n) { return {Count::AtMost, 0, n}; }
  static ArgRule AtLeast(int n) { return {Count::AtLeast, n, 0}; }
  static ArgRule Between(int a, int b) { return {Count::Between, a, b}; }
  static ArgRule Any() { return {Count::Any}; }
  ArgRule allIds() const { return {count, min, max, Ids::All}; }
  ArgRule firstId() const { return {count, min, max, Ids::First}; }
};

// "invalid %s %q: must contain only alphanumeric characters, hyphens, and underscores"
Status validateIdentifier(std::string_view value, std::string_view label);

class Command;

// The "Did you mean this?" block for a word typed in place of a command of `at`: its visible
// commands close to the word, then what its CommonWords suggest; empty when nothing fits.
std::string CommandSuggestions(const Command& at, std::string_view word);

// ---- Shell completion hooks ----

// Directive bits of a completion answer: how the shell treats the candidates. Without
// kCompNoFileComp the shell falls back to file names when there is no candidate.
inline constexpr unsigned kCompDefault = 0;
inline constexpr unsigned kCompError = 1;          // offer nothing
inline constexpr unsigned kCompNoSpace = 2;        // no space after the completed word
inline constexpr unsigned kCompNoFileComp = 4;     // never fall back to file names
inline constexpr unsigned kCompFilterFileExt = 8;  // file names; candidates are the extensions
inline constexpr unsigned kCompFilterDirs = 16;    // directory names only

struct CompletionCandidate {
  std::string value;
  std::string description;  // may be empty
};

struct CompletionResult {
  std::vector<CompletionCandidate> candidates;
  unsigned directive = kCompNoFileComp;
};

// What a completion hook is asked: the command, its positional arguments typed so far and the
// word being completed. Options typed before that word are already set on the tree.
struct CompletionRequest {
  const Command& command;
  const std::vector<std::string>& args;
  std::string_view toComplete;
};

using CompletionFunc = std::function<CompletionResult(const CompletionRequest&)>;

// One option of a command. Values are kept as typed on the command line and converted when
// the parse is complete, so a bad number is reported naming the option and the value.
class Option {
 public:
  enum class Kind { String, Bool, Int, Float, StringList };

  Option(Kind kind, std::string name, char shorthand, std::string defaultValue, std::string usage)
      : kind_(kind),
        name_(std::move(name)),
        shorthand_(shorthand),
        default_(std::move(defaultValue)),
        usage_(std::move(usage)) {}

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  const std::string& defaultValue() const { return default_; }
  // What help shows after the name ("string", "int"; empty for a switch) and after the usage
  // (" (default 5)"; empty when the default says nothing).
  std::string typeName() const;
  std::string defaultNote() const;
  bool hidden() const { return hidden_; }
  Option& hide() {
    hidden_ = true;
    return *this;
  }

  // Shell completion of the value: fixed words, or a hook asked at completion time.
  Option& Completions(std::vector<std::string> words) {
    completions_ = std::move(words);
    return *this;
  }
  Option& CompleteWith(CompletionFunc hook) {
    completer_ = std::move(hook);
    return *this;
  }
  const std::vector<std::string>& completions() const { return completions_; }
  const CompletionFunc& completer() const { return completer_; }

  // Whether the user (or the program, through Set) gave the option.
  bool Changed() const { return changed_; }

  std::string String() const;
  bool Bool() const;
  long long Int() const;
  double Float() const;
  const std::vector<std::string>& List() const { return list_; }

  // Sets the value as if typed; marks the option as set.
  Status Set(std::string_view value);

  // Keeps `target` equal to the option: its default now, the given value once set. The
  // target's type must fit the option's kind; a table row's variant takes the fitting type.
  Option& Bind(flags::Flag<std::string>& target);
  Option& Bind(flags::Flag<bool>& target);
  Option& Bind(flags::Flag<long long>& target);
  Option& Bind(flags::Flag<double>& target);
  Option& Bind(flags::Flag<flags::Strings>& target);
  Option& Bind(flags::AnyFlag& target);

 private:
  Kind kind_;
  std::string name_;
  char shorthand_;
  std::string default_;
  std::string usage_;
  bool hidden_ = false;
  bool changed_ = false;
  std::string raw_;                // last scalar value as typed
  std::vector<std::string> list_;  // every value of a list option
  std::optional<long long> int_;
  std::optional<double> float_;
  std::optional<bool> bool_;
  std::vector<std::string> completions_;
  CompletionFunc completer_;
  std::function<void()> sink_;  // copies the value into the bound target
  template <class T, class Get>
  Option& bindWith(flags::Flag<T>& target, Get get);
};

struct Invocation {
  Command& command;
  std::vector<std::string> args;
  const IO& io;
};

using Handler = std::function<Status(Invocation&)>;

// What a command needs made before its handler runs. The output options (--json,
// --output-format, --quiet, --jq, --no-color) are read for every command, whatever it needs.
enum class Needs {
  Nothing,  // neither the configuration nor a key: it never reads the configuration file
  Config,   // the configuration file, but no key: it works before one is stored
  Key,      // an API key: it talks to the service
};

class Command {
 public:
  Command(std::string use, std::string shortHelp)
      : Use(std::move(use)), Short(std::move(shortHelp)) {}

  std::string Use;
  std::string Short;
  std::string Long;
  std::string Example;
  std::vector<std::string> Aliases;
  // Words people type here that name no command, each with the command paths (relative to this
  // one) to suggest instead: {"upload", {"process", "create"}}.
  std::vector<std::pair<std::string, std::vector<std::string>>> CommonWords;
  ArgRule Args = ArgRule::Any();
  bool Hidden = false;
  bool DisableFlagsInUseLine = false;
  // What the handler needs; a command that talks to the service needs a key.
  Needs Need = Needs::Key;
  // Whether the results have a JSON form; --jq is refused where they have none rather than
  // left unapplied.
  bool JSONOutput = true;
  Handler Run;  // empty for groups
  // Runs before the handler of every command below (set on the root).
  std::function<Status(Command&, const IO&)> PersistentPreRun;
  // Prints the version for the --version option that SetVersion adds.
  std::function<void(std::ostream&)> PrintVersion;
  // Runs after the handler of every command below has succeeded (set on the root).
  std::function<Status(Command&, const IO&)> PersistentPostRun;
  // Prints a failure in the run's output mode (set on the root; without it, PrintFailureText).
  std::function<void(const Error&, FailureKind)> PrintFailure;
  // Completion candidates for positional arguments (static words).
  std::vector<std::string> ValidArgs;
  // Completion candidates for positional arguments asked at completion time (live values, file
  // names); see cli/completion.hpp.
  CompletionFunc ValidArgsFunction;

  Command& Add(std::unique_ptr<Command> child);
  Command& Add(std::string use, std::string shortHelp);

  Option& StringOpt(std::string name, char shorthand, std::string def, std::string usage);
  Option& BoolOpt(std::string name, char shorthand, std::string usage);
  Option& IntOpt(std::string name, char shorthand, long long def, std::string usage);
  Option& FloatOpt(std::string name, char shorthand, double def, std::string usage);
  Option& ListOpt(std::string name, char shorthand, std::string usage);
  // Global options: accepted by this command and everything below it.
  Option& PersistentStringOpt(std::string name, char shorthand, std::string usage);
  Option& PersistentBoolOpt(std::string name, char shorthand, std::string usage);
  // Adds --version to this command (not to those below), printed by `print`. The option runs
  // as a command that needs nothing and has no JSON form.
  void SetVersion(std::string usage, std::function<void(std::ostream&)> print);
  bool VersionRequested() const;

  // Finds an option of this command or a persistent one of an ancestor.
  Option* Lookup(std::string_view name);
  const Option* Lookup(std::string_view name) const;
  bool Changed(std::string_view name) const;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // The children that are not hidden, sorted by name: what help, completion and the manual list.
  std::vector<const Command*> VisibleCommands() const;
  bool HasVisibleCommands() const;
  Command* Find(std::string_view nameOrAlias) const;
  const std::vector<std::unique_ptr<Option>>& LocalOptions() const { return options_; }
  const std::vector<std::unique_ptr<Option>>& PersistentOptions() const { return persistent_; }
  bool Runnable() const { return static_cast<bool>(Run); }

  // The help page, as --help, -h and `help` print it.
  std::string HelpText() const;

 private:
  Option& addOption(Option::Kind kind, std::string name, char shorthand, std::string def,
                    std::string usage, bool persistent);
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::unique_ptr<Option>> persistent_;
};

// Adds the `help` command to the root.
void AddHelpCommand(Command& root);

// Parses the arguments (without the program name), applies the argument rule, runs the
// pre-run hook and the handler, and maps the outcome to the process exit status. Every
// failure is printed here, once, by its kind (see FailureKind); parse and argument errors are
// plain usage errors. Results that never reached standard output fail the run.
int Execute(Command& root, const std::vector<std::string>& args, const IO& io);

// The text form of a failure: "Error: <message>", for a plain usage error followed by the line
// that points to --help.
void PrintFailureText(std::ostream& err, const Error& e, FailureKind kind);

}  // namespace quillora::cli
