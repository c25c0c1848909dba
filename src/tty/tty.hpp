// Terminal input and the system browser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace quillora::tty {

// The longest line read from standard input or a terminal.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Shows the prompt on io.err and reads one line from the terminal behind io.in with echo
// switched off.
Result<std::string> ReadLineNoEcho(const IO& io, std::string_view prompt);

// Reads the first line of io.in (at most 64 KiB); end of input before a line gives "".
Result<std::string> ReadFirstLine(const IO& io);

// Starts the desktop's handler for the address without a shell and without waiting for it.
// Only http:// and https:// addresses are handed over.
Status openBrowser(std::string_view address);
// The platform's part of openBrowser: starts the handler on an address already checked.
Status startBrowser(const std::string& url);

// The Windows command line that hands `args` to a program as they are: each argument quoted
// when it needs it, with the backslashes before a quote doubled (CommandLineToArgvW's rules).
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace quillora::tty
