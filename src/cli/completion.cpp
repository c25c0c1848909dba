/*
 * Works out which words could follow a partly typed command line and writes them for a shell
 * script to read. Complete walks the finished words from the root, descending into child commands,
 * collecting positional arguments and setting options as it meets them, so a request changes the
 * tree. Where the walk ends decides the source of candidates: an option's value, option names, or
 * child commands and positional arguments. Candidates are filtered by the typed word unless the
 * directive leaves matching to the shell. WriteCompletion prints the result.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <optional>

#include "cli/completion_internal.hpp"
#include "text/text.hpp"

namespace quillora::cli {

// Most positional arguments a command takes; -1 for no limit.
int maxArgs(const ArgRule& r) {
  switch (r.count) {
    case ArgRule::Count::None:
      return 0;
    case ArgRule::Count::Exactly:
    case ArgRule::Count::Between:
      return r.max;
    case ArgRule::Count::AtMost:
      return r.max;
    // AtLeast(n) stores 0 in max, so returning max here would wrongly mean "takes none".
    case ArgRule::Count::AtLeast:
    case ArgRule::Count::Any:
      return -1;
  }
  return -1;
}

bool takesValue(const Option& o) { return o.kind() != Option::Kind::Bool; }

// Every visible option the command accepts: its own, its persistent ones and those of its
// ancestors, sorted by name.
std::vector<const Option*> acceptedOptions(const Command& cmd) {
  std::vector<const Option*> out;
  for (auto& o : cmd.LocalOptions())
    if (!o->hidden()) out.push_back(o.get());
  for (const Command* c = &cmd; c != nullptr; c = c->Parent())
    for (auto& o : c->PersistentOptions())
      if (!o->hidden()) out.push_back(o.get());
  std::sort(out.begin(), out.end(),
            [](const Option* a, const Option* b) { return a->name() < b->name(); });
  return out;
}

namespace {

// The command's own options win over persistent ones, and a nearer ancestor wins over a farther
// one.
Option* findShorthand(Command& cmd, char c) {
  for (auto& o : cmd.LocalOptions())
    if (o->shorthand() == c) return o.get();
  for (Command* at = &cmd; at != nullptr; at = at->Parent())
    for (auto& o : at->PersistentOptions())
      if (o->shorthand() == c) return o.get();
  return nullptr;
}

// Tabs become spaces because WriteCompletion separates value and description with a tab. Without a
// newline, find gives npos and the whole text is kept.
std::string firstLine(std::string_view s) {
  std::string line(s.substr(0, s.find('\n')));
  std::replace(line.begin(), line.end(), '\t', ' ');
  return line;
}

// Keeps the candidates that start with `word` and puts `prefix` ("--name=") before each.
// Extensions and directories are instructions for the shell, not words to match.
CompletionResult finish(CompletionResult r, std::string_view word, std::string_view prefix) {
  if (r.directive & (kCompFilterFileExt | kCompFilterDirs)) return r;
  std::vector<CompletionCandidate> kept;
  for (auto& c : r.candidates) {
    // The answer has one candidate per line, so a value holding a newline cannot be sent.
    if (!c.value.starts_with(word) || c.value.find('\n') != std::string::npos) continue;
    kept.push_back({std::string(prefix) + c.value, firstLine(c.description)});
  }
  r.candidates = std::move(kept);
  return r;
}

// Fixed words take precedence over a hook. With neither, the default directive lets the shell fall
// back to file names.
CompletionResult optionValue(const Command& cmd, const Option& opt,
                             const std::vector<std::string>& args, std::string_view word,
                             std::string_view prefix) {
  CompletionResult r;
  if (!opt.completions().empty()) {
    for (auto& w : opt.completions()) r.candidates.push_back({w, ""});
  } else if (opt.completer()) {
    r = opt.completer()(CompletionRequest{cmd, args, word});
  } else {
    r.directive = kCompDefault;
  }
  return finish(std::move(r), word, prefix);
}

CompletionResult optionNames(const Command& cmd, std::string_view word) {
  CompletionResult r;
  auto add = [&](const std::string& name, char shorthand, const std::string& usage) {
    std::string desc = firstLine(usage);
    r.candidates.push_back({"--" + name, desc});
    // A shorthand candidate is two characters long, so it can match only an empty word, "-" or
    // "-x".
    if (shorthand != 0 && word.size() <= 2 && word != "--")
      r.candidates.push_back({std::string("-") + shorthand, desc});
  };
  for (const Option* o : acceptedOptions(cmd)) {
    // A single-valued option already given is not offered again.
    if (o->Changed() && o->kind() != Option::Kind::StringList) continue;
    add(o->name(), o->shorthand(), o->usage());
  }
  // Help is not an Option in the tree, so acceptedOptions does not return it and it is added by
  // hand.
  add("help", 'h', "help for " + cmd.Name());
  return finish(std::move(r), word, "");
}

CompletionResult positional(const Command& cmd, const std::vector<std::string>& args,
                            std::string_view word) {
  CompletionResult r;
  // Child commands are offered only before the first argument, matching Complete, which stops
  // descending once args is non-empty.
  if (args.empty()) {
    for (const Command* c : cmd.VisibleCommands()) {
      if (c->Name().starts_with(word)) {
        r.candidates.push_back({c->Name(), c->Short});
        continue;
      }
      // An alias is offered only where the name itself does not match ("rm" for delete).
      for (auto& alias : c->Aliases) {
        if (!word.empty() && alias.starts_with(word)) {
          r.candidates.push_back({alias, c->Short});
          break;
        }
      }
    }
  }
  int max = maxArgs(cmd.Args);
  // args leaves out the word being completed: with AtMost(1) and one argument typed, 1 >= 1 and no
  // further argument is offered.
  if (max >= 0 && static_cast<int>(args.size()) >= max) return finish(std::move(r), word, "");
  if (!cmd.ValidArgs.empty()) {
    for (auto& w : cmd.ValidArgs) r.candidates.push_back({w, ""});
  } else if (cmd.ValidArgsFunction) {
    CompletionResult hook = cmd.ValidArgsFunction(CompletionRequest{cmd, args, word});
    // With these directives the shell reads candidates as extensions or wants directories, so the
    // child commands gathered in r must not be mixed in.
    if (hook.directive & (kCompFilterFileExt | kCompFilterDirs)) return hook;
    r = finish(std::move(r), word, "");
    hook = finish(std::move(hook), word, "");
    r.candidates.insert(r.candidates.end(), hook.candidates.begin(), hook.candidates.end());
    r.directive = hook.directive;
    return r;
  } else if (!cmd.HasVisibleCommands() && cmd.Runnable()) {
    r.directive = kCompDefault;
  }
  return finish(std::move(r), word, "");
}

}  // namespace

CompletionResult Complete(Command& root, std::vector<std::string> words) {
  // Guarantees that back() has an element; no words at all means completing an empty first word.
  if (words.empty()) words.emplace_back();
  const std::string word = words.back();
  words.pop_back();

  Command* cmd = &root;
  std::vector<std::string> args;
  bool dashes = false;
  Option* pending = nullptr;  // an option whose value is the word being completed
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (dashes) {
      args.push_back(w);
      continue;
    }
    if (w == "--") {
      dashes = true;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      Option* opt = nullptr;
      std::optional<std::string> value;
      if (w.starts_with("--")) {
        auto eq = w.find('=');
        // For "--name=x", eq is 6 and the length is 4, giving "name"; without "=", npos takes the
        // rest of the word.
        opt = cmd->Lookup(std::string_view(w).substr(2, eq == std::string::npos ? eq : eq - 2));
        if (eq != std::string::npos) value = w.substr(eq + 1);
      } else {
        // A cluster of shorthands: switches, then at most one option that takes the rest of
        // the word ("-pNAME", "-p=NAME") or the next word as its value.
        for (std::size_t k = 1; k < w.size(); ++k) {
          Option* o = findShorthand(*cmd, w[k]);
          // An unknown letter ends the cluster with opt still null, so the word is skipped;
          // switches set before it stay set.
          if (o == nullptr) break;
          if (!takesValue(*o)) {
            (void)o->Set("true");
            continue;
          }
          opt = o;
          // For "-pNAME", k is 1 and the value starts at 2; for "-p=NAME" it starts at 3, past the
          // "=".
          if (k + 1 < w.size()) value = w.substr(w[k + 1] == '=' ? k + 2 : k + 1);
          break;
        }
      }
      if (opt == nullptr) continue;  // unknown options are passed over
      if (!takesValue(*opt)) {
        (void)opt->Set(value.value_or("true"));
      } else if (value) {
        (void)opt->Set(*value);
      } else if (i + 1 < words.size()) {
        (void)opt->Set(words[++i]);
      } else {
        // Reached only when the option is the last finished word, so the loop ends after this.
        pending = opt;
      }
      continue;
    }
    if (args.empty()) {
      if (Command* child = cmd->Find(w)) {
        cmd = child;
        continue;
      }
    }
    args.push_back(w);
  }

  // Tested before the dash checks, because after an option that wants a value even a word starting
  // with "-" is that value.
  if (pending != nullptr) return optionValue(*cmd, *pending, args, word, "");
  if (!dashes && word.starts_with("--") && word.find('=') != std::string::npos) {
    auto eq = word.find('=');
    // For "--format=js", eq is 8: the name is "format", the word to match is "js", and "--format="
    // is put back before each candidate.
    const Option* opt = cmd->Lookup(std::string_view(word).substr(2, eq - 2));
    if (opt == nullptr || !takesValue(*opt)) return CompletionResult{};
    return optionValue(*cmd, *opt, args, std::string_view(word).substr(eq + 1),
                       std::string_view(word).substr(0, eq + 1));
  }
  if (!dashes && word.starts_with("-")) return optionNames(*cmd, word);
  return positional(*cmd, args, word);
}

void WriteCompletion(std::ostream& out, const CompletionResult& result) {
  for (auto& c : result.candidates) {
    // Values and titles may come from the service. A value with control characters is left
    // out: raw it would reach the terminal, escaped it would name something else.
    if (text::Printable(c.value) != c.value) continue;
    out << c.value;
    // Cutting to the first line comes before escaping, so a newline ends the description instead
    // of appearing in it as an escape.
    std::string desc = text::Printable(firstLine(c.description));
    if (!desc.empty()) out << '\t' << desc;
    out << '\n';
  }
  // Written even when there are no candidates, so the directive still reaches the script.
  out << ':' << result.directive << '\n';
}

CompletionFunc FileCompletion(std::vector<std::string> extensions) {
  // The hook owns its copy of the extensions, since it is called after FileCompletion has
  // returned.
  return [extensions = std::move(extensions)](const CompletionRequest&) {
    CompletionResult r;
    if (extensions.empty()) {
      r.directive = kCompDefault;
      return r;
    }
    for (auto& e : extensions) r.candidates.push_back({e, ""});
    r.directive = kCompFilterFileExt;
    return r;
  };
}

CompletionFunc DirCompletion() {
  return [](const CompletionRequest&) { return CompletionResult{{}, kCompFilterDirs}; };
}

CompletionFunc FirstArg(CompletionFunc first, CompletionFunc rest) {
  return [first = std::move(first), rest = std::move(rest)](const CompletionRequest& req) {
    const CompletionFunc& f = req.args.empty() ? first : rest;
    // An empty function gives the default result: no candidates and no fallback to file names.
    return f ? f(req) : CompletionResult{};
  };
}

}  // namespace quillora::cli
