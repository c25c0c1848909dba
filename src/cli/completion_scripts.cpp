// The completion scripts: templates from src/cli/scripts with the program's name filled in, and
// for bash the command tree written out as functions.
#include "cli/completion_scripts.hpp"

#include <fmt/format.h>

#include <cctype>

#include "cli/completion.hpp"
#include "cli/completion_internal.hpp"

namespace quillora::cli {

namespace {

// 'text' for a POSIX shell.
std::string shellQuote(std::string_view s) {
  // A single quote cannot appear inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Turns a name into something usable inside a shell function name: "my-app" becomes "my_app". The
// cast matters because isalnum is undefined for negative char values.
std::string identifier(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  return out;
}

// The per-command functions of the bash script, depth first.
void bashCommand(const Command& cmd, const std::string& fn, const std::string& p,
                 std::string& out) {
  std::string body;
  auto line = [&](const std::string& s) { body += "    " + s + "\n"; };
  line("command_function=" + fn);
  // The arrays are emptied first because each function fills the same global names; entries of a
  // command visited earlier would otherwise remain.
  for (const char* array :
       {"commands", "command_aliases", "flags", "two_word_flags", "flags_with_completion",
        "flags_completion", "must_have_one_noun", "noun_aliases"})
    line(std::string(array) + "=()");
  // -1 reaches the script as the mark for no limit, while the two settings below are empty for
  // false.
  line(fmt::format("args_max={}", maxArgs(cmd.Args)));
  line(std::string("runnable=") + (cmd.Runnable() ? "1" : ""));
  line(std::string("has_completion_function=") + (cmd.ValidArgsFunction ? "1" : ""));
  body += "\n";
  for (const Command* c : cmd.VisibleCommands()) {
    line("commands+=(" + shellQuote(c->Name()) + ")");
    for (auto& a : c->Aliases) line("command_aliases+=(" + shellQuote(a + "=" + c->Name()) + ")");
  }
  for (const Option* o : acceptedOptions(cmd)) {
    std::vector<std::string> names = {"--" + o->name()};
    if (o->shorthand() != 0) names.push_back(std::string("-") + o->shorthand());
    std::string completion;
    if (!o->completions().empty()) {
      // The words are quoted here for the stored command, and that command is quoted again when it
      // is added to flags_completion, so a word with spaces survives both readings.
      completion = "__" + p + "_offer";
      for (auto& w : o->completions()) completion += " " + shellQuote(w);
    } else if (o->completer()) {
      completion = "__" + p + "_request";
    }
    for (auto& n : names) {
      line("flags+=(" + shellQuote(n) + ")");
      // A switch is listed in flags alone; an option with a value but no candidates of its own
      // stops after two_word_flags.
      if (!takesValue(*o)) continue;
      line("two_word_flags+=(" + shellQuote(n) + ")");
      if (completion.empty()) continue;
      line("flags_with_completion+=(" + shellQuote(n) + ")");
      // Runs parallel to flags_with_completion: the same index holds the flag and its command, so
      // the two must grow together.
      line("flags_completion+=(" + shellQuote(completion) + ")");
    }
  }
  line("flags+=('--help')");
  line("flags+=('-h')");
  for (auto& w : cmd.ValidArgs) line("must_have_one_noun+=(" + shellQuote(w) + ")");
  // A child's function name extends its parent's: under "__app_cmd_app", the command "config" gets
  // "__app_cmd_app_config".
  out += fn + "() {\n" + body + "}\n\n";
  for (const Command* c : cmd.VisibleCommands())
    bashCommand(*c, fn + "_" + identifier(c->Name()), p, out);
}

// Replaces every occurrence of each key, one key after another. The search resumes behind the
// inserted value, so a value containing its own key cannot loop forever.
std::string fill(std::string_view tmpl,
                 const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out(tmpl);
  for (auto& [key, value] : vars) {
    for (std::size_t at = out.find(key); at != std::string::npos;
         at = out.find(key, at + value.size()))
      out.replace(at, key.size(), value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> scriptVars(const Command& root) {
  return {{"@PROG@", root.Name()}, {"@P@", identifier(root.Name())}, {"@REQ@", kRequestCommand}};
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::string p = identifier(root.Name());
  const std::string rootFn = "__" + p + "_cmd_" + p;
  std::string functions;
  bashCommand(root, rootFn, p, functions);
  auto vars = scriptVars(root);
  vars.emplace_back("@ROOTFN@", rootFn);
  // The command functions are appended after filling, so text from the tree that resembles a
  // placeholder stays as it is.
  return fill(scripts::kBash, vars) + functions + "complete -F _" + p + " " + root.Name() + "\n";
}

std::string ZshCompletion(const Command& root) { return fill(scripts::kZsh, scriptVars(root)); }
std::string FishCompletion(const Command& root) { return fill(scripts::kFish, scriptVars(root)); }
std::string PowerShellCompletion(const Command& root) {
  return fill(scripts::kPowerShell, scriptVars(root));
}

}  // namespace quillora::cli
