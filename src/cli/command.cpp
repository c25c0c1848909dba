#include "cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/text.hpp"

namespace quillora::cli {

Status validateIdentifier(std::string_view value, std::string_view label) {
  // A non-empty run of ASCII letters, digits, '_' and '-'.
  auto allowed = [](char c) {
    // Explicit ranges keep the test independent of the locale, and bytes of multi-byte characters
    // are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  // std::all_of is true for an empty range, so emptiness needs its own test.
  if (!value.empty() && std::all_of(value.begin(), value.end(), allowed)) return {};
  return fail(fmt::format(
      "invalid {} {}: must contain only alphanumeric characters, hyphens, and underscores", label,
      text::Quote(value)));
}

// ---- Option ----

std::string Option::String() const { return changed_ ? raw_ : default_; }
bool Option::Bool() const { return bool_.value_or(false); }
// The default is kept as text and parsed on each call until a value has been set; a default that
// is not a number reads as 0.
long long Option::Int() const {
  if (int_) return *int_;
  auto v = text::ParseIntText(default_);
  return v ? *v : 0;
}
double Option::Float() const {
  if (float_) return *float_;
  auto v = text::ParseFloatText(default_);
  return v ? *v : 0;
}

// Converts before storing: a value that does not parse returns early, leaving the earlier value,
// the changed mark and the bound target as they were. Repeating a scalar option replaces its
// value, while a list option gains one entry per call.
Status Option::Set(std::string_view value) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid argument {} for {} flag: {}", text::Quote(value),
                            text::Quote("--" + name_), why));
  };
  switch (kind_) {
    case Kind::String:
      raw_ = std::string(value);
      break;
    case Kind::StringList:
      list_.emplace_back(value);
      break;
    case Kind::Bool: {
      auto b = text::ParseBoolText(value);
      if (!b) return bad("invalid syntax");
      bool_ = *b;
      // Stores the canonical word, so String() gives "true" or "false" whichever accepted spelling
      // was typed.
      raw_ = *b ? "true" : "false";
      break;
    }
    case Kind::Int: {
      auto v = text::ParseIntText(value);
      if (!v)
        return bad(v.error() == text::NumError::Range ? "value out of range" : "invalid syntax");
      int_ = *v;
      raw_ = std::string(value);
      break;
    }
    case Kind::Float: {
      auto v = text::ParseFloatText(value);
      if (!v)
        return bad(v.error() == text::NumError::Range ? "value out of range" : "invalid syntax");
      float_ = *v;
      raw_ = std::string(value);
      break;
    }
  }
  // Must come before the sink runs: the sink copies this mark into the target, and String() uses
  // it to choose between the typed text and the default.
  changed_ = true;
  if (sink_) sink_();
  return {};
}

// Stores a closure that copies value, mark and text, then runs it once so the target starts out
// with the default. The closure keeps `this` and a reference to the target, so both must stay in
// place for as long as Set can be called. There is one sink per option: binding again replaces it,
// and the former target stops following.
template <class T, class Get>
Option& Option::bindWith(flags::Flag<T>& target, Get get) {
  sink_ = [this, &target, get] {
    target.value = (this->*get)();
    target.set = changed_;
    target.text = String();
  };
  sink_();
  return *this;
}

Option& Option::Bind(flags::Flag<std::string>& target) { return bindWith(target, &Option::String); }
Option& Option::Bind(flags::Flag<bool>& target) { return bindWith(target, &Option::Bool); }
Option& Option::Bind(flags::Flag<long long>& target) { return bindWith(target, &Option::Int); }
Option& Option::Bind(flags::Flag<double>& target) { return bindWith(target, &Option::Float); }
Option& Option::Bind(flags::Flag<flags::Strings>& target) {
  return bindWith(target, &Option::List);
}
// Builds the alternative that fits the kind inside the variant and binds to it. The stored
// reference points into the variant, so it holds only until another alternative or a fresh value
// is emplaced there.
Option& Option::Bind(flags::AnyFlag& target) {
  switch (kind_) {
    case Kind::String:
      return Bind(target.emplace<flags::Flag<std::string>>());
    case Kind::Bool:
      return Bind(target.emplace<flags::Flag<bool>>());
    case Kind::Int:
      return Bind(target.emplace<flags::Flag<long long>>());
    case Kind::Float:
      return Bind(target.emplace<flags::Flag<double>>());
    case Kind::StringList:
      return Bind(target.emplace<flags::Flag<flags::Strings>>());
  }
  return *this;
}

// ---- Command ----

Command& Command::Add(std::unique_ptr<Command> child) {
  // Set before the move, because `child` is null afterwards. The command itself does not change
  // address when it moves into the vector, so its own children's parent pointers remain right.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Add(std::string use, std::string shortHelp) {
  return Add(std::make_unique<Command>(std::move(use), std::move(shortHelp)));
}

// The option list decides the scope: entries in persistent_ are also found from the commands
// below, those in options_ only from this command. Defaults arrive as text whatever the kind.
Option& Command::addOption(Option::Kind kind, std::string name, char shorthand, std::string def,
                           std::string usage, bool persistent) {
  auto& list = persistent ? persistent_ : options_;
  list.push_back(
      std::make_unique<Option>(kind, std::move(name), shorthand, std::move(def), std::move(usage)));
  return *list.back();
}

Option& Command::StringOpt(std::string name, char shorthand, std::string def, std::string usage) {
  return addOption(Option::Kind::String, std::move(name), shorthand, std::move(def),
                   std::move(usage), false);
}
Option& Command::BoolOpt(std::string name, char shorthand, std::string usage) {
  return addOption(Option::Kind::Bool, std::move(name), shorthand, "false", std::move(usage),
                   false);
}
Option& Command::IntOpt(std::string name, char shorthand, long long def, std::string usage) {
  return addOption(Option::Kind::Int, std::move(name), shorthand, std::to_string(def),
                   std::move(usage), false);
}
Option& Command::FloatOpt(std::string name, char shorthand, double def, std::string usage) {
  return addOption(Option::Kind::Float, std::move(name), shorthand, text::FormatFloat(def),
                   std::move(usage), false);
}
Option& Command::ListOpt(std::string name, char shorthand, std::string usage) {
  return addOption(Option::Kind::StringList, std::move(name), shorthand, "", std::move(usage),
                   false);
}
Option& Command::PersistentStringOpt(std::string name, char shorthand, std::string usage) {
  return addOption(Option::Kind::String, std::move(name), shorthand, "", std::move(usage), true);
}
Option& Command::PersistentBoolOpt(std::string name, char shorthand, std::string usage) {
  return addOption(Option::Kind::Bool, std::move(name), shorthand, "false", std::move(usage), true);
}

void Command::SetVersion(std::string usage, std::function<void(std::ostream&)> print) {
  BoolOpt("version", 0, std::move(usage));
  PrintVersion = std::move(print);
  Need = Needs::Nothing;
  JSONOutput = false;
}
bool Command::VersionRequested() const {
  const Option* o = Lookup("version");
  return PrintVersion && o != nullptr && o->Bool();
}

// The nearest match wins: own options, then persistent ones from this command up to the root. An
// own option therefore hides an ancestor's persistent option of the same name, and an ancestor's
// non-persistent options are not found.
const Option* Command::Lookup(std::string_view name) const {
  for (auto& o : options_)
    if (o->name() == name) return o.get();
  for (const Command* c = this; c != nullptr; c = c->parent_)
    for (auto& o : c->persistent_)
      if (o->name() == name) return o.get();
  return nullptr;
}
Option* Command::Lookup(std::string_view name) {
  // Casting const away is sound because this overload runs on a non-const command and the options
  // are owned as non-const objects.
  return const_cast<Option*>(static_cast<const Command*>(this)->Lookup(name));
}
// A name that is not found counts as unchanged, so callers can ask about options this command
// lacks.
bool Command::Changed(std::string_view name) const {
  auto* o = Lookup(name);
  return o != nullptr && o->Changed();
}

// Takes the first word of the use line: "help [command]" gives "help". Without a space, find
// returns npos and substr keeps the whole text.
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

// Recurses to the root first, so the words come out in the order they are typed.
std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

namespace {

bool hasFlags(const Command& c) {
  (void)c;
  return true;  // every command has at least -h/--help
}

std::string typeName(const Option& o) {
  switch (o.kind()) {
    case Option::Kind::String:
      return "string";
    case Option::Kind::Int:
      return "int";
    case Option::Kind::Float:
      return "float";
    case Option::Kind::StringList:
      return "stringArray";
    case Option::Kind::Bool:
      return "";
  }
  return "";
}

// Numeric defaults are compared as text: "5" gives " (default 5)", while exactly "0" gives
// nothing.
std::string defaultNote(const Option& o) {
  const std::string& d = o.defaultValue();
  switch (o.kind()) {
    case Option::Kind::Bool:
    case Option::Kind::StringList:
      return "";
    case Option::Kind::String:
      return d.empty() ? "" : fmt::format(" (default {})", text::Quote(d));
    case Option::Kind::Int:
    case Option::Kind::Float:
      return d == "0" ? "" : fmt::format(" (default {})", d);
  }
  return "";
}

// Option lines in the usual two-column layout, sorted by name.
std::string optionUsages(std::vector<const Option*> opts) {
  // Sorts the by-value copy of the pointers, so the caller's vector keeps its order.
  std::sort(opts.begin(), opts.end(),
            [](const Option* a, const Option* b) { return a->name() < b->name(); });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Option* o : opts) {
    // Without a shorthand, six spaces stand in for "  -h, ", which lines up the long names.
    std::string left = o->shorthand() ? fmt::format("  -{}, --{}", o->shorthand(), o->name())
                                      : fmt::format("      --{}", o->name());
    std::string type = typeName(*o);
    if (!type.empty()) left += " " + type;
    // The widest left part is known only after the whole loop, hence the second pass that does the
    // formatting.
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), o->usage() + defaultNote(*o));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // Continuation lines of a usage text start under its first line: the column width plus the
    // three spaces in the format below. With "  -h, --help" as the widest entry, that is 12 + 3 =
    // 15.
    std::string indent(width + 3, ' ');
    std::string body;
    for (char ch : usage) {
      body += ch;
      if (ch == '\n') body += indent;
    }
    out += fmt::format("{:<{}}   {}\n", left, width, body);
  }
  return out;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

std::string Option::typeName() const { return cli::typeName(*this); }
std::string Option::defaultNote() const { return cli::defaultNote(*this); }

// Shows the full path but only this command's own arguments: "get <id>" below "app" becomes "app
// get <id> [flags]". A use line that already places "[flags]" itself is not given a second one.
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  if (!DisableFlagsInUseLine && hasFlags(*this) && line.find("[flags]") == std::string::npos)
    line += " [flags]";
  return line;
}

// Each optional section brings its own leading line breaks and the blocks before it are trimmed at
// the end, so a section left out leaves no gap.
std::string Command::HelpText() const {
  std::string out;
  std::string head = trimRight(Long.empty() ? Short : Long);
  if (!head.empty()) out += head + "\n\n";

  out += "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasVisibleCommands()) out += "\n  " + CommandPath() + " [command]";

  if (!Aliases.empty()) {
    std::string names = Name();
    for (auto& a : Aliases) names += ", " + a;
    out += "\n\nAliases:\n  " + names;
  }
  if (!Example.empty()) out += "\n\nExamples:\n" + trimRight(Example);

  if (HasVisibleCommands()) {
    auto subs = VisibleCommands();
    // The name column is at least 11 wide; a visible name of 14 characters widens it to 14 for
    // every row.
    std::size_t pad = 11;
    for (auto* c : subs) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (auto* c : subs) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->Short);
  }

  // Local options: the command's own, its persistent ones, and -h/--help.
  std::vector<const Option*> local;
  for (auto& o : options_)
    if (!o->hidden()) local.push_back(o.get());
  for (auto& o : persistent_)
    if (!o->hidden()) local.push_back(o.get());
  // Made only for this listing, since -h/--help is not stored in options_. It must outlive the
  // optionUsages call, which reads it through a pointer and returns plain text.
  Option help(Option::Kind::Bool, "help", 'h', "false", "help for " + Name());
  local.push_back(&help);
  out += "\n\nFlags:\n" + trimRight(optionUsages(local));

  std::vector<const Option*> inherited;
  // Starts at the parent because this command's own persistent options are already listed under
  // "Flags:".
  for (const Command* c = parent_; c != nullptr; c = c->parent_)
    for (auto& o : c->persistent_)
      if (!o->hidden()) inherited.push_back(o.get());
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + trimRight(optionUsages(inherited));

  if (HasVisibleCommands())
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  return out + "\n";
}

// The pointers are borrowed from children_, so they last only as long as the tree does.
std::vector<const Command*> Command::VisibleCommands() const {
  std::vector<const Command*> out;
  for (auto& c : children_)
    if (!c->Hidden) out.push_back(c.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::HasVisibleCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](auto& c) { return !c->Hidden; });
}

// Searches direct children only, hidden ones included. Name and aliases of one child are checked
// before the next child, so on a clash the one added first wins, even by alias.
Command* Command::Find(std::string_view word) const {
  for (auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (auto& a : c->Aliases)
      if (a == word) return c.get();
  }
  return nullptr;
}

void AddHelpCommand(Command& root) {
  auto& help = root.Add("help [command]", "Help about any command");
  help.Need = Needs::Nothing;
  help.JSONOutput = false;
  help.Long =
      "Help provides help for any command in the application.\n"
      "Simply type " +
      root.Name() + " help [path to command] for full details.";
  // Completes the path of the command to explain, one word at a time.
  help.ValidArgsFunction = [](const CompletionRequest& req) {
    CompletionResult r;
    const Command* at = req.command.Parent();
    for (auto& word : req.args) {
      at = at->Find(word);
      if (at == nullptr) return r;
    }
    for (auto& c : at->Commands())
      if (!c->Hidden) r.candidates.push_back({c->Name(), c->Short});
    std::sort(r.candidates.begin(), r.candidates.end(),
              [](auto& a, auto& b) { return a.value < b.value; });
    return r;
  };
  help.Run = [](Invocation& inv) -> Status {
    Command* target = inv.command.Parent();
    for (auto& word : inv.args) {
      Command* next = target->Find(word);
      if (next == nullptr)
        return fail(plainError(
            Error("unknown help topic " + text::Quote(word) + CommandSuggestions(*target, word))));
      target = next;
    }
    *inv.io.out << target->HelpText();
    return {};
  };
}

}  // namespace quillora::cli
