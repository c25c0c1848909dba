#include "cli/completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace quillora::cli {

namespace {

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
    case ArgRule::Count::AtLeast:
    case ArgRule::Count::Any:
      return -1;
  }
  return -1;
}

bool takesValue(const Option& o) { return o.kind() != Option::Kind::Bool; }

bool hasVisibleChildren(const Command& c) {
  return std::any_of(c.Commands().begin(), c.Commands().end(),
                     [](auto& ch) { return !ch->Hidden; });
}

std::vector<const Command*> visibleChildren(const Command& c) {
  std::vector<const Command*> out;
  for (auto& ch : c.Commands())
    if (!ch->Hidden) out.push_back(ch.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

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

Option* findShorthand(Command& cmd, char c) {
  for (auto& o : cmd.LocalOptions())
    if (o->shorthand() == c) return o.get();
  for (Command* at = &cmd; at != nullptr; at = at->Parent())
    for (auto& o : at->PersistentOptions())
      if (o->shorthand() == c) return o.get();
  return nullptr;
}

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
    if (!c.value.starts_with(word) || c.value.find('\n') != std::string::npos) continue;
    kept.push_back({std::string(prefix) + c.value, firstLine(c.description)});
  }
  r.candidates = std::move(kept);
  return r;
}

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
    if (shorthand != 0 && word.size() <= 2 && word != "--")
      r.candidates.push_back({std::string("-") + shorthand, desc});
  };
  for (const Option* o : acceptedOptions(cmd)) {
    // A single-valued option already given is not offered again.
    if (o->Changed() && o->kind() != Option::Kind::StringList) continue;
    add(o->name(), o->shorthand(), o->usage());
  }
  add("help", 'h', "help for " + cmd.Name());
  return finish(std::move(r), word, "");
}

CompletionResult positional(const Command& cmd, const std::vector<std::string>& args,
                            std::string_view word) {
  CompletionResult r;
  if (args.empty()) {
    for (const Command* c : visibleChildren(cmd)) {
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
  if (max >= 0 && static_cast<int>(args.size()) >= max) return finish(std::move(r), word, "");
  if (!cmd.ValidArgs.empty()) {
    for (auto& w : cmd.ValidArgs) r.candidates.push_back({w, ""});
  } else if (cmd.ValidArgsFunction) {
    CompletionResult hook = cmd.ValidArgsFunction(CompletionRequest{cmd, args, word});
    if (hook.directive & (kCompFilterFileExt | kCompFilterDirs)) return hook;
    r = finish(std::move(r), word, "");
    hook = finish(std::move(hook), word, "");
    r.candidates.insert(r.candidates.end(), hook.candidates.begin(), hook.candidates.end());
    r.directive = hook.directive;
    return r;
  } else if (!hasVisibleChildren(cmd) && cmd.Runnable()) {
    r.directive = kCompDefault;
  }
  return finish(std::move(r), word, "");
}

}  // namespace

CompletionResult Complete(Command& root, std::vector<std::string> words) {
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
        opt = cmd->Lookup(std::string_view(w).substr(2, eq == std::string::npos ? eq : eq - 2));
        if (eq != std::string::npos) value = w.substr(eq + 1);
      } else {
        // A cluster of shorthands: switches, then at most one option that takes the rest of
        // the word ("-pNAME", "-p=NAME") or the next word as its value.
        for (std::size_t k = 1; k < w.size(); ++k) {
          Option* o = findShorthand(*cmd, w[k]);
          if (o == nullptr) break;
          if (!takesValue(*o)) {
            (void)o->Set("true");
            continue;
          }
          opt = o;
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

  if (pending != nullptr) return optionValue(*cmd, *pending, args, word, "");
  if (!dashes && word.starts_with("--") && word.find('=') != std::string::npos) {
    auto eq = word.find('=');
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
    if (c.value.find_first_of("\n\t") != std::string::npos) continue;
    out << c.value;
    std::string desc = firstLine(c.description);
    if (!desc.empty()) out << '\t' << desc;
    out << '\n';
  }
  out << ':' << result.directive << '\n';
}

CompletionFunc FileCompletion(std::vector<std::string> extensions) {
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
    return f ? f(req) : CompletionResult{};
  };
}

// ---- Scripts ----

namespace {

// 'text' for a POSIX shell.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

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
  for (const char* array :
       {"commands", "command_aliases", "flags", "two_word_flags", "flags_with_completion",
        "flags_completion", "must_have_one_noun", "noun_aliases"})
    line(std::string(array) + "=()");
  line(fmt::format("args_max={}", maxArgs(cmd.Args)));
  line(std::string("runnable=") + (cmd.Runnable() ? "1" : ""));
  line(std::string("has_completion_function=") + (cmd.ValidArgsFunction ? "1" : ""));
  body += "\n";
  for (const Command* c : visibleChildren(cmd)) {
    line("commands+=(" + shellQuote(c->Name()) + ")");
    for (auto& a : c->Aliases) line("command_aliases+=(" + shellQuote(a + "=" + c->Name()) + ")");
  }
  for (const Option* o : acceptedOptions(cmd)) {
    std::vector<std::string> names = {"--" + o->name()};
    if (o->shorthand() != 0) names.push_back(std::string("-") + o->shorthand());
    std::string completion;
    if (!o->completions().empty()) {
      completion = "__" + p + "_offer";
      for (auto& w : o->completions()) completion += " " + shellQuote(w);
    } else if (o->completer()) {
      completion = "__" + p + "_request";
    }
    for (auto& n : names) {
      line("flags+=(" + shellQuote(n) + ")");
      if (!takesValue(*o)) continue;
      line("two_word_flags+=(" + shellQuote(n) + ")");
      if (completion.empty()) continue;
      line("flags_with_completion+=(" + shellQuote(n) + ")");
      line("flags_completion+=(" + shellQuote(completion) + ")");
    }
  }
  line("flags+=('--help')");
  line("flags+=('-h')");
  for (auto& w : cmd.ValidArgs) line("must_have_one_noun+=(" + shellQuote(w) + ")");
  out += fn + "() {\n" + body + "}\n\n";
  for (const Command* c : visibleChildren(cmd))
    bashCommand(*c, fn + "_" + identifier(c->Name()), p, out);
}

constexpr std::string_view kBashHead = R"SH(# bash completion for @PROG@   -*- shell-script -*-
#
# Load it into the current shell with:
#   source <(@PROG@ completion bash)
#
# The command tree below is generated from the program; what only the program knows (live
# values from the service, computed candidates) is asked from `@PROG@ @REQ@`.

__@P@_contains() {
    local word=$1 item
    shift
    for item in "$@"; do
        [[ $item == "$word" ]] && return 0
    done
    return 1
}

# The words up to the cursor. Bash splits "--name=value" at "=" (COMP_WORDBREAKS); the parts
# are joined again so that option values are seen whole.
__@P@_words() {
    local i w join=
    words=()
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        w=${COMP_WORDS[i]}
        if [[ -n $join ]]; then
            words[${#words[@]}-1]+=$w
            join=
        elif [[ $w == "=" && ${#words[@]} -gt 1 && ${words[${#words[@]}-1]} == -* ]]; then
            words[${#words[@]}-1]+="="
            join=1
        else
            words+=("$w")
        fi
    done
    cword=$(( ${#words[@]} - 1 ))
    cur=${words[cword]}
}

# Adds the words that start with the value being completed.
__@P@_offer() {
    local word
    for word in "$@"; do
        [[ $word == "$value"* ]] && COMPREPLY+=("$value_prefix$word")
    done
}

# File names; with arguments, only those with one of these extensions (and directories).
__@P@_files() {
    local path ext keep
    local -a found
    compopt -o filenames 2>/dev/null
    mapfile -t found < <(compgen -f -- "$value")
    for path in "${found[@]}"; do
        keep=
        if [[ $# -eq 0 || -d $path ]]; then
            keep=1
        else
            for ext in "$@"; do
                [[ $path == *."$ext" ]] && keep=1
            done
        fi
        [[ -n $keep ]] && COMPREPLY+=("$value_prefix$path")
    done
}

__@P@_dirs() {
    local path
    local -a found
    compopt -o filenames 2>/dev/null
    mapfile -t found < <(compgen -d -- "$value")
    for path in "${found[@]}"; do
        COMPREPLY+=("$value_prefix$path")
    done
}

# Asks the program for the candidates of the word at the cursor. The answer is one candidate
# per line (a tab starts its description) and a last line ":<directive>".
__@P@_request() {
    local program=${words[0]} out directive line quoted
    local -a lines candidates
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    out=$("$program" @REQ@ -- "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0
    mapfile -t lines <<<"$out"
    directive=${lines[${#lines[@]}-1]}
    [[ $directive == :* ]] || return 0
    directive=${directive#:}
    unset 'lines[${#lines[@]}-1]'
    for line in "${lines[@]}"; do
        candidates+=("${line%%$'\t'*}")
    done
    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if (( directive & 8 )); then
        __@P@_files "${candidates[@]}"
        return 0
    fi
    if (( directive & 16 )); then
        __@P@_dirs
        return 0
    fi
    for line in "${candidates[@]}"; do
        # Quoted for the command line unless the user has opened a quote already.
        if [[ $value == [\"\']* ]]; then
            COMPREPLY+=("$line")
        else
            printf -v quoted '%q' "$line"
            COMPREPLY+=("$quoted")
        fi
    done
    if (( ${#COMPREPLY[@]} == 0 && !(directive & 4) )); then
        __@P@_files
    fi
}

# Enters the subcommand named (or aliased) by $1.
__@P@_subcommand() {
    local entry name=
    if __@P@_contains "$1" "${commands[@]}"; then
        name=$1
    else
        for entry in "${command_aliases[@]}"; do
            [[ ${entry%%=*} == "$1" ]] && name=${entry#*=}
        done
    fi
    [[ -n $name ]] || return 1
    "${command_function}_${name//[^a-zA-Z0-9_]/_}"
}

# The value of option $1.
__@P@_value() {
    local i
    for i in "${!flags_with_completion[@]}"; do
        if [[ ${flags_with_completion[i]} == "$1" ]]; then
            eval "${flags_completion[i]}"
            return
        fi
    done
    __@P@_files
}

# A positional word: subcommands, then the command's own arguments.
__@P@_argument() {
    local entry name
    if [[ -n $has_completion_function ]]; then
        __@P@_request
        return
    fi
    if (( args == 0 )); then
        __@P@_offer "${commands[@]}"
        if [[ -n $value ]]; then
            for entry in "${command_aliases[@]}"; do
                name=${entry#*=}
                [[ $name != "$value"* ]] && __@P@_offer "${entry%%=*}"
            done
        fi
    fi
    (( args_max >= 0 && args >= args_max )) && return
    if (( ${#must_have_one_noun[@]} )); then
        __@P@_offer "${must_have_one_noun[@]}"
        [[ -n $value ]] && __@P@_offer "${noun_aliases[@]}"
        return
    fi
    if [[ ${#commands[@]} -eq 0 && -n $runnable ]]; then
        __@P@_files
    fi
}

_@P@() {
    local cur cword value value_prefix= pending= dashes= w c i args=0
    local -a words
    local command_function args_max runnable has_completion_function
    local -a commands command_aliases flags two_word_flags flags_with_completion flags_completion
    local -a must_have_one_noun noun_aliases
    COMPREPLY=()
    __@P@_words
    @ROOTFN@

    for (( c = 1; c < cword; c++ )); do
        w=${words[c]}
        if [[ -n $dashes ]]; then
            (( args++ ))
        elif [[ $w == -- ]]; then
            dashes=1
        elif [[ $w == -?* ]]; then
            if [[ $w != *=* ]] && __@P@_contains "$w" "${two_word_flags[@]}"; then
                (( c + 1 == cword )) && pending=$w
                (( c++ ))
            fi
        elif (( args == 0 )) && __@P@_subcommand "$w"; then
            :
        else
            (( args++ ))
        fi
    done

    value=$cur
    if [[ -n $pending ]]; then
        __@P@_value "$pending"
    elif [[ -z $dashes && $cur == --*=* ]]; then
        value_prefix=${cur%%=*}=
        value=${cur#*=}
        if __@P@_contains "${cur%%=*}" "${two_word_flags[@]}"; then
            __@P@_value "${cur%%=*}"
        fi
    elif [[ -z $dashes && $cur == -* ]]; then
        __@P@_offer "${flags[@]}"
    else
        __@P@_argument
    fi

    # With "=" among the word breaks, bash replaces only the part after it.
    if [[ -n $value_prefix && ${COMP_WORDS[COMP_CWORD]} != "$cur" ]]; then
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$value_prefix"}
        done
    fi
    return 0
}

)SH";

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

constexpr std::string_view kZsh = R"SH(#compdef @PROG@
# zsh completion for @PROG@
#
# Install it where zsh looks for completion functions and start a new shell:
#   @PROG@ completion zsh > "${fpath[1]}/_@PROG@"
#
# Candidates and their descriptions come from `@PROG@ @REQ@`, which reads the command tree,
# so commands and options added later complete without a new script.

_@P@() {
    local program=${words[1]} out directive line value desc word
    local -a lines candidates exts opts
    word=${(Q)words[CURRENT]}
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    out=$("$program" @REQ@ -- "${(@Q)words[2,CURRENT-1]}" "$word" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]}
    [[ $directive == :* ]] || return 1
    directive=${directive#:}
    lines[-1]=()
    (( directive & 1 )) && return 1
    if (( directive & 8 )); then
        for line in "${lines[@]}"; do
            exts+=("${line%%$'\t'*}")
        done
        [[ $word == --*=* ]] && compset -P '*='
        _files -g "*.(${(j:|:)exts})"
        return
    fi
    if (( directive & 16 )); then
        [[ $word == --*=* ]] && compset -P '*='
        _files -/
        return
    fi
    for line in "${lines[@]}"; do
        value=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        candidates+=("${value//:/\\:}${desc:+:$desc}")
    done
    if (( ${#candidates} )); then
        (( directive & 2 )) && opts=(-S '')
        _describe -t values 'value' candidates "${opts[@]}"
        return
    fi
    (( directive & 4 )) && return 1
    [[ $word == --*=* ]] && compset -P '*='
    _files
}

# Loaded from $fpath by compinit the file runs as the function itself; sourced, it registers.
if [[ ${funcstack[1]} == _@P@ ]]; then
    _@P@ "$@"
else
    compdef _@P@ @PROG@
fi
)SH";

constexpr std::string_view kFish = R"SH(# fish completion for @PROG@
#
# Load it into the current shell with:
#   @PROG@ completion fish | source
#
# Candidates and their descriptions come from `@PROG@ @REQ@`, which reads the command tree,
# so commands and options added later complete without a new script.

function __@P@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l out ($program @REQ@ -- $tokens "$current" 2>/dev/null)
    or return
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or return
    test (math "bitand($directive, 1)") -eq 0; or return

    # For "--name=value" the files are completed after the "=".
    set -l prefix ''
    set -l word "$current"
    if string match -qr -- '^--[^=]+=' "$current"
        set prefix (string replace -r -- '=.*' '=' "$current")
        set word (string replace -r -- '^[^=]*=' '' "$current")
    end

    if test (math "bitand($directive, 8)") -ne 0
        for path in $word*
            if test -d "$path"
                echo "$prefix$path/"
            else
                for ext in $out
                    string match -q -- "*.$ext" "$path"; and echo "$prefix$path"
                end
            end
        end
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        for path in (__fish_complete_directories "$word")
            echo "$prefix$path"
        end
        return
    end
    if test (count $out) -gt 0
        printf '%s\n' $out
        return
    end
    if test (math "bitand($directive, 4)") -eq 0
        for path in (__fish_complete_path "$word")
            echo "$prefix$path"
        end
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@P@_complete)'
)SH";

constexpr std::string_view kPowerShell = R"SH(# powershell completion for @PROG@
#
# Load it into the current session with:
#   @PROG@ completion powershell | Out-String | Invoke-Expression
#
# Candidates and their descriptions come from `@PROG@ @REQ@`, which reads the command tree,
# so commands and options added later complete without a new script.

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the one being completed; the first is the program.
    $before = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    if ($before.Count -eq 0) { return }
    $program = $before[0]
    $words = @($before | Select-Object -Skip 1)

    # Windows PowerShell and the legacy argument passing drop an empty argument.
    $current = $WordToComplete
    $version = $PSVersionTable.PSVersion
    if ($current -eq '' -and ($version.Major -lt 7 -or ($version.Major -eq 7 -and $version.Minor -lt 3) -or
            $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }

    $out = @(& $program @REQ@ -- @words $current 2>$null)
    if ($out.Count -eq 0 -or $out[-1] -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }
    if ($directive -band 1) { return '' }
    # Extensions and directories: the shell's own path completion.
    if ($directive -band (8 + 16)) { return }

    $results = foreach ($line in $lines) {
        $value, $description = $line -split "`t", 2
        if (-not $description) { $description = $value }
        $text = $value
        if ($value -match '[\s''"`$(){};,|&<>@#]') { $text = "'" + $value.Replace("'", "''") + "'" }
        if (-not ($directive -band 2)) { $text += ' ' }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    }
    if ($results) { return $results }
    if ($directive -band 4) { return '' }
}
)SH";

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
  return fill(kBashHead, vars) + functions + "complete -F _" + p + " " + root.Name() + "\n";
}

std::string ZshCompletion(const Command& root) { return fill(kZsh, scriptVars(root)); }
std::string FishCompletion(const Command& root) { return fill(kFish, scriptVars(root)); }
std::string PowerShellCompletion(const Command& root) {
  return fill(kPowerShell, scriptVars(root));
}

}  // namespace quillora::cli
