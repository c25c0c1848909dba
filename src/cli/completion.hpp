// Shell completion from the command tree: the scripts for bash, zsh, fish and PowerShell, and
// the answers of the hidden request command the scripts call for what only the program knows
// (live values, hooks). Everything is read from the tree when asked, so commands, aliases,
// options and option values added later complete without changes here.
//
// Registering candidates (see CompletionFunc in command.hpp):
//   opt.Completions({"a", "b"})                    fixed words for an option's value
//   opt.CompleteWith(cli::FileCompletion({"png"})) file names (optionally by extension)
//   opt.CompleteWith(hook)                         anything computed at completion time
//   cmd.ValidArgs = {"a", "b"}                     fixed words for positional arguments
//   cmd.ValidArgsFunction = hook                   positional arguments computed at completion
//   cmd.ValidArgsFunction = cli::FirstArg(hook, cli::FileCompletion())
//                                                  first argument by hook, the rest file names
// Without any of these, an option value or a positional argument of a command that takes one
// completes as a file name; a command without arguments offers nothing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace quillora::cli {

// Name of the hidden request command the scripts call: `<program> __complete -- <words...>`,
// the last word being the one completed (empty for a new word).
inline constexpr const char* kRequestCommand = "__complete";

// Completes the last of `words` (the command line after the program name, up to the cursor)
// against the tree below `root`. Option values typed before it are set on the tree, so hooks
// read them like a handler would (a global --api-key, for instance). Candidates that do not
// start with the word are dropped; a `--name=` prefix of the word is kept on every candidate.
CompletionResult Complete(Command& root, std::vector<std::string> words);

// The request command's answer: one candidate per line, "value\tdescription" (or the value
// alone when it has no description), then ":<directive>". A value with a control character or
// bytes that are not UTF-8 is left out; descriptions show those escaped (text::Printable).
void WriteCompletion(std::ostream& out, const CompletionResult& result);

// The scripts. The program's name is the root's name.
std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);
std::string PowerShellCompletion(const Command& root);

// Hooks for common cases.
// File names; with extensions ("png", "jpg"), only those (directories still complete).
CompletionFunc FileCompletion(std::vector<std::string> extensions = {});
// Directory names.
CompletionFunc DirCompletion();
// The first positional argument by `first`, every later one by `rest` (nothing when empty).
CompletionFunc FirstArg(CompletionFunc first, CompletionFunc rest = {});

}  // namespace quillora::cli
