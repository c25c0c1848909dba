// Manual pages in man(7) form, rendered from the command tree that --help renders: one page
// per visible command, and on the root's page what only a manual tells (exit statuses,
// environment, files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace quillora::man {

struct Page {
  std::string name;  // the file name without its section: "quillora-preset-create"
  std::string text;  // roff source
};

// What the title line of every page carries besides the name.
struct Title {
  std::string version;  // "1.1.12"
  std::string date;     // "2025-01-31"
};

// The pages of `root` and of every command below it that is not hidden: the root first, then
// depth first with subcommands sorted by name, as help lists them.
std::vector<Page> Pages(const cli::Command& root, const Title& title);

// A command's page name: its path with "-" between the words.
std::string PageName(const cli::Command& cmd);

// `text` as roff text: backslashes, hyphens and characters beyond ASCII escaped (hyphens as
// minus signs, so that options and commands copied from the page still work).
std::string Escape(std::string_view text);

}  // namespace quillora::man
