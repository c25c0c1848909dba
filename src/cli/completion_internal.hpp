// What the completion engine and the script writer both read from the command tree.
#pragma once

#include <vector>

#include "cli/command.hpp"

namespace quillora::cli {

// Most positional arguments a command takes; -1 for no limit.
int maxArgs(const ArgRule& r);

bool takesValue(const Option& o);

// Every visible option the command accepts: its own, its persistent ones and those of its
// ancestors, sorted by name.
std::vector<const Option*> acceptedOptions(const Command& cmd);

}  // namespace quillora::cli
