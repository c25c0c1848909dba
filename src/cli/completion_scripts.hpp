// The shell script templates in src/cli/scripts, compiled into the program at build time.
// @PROG@ stands for the program's name, @P@ for it as an identifier, @REQ@ for the request
// command; the bash one also has @ROOTFN@, and the command tree's functions follow it.
#pragma once

#include <string_view>

namespace quillora::cli::scripts {

extern const std::string_view kBash;
extern const std::string_view kZsh;
extern const std::string_view kFish;
extern const std::string_view kPowerShell;

}  // namespace quillora::cli::scripts
