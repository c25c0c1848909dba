// Parsing with CLI11 over our command tree, argument rules, and the mapping of a command's
// outcome to the exit status.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <deque>
#include <optional>
#include <ostream>

#include "cli/command.hpp"
#include "text/text.hpp"

namespace quillora::cli {

// What a quick parse mirrors: the commands a command line enters, as far as that can be told
// without parsing, and the options it names. A word names a command below the current one or,
// as CLI11 takes it, one below an ancestor not entered yet; option values are skipped.
struct Selection {
  std::vector<const Command*> commands;
  std::vector<std::string> longNames;  // "--name" and "--name=value"
  std::string shortNames;              // every letter of "-abc", values included

  bool has(const Command& c) const {
    return std::find(commands.begin(), commands.end(), &c) != commands.end();
  }
  bool has(const Option& o) const {
    return std::find(longNames.begin(), longNames.end(), o.name()) != longNames.end() ||
           (o.shorthand() != 0 && shortNames.find(o.shorthand()) != std::string::npos);
  }
};

namespace {

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string unknownCommand(const Command& cmd, const std::string& word) {
  std::string msg =
      fmt::format("unknown command {} for {}", text::Quote(word), text::Quote(cmd.CommandPath()));
  std::vector<std::string> close;
  std::string typed = text::ToLower(word);
  for (auto& c : cmd.Commands()) {
    if (c->Hidden) continue;
    std::string name = text::ToLower(c->Name());
    if (editDistance(typed, name) <= 2 || name.starts_with(typed)) close.push_back(c->Name());
  }
  if (!close.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (auto& n : close) msg += "\t" + n + "\n";
  }
  return msg;
}

Status checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const ArgRule& r = cmd.Args;
  const int n = static_cast<int>(args.size());
  switch (r.count) {
    case ArgRule::Count::None:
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
  if (r.ids == ArgRule::Ids::All) {
    for (auto& a : args)
      if (auto st = validateIdentifier(a, "argument"); !st) return st;
  } else if (r.ids == ArgRule::Ids::First && !args.empty()) {
    return validateIdentifier(args[0], "argument");
  }
  return {};
}

Selection selectionOf(const Command& root, const std::vector<std::string>& words) {
  Selection sel;
  const Command* cmd = &root;
  auto shorthand = [&](char c) -> const Option* {
    for (auto& o : cmd->LocalOptions())
      if (o->shorthand() == c) return o.get();
    for (const Command* at = cmd; at != nullptr; at = at->Parent())
      for (auto& o : at->PersistentOptions())
        if (o->shorthand() == c) return o.get();
    return nullptr;
  };
  for (std::size_t i = 0; i < words.size() && words[i] != "--"; ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2, w.find('=') - 2);
      sel.longNames.emplace_back(name);
      const Option* o = cmd->Lookup(name);
      if (o != nullptr && o->kind() != Option::Kind::Bool && name.size() + 2 == w.size()) ++i;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      sel.shortNames += w.substr(1);
      for (std::size_t k = 1; k < w.size(); ++k) {
        const Option* o = shorthand(w[k]);
        if (o == nullptr) break;
        if (o->kind() == Option::Kind::Bool) continue;
        if (k + 1 == w.size()) ++i;
        break;
      }
      continue;
    }
    for (const Command* at = cmd; at != nullptr; at = at->Parent()) {
      const Command* child = at->Find(w);
      if (child != nullptr && !sel.has(*child)) {
        sel.commands.push_back(child);
        cmd = child;
        break;
      }
    }
  }
  return sel;
}

}  // namespace

// Mirrors the command tree into CLI11 apps and copies the parsed values back. Mirroring every
// command with its options costs more than the rest of a short run, so a quick parse mirrors
// only a selection: the commands a command line enters with the options it names, and the
// other commands next to them as bare names. A quick parse that ends in an error or enters a
// bare command is repeated over the whole tree.
class Parser {
 public:
  // The whole tree, or the root and a selection.
  Parser(Command& root, std::optional<Selection> selection)
      : app_(root.Name()), selection_(std::move(selection)) {
    mirror(root, app_);
  }

  struct Outcome {
    Command* command = nullptr;
    std::vector<std::string> args;
    bool help = false;
  };

  // Whether the outcome of the last parse may differ from the whole tree's: it ended in an
  // error or entered a command mirrored by name only.
  bool leftMirror() const { return leftMirror_; }

  Result<Outcome> parse(const std::vector<std::string>& words) {
    // Everything after a standalone "--" is a positional argument of the selected command.
    auto dashes = std::find(words.begin(), words.end(), "--");
    std::vector<std::string> reversed(std::make_reverse_iterator(dashes), words.rend());
    leftMirror_ = selection_.has_value();
    try {
      app_.parse(reversed);
    } catch (const CLI::ExtrasError&) {
      auto extra = app_.remaining(true);
      return fail(extra.empty() ? std::string("unexpected arguments") : unknownFlag(extra[0]));
    } catch (const CLI::ArgumentMismatch& e) {
      std::string what = e.what();
      return fail("flag needs an argument: " + what.substr(0, what.find(':')));
    } catch (const CLI::ParseError& e) {
      return fail(std::string(e.what()));
    }
    leftMirror_ = std::any_of(bare_.begin(), bare_.end(), [](CLI::App* a) { return a->parsed(); });
    if (leftMirror_) return fail("parsed beyond the mirrored commands");
    Outcome out;
    Node* node = &nodes_.front();
    while (true) {
      out.help = out.help || node->help->count() > 0;
      auto subs = node->app->get_subcommands();
      if (subs.empty()) break;
      node = &nodeOf(subs.front());
    }
    out.command = node->cmd;
    out.args = node->positionals;
    if (dashes != words.end()) out.args.insert(out.args.end(), dashes + 1, words.end());
    for (auto& b : bindings_) {
      if (b.cli->count() == 0 || out.help) continue;
      if (b.opt->kind() == Option::Kind::StringList) {
        for (auto& v : b.list)
          if (auto st = b.opt->Set(v); !st) return fail(st.error());
      } else if (auto st = b.opt->Set(b.scalar); !st) {
        return fail(st.error());
      }
    }
    return out;
  }

 private:
  struct Node {
    Command* cmd;
    CLI::App* app;
    CLI::Option* help;
    std::vector<std::string> positionals;
    std::string helpValue;
  };
  struct Binding {
    Option* opt;
    CLI::Option* cli;
    std::string scalar;
    std::vector<std::string> list;
  };

  static std::string unknownFlag(const std::string& word) {
    if (word.starts_with("--") || word.size() < 2 || word[0] != '-')
      return "unknown flag: " + word.substr(0, word.find('='));
    return fmt::format("unknown shorthand flag: '{}' in {}", word[1], word);
  }

  Node& nodeOf(const CLI::App* app) {
    for (auto& n : nodes_)
      if (n.app == app) return n;
    return nodes_.front();
  }

  void bind(CLI::App& app, Option& opt) {
    bindings_.push_back(Binding{&opt, nullptr, {}, {}});
    Binding& b = bindings_.back();
    std::string names = "--" + opt.name();
    if (opt.shorthand()) names = std::string("-") + opt.shorthand() + "," + names;
    switch (opt.kind()) {
      case Option::Kind::Bool:
        b.cli = app.add_flag(names, b.scalar);
        break;
      case Option::Kind::StringList:
        b.cli = app.add_option(names, b.list)->allow_extra_args(false);
        break;
      default:
        b.cli = app.add_option(names, b.scalar);
        break;
    }
    b.cli->multi_option_policy(opt.kind() == Option::Kind::StringList
                                   ? CLI::MultiOptionPolicy::TakeAll
                                   : CLI::MultiOptionPolicy::TakeLast);
  }

  void mirror(Command& cmd, CLI::App& app) {
    nodes_.push_back(Node{&cmd, &app, nullptr, {}, {}});
    Node& node = nodes_.back();
    app.set_help_flag();
    app.allow_extras(false);
    node.help = app.add_flag("-h,--help", node.helpValue);
    app.add_option("args", node.positionals);
    for (auto& o : cmd.LocalOptions())
      if (!selection_ || selection_->has(*o)) bind(app, *o);
    for (auto& o : cmd.PersistentOptions())
      if (!selection_ || selection_->has(*o)) bind(app, *o);
    for (auto& child : cmd.Commands()) {
      CLI::App* sub = app.add_subcommand(child->Name(), child->Short);
      sub->fallthrough();
      for (auto& a : child->Aliases) sub->alias(a);
      if (!selection_ || selection_->has(*child)) {
        mirror(*child, *sub);
      } else {
        bare_.push_back(sub);
      }
    }
  }

  CLI::App app_;
  std::optional<Selection> selection_;  // none: the whole tree
  std::vector<CLI::App*> bare_;         // commands mirrored by name only
  bool leftMirror_ = false;
  std::deque<Node> nodes_;
  std::deque<Binding> bindings_;
};

int Execute(Command& root, const std::vector<std::string>& words, const IO& io) {
  auto report = [&](const Error& err) {
    const auto* exit = errorAs<ExitError>(err);
    switch (exit != nullptr ? exit->Kind : FailureKind::Runtime) {
      case FailureKind::Runtime:
        if (root.PrintFailure)
          root.PrintFailure(err);
        else
          *io.err << "Error: " << err.message() << "\n";
        return 1;
      case FailureKind::Usage:
        *io.err << "Error: " << err.message() << "\n";
        return 2;
      case FailureKind::Text:
        *io.err << "Error: " << text::Printable(err.message(), text::Newlines::Keep) << "\n";
        return 1;
      case FailureKind::Plain:
        *io.err << "Error: " << err.message() << "\nRun with --help for usage information.\n";
        return 2;
      case FailureKind::Shown:
        break;
    }
    return exit->Code;
  };
  auto plain = [&](const Error& err) { return report(plainError(err)); };

  Parser quick(root, selectionOf(root, words));
  auto parsed = quick.parse(words);
  if (quick.leftMirror()) parsed = Parser(root, std::nullopt).parse(words);
  if (!parsed) return plain(parsed.error());
  Command& cmd = *parsed->command;

  if (parsed->help) {
    *io.out << cmd.HelpText();
    return 0;
  }
  if (!cmd.Runnable()) {
    if (cmd.Parent() == nullptr && !parsed->args.empty())
      return plain(Error(unknownCommand(cmd, parsed->args[0])));
    *io.out << cmd.HelpText();
    return 0;
  }
  if (auto st = checkArgs(cmd, parsed->args); !st) return plain(st.error());

  // The nearest command that has the hook runs it.
  auto persistent = [&](auto hook) -> Status {
    for (Command* c = &cmd; c != nullptr; c = c->Parent())
      if (c->*hook) return (c->*hook)(cmd, io);
    return {};
  };
  if (auto st = persistent(&Command::PersistentPreRun); !st) return report(st.error());
  Invocation inv{cmd, parsed->args, io};
  if (auto st = cmd.Run(inv); !st) return report(st.error());
  if (auto st = persistent(&Command::PersistentPostRun); !st) return report(st.error());
  return 0;
}

}  // namespace quillora::cli
