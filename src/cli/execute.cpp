// Parsing with CLI11 over our command tree, argument rules, and the mapping of a command's
// outcome to the exit status.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <ostream>

#include "cli/command.hpp"
#include "text/text.hpp"

namespace quillora::cli {

// What a command line names: the command it runs, the words left once the command words are
// taken out, and the options it names (only those are handed to CLI11; mirroring every option
// costs more than a short run). Command words come first: each names a child of the command
// before it, and the first word that does not ends the path, so a later word that happens to be
// a command name ("config get list") is an argument. Option values are skipped.
struct CommandLine {
  // Not owned; it points into the tree, and is the root when no command word was found.
  Command* command = nullptr;
  // Still holds options, their values and a standalone "--" with what follows it, in typed order.
  std::vector<std::string> rest;
  std::vector<std::string> longNames;  // "name" of "--name" and "--name=value"
  std::string shortNames;              // every letter of "-abc", values included

  // May say yes for an option that was not given: "-ofile" also matches shorthands f, i, l and e.
  // That costs an unused binding, which Parser::run skips because its count is zero.
  bool names(const Option& o) const {
    return std::find(longNames.begin(), longNames.end(), o.name()) != longNames.end() ||
           (o.shorthand() != 0 && shortNames.find(o.shorthand()) != std::string::npos);
  }
};

namespace {

// Levenshtein distance in a single row: after round i, row[j] is the distance between the first i
// characters of a and the first j of b. Swapped letters cost two edits, so "lsit" and "list" are 2
// apart.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // The three choices are dropping a character of a, adding one of b, or replacing (free when
      // equal). diag is the previous round's row[j - 1], saved because that cell has already been
      // overwritten.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Names within two edits of the typed word, or starting with it.
std::vector<std::string> closeNames(std::string_view word, const std::vector<std::string>& names) {
  // Comparison ignores case, but the names come back in their own spelling. An empty word is a
  // prefix of every name and so matches them all.
  std::string typed = text::ToLower(word);
  std::vector<std::string> out;
  for (auto& n : names) {
    std::string name = text::ToLower(n);
    if (editDistance(typed, name) <= 2 || name.starts_with(typed)) out.push_back(n);
  }
  return out;
}

std::string suggestionBlock(const std::vector<std::string>& names, std::string_view prefix = "") {
  std::string out;
  for (auto& n : names) out += fmt::format("\t{}{}\n", prefix, n);
  // No names gives an empty string rather than a bare heading, so callers can append the result
  // unconditionally.
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

std::string unknownCommand(const Command& cmd, const std::string& word) {
  return fmt::format("unknown command {} for {}", text::Quote(word),
                     text::Quote(cmd.CommandPath())) +
         CommandSuggestions(cmd, word);
}

std::string unknownFlag(const Command& cmd, const std::string& word) {
  if (word.size() >= 2 && word[0] == '-' && word[1] != '-')
    return fmt::format("unknown shorthand flag: '{}' in {}", word[1], word);
  std::string name = word.substr(0, word.find('='));
  // Help is registered by Parser and not stored in the tree, so it must be listed here to be
  // suggested.
  std::vector<std::string> names{"help"};
  for (auto& o : cmd.LocalOptions())
    if (!o->hidden()) names.push_back(o->name());
  for (const Command* c = &cmd; c != nullptr; c = c->Parent())
    for (auto& o : c->PersistentOptions())
      if (!o->hidden()) names.push_back(o->name());
  std::sort(names.begin(), names.end());
  return "unknown flag: " + name +
         suggestionBlock(closeNames(std::string_view(name).substr(2), names), "--");
}

Status checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const ArgRule& r = cmd.Args;
  const int n = static_cast<int>(args.size());
  switch (r.count) {
    case ArgRule::Count::None:
      // A surplus word is reported as an unknown command, with suggestions, rather than as a wrong
      // count.
      if (n > 0) return fail(unknownCommand(cmd, args[0]));
      break;
    case ArgRule::Count::Exactly:
      if (n != r.min) return fail(fmt::format("accepts {} arg(s), received {}", r.min, n));
      break;
    case ArgRule::Count::AtMost:
      if (n > r.max) return fail(fmt::format("accepts at most {} arg(s), received {}", r.max, n));
      break;
    case ArgRule::Count::AtLeast:
      if (n < r.min)
        return fail(fmt::format("requires at least {} arg(s), only received {}", r.min, n));
      break;
    case ArgRule::Count::Between:
      if (n < r.min || n > r.max)
        return fail(fmt::format("accepts between {} and {} arg(s), received {}", r.min, r.max, n));
      break;
    case ArgRule::Count::Any:
      break;
  }
  // Identifiers are checked after the count, so a wrong number of arguments is reported first.
  if (r.ids == ArgRule::Ids::All) {
    for (auto& a : args)
      if (auto st = validateIdentifier(a, "argument"); !st) return st;
  } else if (r.ids == ArgRule::Ids::First && !args.empty()) {
    return validateIdentifier(args[0], "argument");
  }
  return {};
}

CommandLine commandLineOf(Command& root, const std::vector<std::string>& words) {
  CommandLine line;
  Command* cmd = &root;
  bool inPath = true;
  // Captures cmd by reference, so the search starts at the command reached so far, not at the
  // root.
  auto shorthand = [&](char c) -> const Option* {
    for (auto& o : cmd->LocalOptions())
      if (o->shorthand() == c) return o.get();
    for (const Command* at = cmd; at != nullptr; at = at->Parent())
      for (auto& o : at->PersistentOptions())
        if (o->shorthand() == c) return o.get();
    return nullptr;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    bool takesNext = false;
    if (w == "--") {
      // The "--" itself is kept, because Parser::run looks for it to split options from plain
      // arguments.
      line.rest.insert(line.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                       words.end());
      break;
    }
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2, w.find('=') - 2);
      line.longNames.emplace_back(name);
      const Option* o = cmd->Lookup(name);
      // The sizes match only when there is no "=value" part. An unknown option is assumed to take
      // no value.
      takesNext = o != nullptr && o->kind() != Option::Kind::Bool && name.size() + 2 == w.size();
    } else if (w.size() > 1 && w[0] == '-') {
      line.shortNames += w.substr(1);
      for (std::size_t k = 1; k < w.size(); ++k) {
        const Option* o = shorthand(w[k]);
        if (o == nullptr) break;
        if (o->kind() == Option::Kind::Bool) continue;
        // The value is the next word only if the letter ends the cluster: "-p" takes it, while
        // "-pNAME" already carries its own.
        takesNext = k + 1 == w.size();
        break;
      }
    } else if (inPath) {
      // Options do not end the path: in "--quiet config get", a switch goes to rest and both
      // command words are still followed.
      if (Command* child = cmd->Find(w); child != nullptr) {
        cmd = child;
        continue;
      }
      inPath = false;
    }
    line.rest.emplace_back(w);
    // The value moves along with its option, so a value spelled like a command is not taken for
    // one.
    if (takesNext && i + 1 < words.size()) line.rest.push_back(words[++i]);
  }
  line.command = cmd;
  return line;
}

// Parses the options of one command with CLI11: its own, the global ones of the commands above
// it, and -h/--help; every other word is an argument.
class Parser {
 public:
  struct Outcome {
    std::vector<std::string> args;
    bool help = false;
  };

  static Result<Outcome> parse(const CommandLine& line) {
    Parser p(line);
    return p.run();
  }

 private:
  struct Binding {
    Option* opt;
    CLI::Option* cli;
    std::string scalar;
    std::vector<std::string> list;
  };

  explicit Parser(const CommandLine& line) : line_(line), app_(line.command->Name()) {
    // Called without a name, this removes CLI11's built-in help flag, which would end parsing with
    // an exception. The flag added below is merely counted.
    app_.set_help_flag();
    app_.allow_extras(false);
    // "/path/file.wav" is an argument, never an option (CLI11 reads "/x" as one on Windows).
    app_.allow_windows_style_options(false);
    help_ = app_.add_flag("-h,--help", helpValue_);
    app_.add_option("args", args_);
    Command& cmd = *line.command;
    for (auto& o : cmd.LocalOptions()) bind(*o);
    for (Command* c = &cmd; c != nullptr; c = c->Parent())
      for (auto& o : c->PersistentOptions()) bind(*o);
  }

  void bind(Option& opt) {
    if (!line_.names(opt)) return;
    bindings_.push_back(Binding{&opt, nullptr, {}, {}});
    Binding& b = bindings_.back();
    std::string names = "--" + opt.name();
    if (opt.shorthand()) names = std::string("-") + opt.shorthand() + "," + names;
    switch (opt.kind()) {
      case Option::Kind::Bool:
        b.cli = app_.add_flag(names, b.scalar);
        break;
      case Option::Kind::StringList:
        // CLI11 lets a vector option swallow several following words; this limits it to one value
        // per occurrence, leaving later words as arguments.
        b.cli = app_.add_option(names, b.list)->allow_extra_args(false);
        break;
      default:
        b.cli = app_.add_option(names, b.scalar);
        break;
    }
    // A repeated list option keeps all its values, while for other kinds the last occurrence wins.
    b.cli->multi_option_policy(opt.kind() == Option::Kind::StringList
                                   ? CLI::MultiOptionPolicy::TakeAll
                                   : CLI::MultiOptionPolicy::TakeLast);
  }

  Result<Outcome> run() {
    // Everything after a standalone "--" is an argument.
    const auto& words = line_.rest;
    auto dashes = std::find(words.begin(), words.end(), "--");
    // CLI11's vector overload expects the words last to first. From {"a", "-v", "--", "b"} it gets
    // {"-v", "a"}; without "--" the whole list is reversed.
    std::vector<std::string> reversed(std::make_reverse_iterator(dashes), words.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::ExtrasError&) {
      // ExtrasError and ArgumentMismatch derive from ParseError, so their handlers must stay
      // before the general one.
      auto extra = app_.remaining(true);
      return fail(extra.empty() ? std::string("unexpected arguments")
                                : unknownFlag(*line_.command, extra[0]));
    } catch (const CLI::ArgumentMismatch& e) {
      std::string what = e.what();
      return fail("flag needs an argument: " + what.substr(0, what.find(':')));
    } catch (const CLI::ParseError& e) {
      return fail(std::string(e.what()));
    }
    Outcome out{args_, help_->count() > 0};
    if (dashes != words.end()) out.args.insert(out.args.end(), dashes + 1, words.end());
    // Returning before any option is set means a badly formed value cannot keep help from being
    // shown.
    if (out.help) return out;
    for (auto& b : bindings_) {
      // An option that was bound but not given must not be Set, or Changed() would report it as
      // typed.
      if (b.cli->count() == 0) continue;
      if (b.opt->kind() == Option::Kind::StringList) {
        for (auto& v : b.list)
          if (auto st = b.opt->Set(v); !st) return fail(st.error());
      } else if (auto st = b.opt->Set(b.scalar); !st) {
        return fail(st.error());
      }
    }
    return out;
  }

  const CommandLine& line_;
  CLI::App app_;
  CLI::Option* help_ = nullptr;
  std::string helpValue_;
  std::vector<std::string> args_;
  // CLI11 keeps references to scalar and list inside the bindings. A deque does not move its
  // elements on push_back, as a vector could.
  std::deque<Binding> bindings_;
};

}  // namespace

std::string CommandSuggestions(const Command& at, std::string_view word) {
  std::vector<std::string> names;
  for (auto& c : at.Commands())
    if (!c->Hidden) names.push_back(c->Name());
  names = closeNames(word, names);
  const std::string typed = text::ToLower(word);
  for (auto& [common, paths] : at.CommonWords) {
    // The typed word is lowered but the key is not, so keys in CommonWords must be lower case to
    // match.
    if (common != typed) continue;
    for (auto& p : paths)
      if (std::find(names.begin(), names.end(), p) == names.end()) names.push_back(p);
  }
  return suggestionBlock(names);
}

void PrintFailureText(std::ostream& err, const Error& e, FailureKind kind) {
  if (kind == FailureKind::ShownInText) return;
  err << "Error: " << e.message() << "\n";
  if (kind == FailureKind::Plain) err << "Run with --help for usage information.\n";
}

int Execute(Command& root, const std::vector<std::string>& words, const IO& io) {
  auto report = [&](const Error& err) {
    // An error that carries no ExitError counts as a runtime failure with status 1.
    const auto* exit = errorAs<ExitError>(err);
    const FailureKind kind = exit != nullptr ? exit->Kind : FailureKind::Runtime;
    if (root.PrintFailure)
      root.PrintFailure(err, kind);
    else
      PrintFailureText(*io.err, err, kind);
    // These two kinds exit with the code the error carries; other kinds exit with 2.
    if (kind == FailureKind::Runtime || kind == FailureKind::ShownInText)
      return exit != nullptr ? exit->Code : 1;
    return 2;
  };
  auto plain = [&](const Error& err) { return report(plainError(err)); };

  auto run = [&]() -> int {
    CommandLine line = commandLineOf(root, words);
    auto parsed = Parser::parse(line);
    if (!parsed) return plain(parsed.error());
    Command& cmd = *line.command;

    // Help comes before the argument rule, so it works when required arguments are missing.
    if (parsed->help) {
      *io.out << cmd.HelpText();
      return 0;
    }
    const bool version = cmd.VersionRequested();
    if (!version) {
      if (!cmd.Runnable()) {
        // A group given a leftover word reports an unknown command; with no words it prints its
        // help and succeeds.
        if (!parsed->args.empty()) return plain(Error(unknownCommand(cmd, parsed->args[0])));
        *io.out << cmd.HelpText();
        return 0;
      }
      if (auto st = checkArgs(cmd, parsed->args); !st) return plain(st.error());
    }

    // The nearest command that has the hook runs it.
    auto persistent = [&](auto hook) -> Status {
      // The hook receives the command being run, not the ancestor that holds the hook, and the
      // search stops at the first one found.
      for (Command* c = &cmd; c != nullptr; c = c->Parent())
        if (c->*hook) return (c->*hook)(cmd, io);
      return {};
    };
    if (auto st = persistent(&Command::PersistentPreRun); !st) return report(st.error());
    if (version) {
      cmd.PrintVersion(*io.out);
    } else {
      Invocation inv{cmd, parsed->args, io};
      if (auto st = cmd.Run(inv); !st) return report(st.error());
    }
    if (auto st = persistent(&Command::PersistentPostRun); !st) return report(st.error());
    return 0;
  };

  int code = run();
  // Clears any stale value, so a nonzero errno after the flush comes from the flush. If the stream
  // had failed earlier, errno may stay 0 and the generic text is used.
  errno = 0;
  io.out->flush();
  // Results that never reached standard output (a full disk, a closed pipe) are a failure.
  if (code == 0 && !*io.out) {
    // Saved at once, since building the message could change errno.
    const int why = errno;
    code = report(Error("writing standard output: " +
                        std::string(why != 0 ? std::strerror(why) : "write error")));
  }
  return code;
}

}  // namespace quillora::cli
