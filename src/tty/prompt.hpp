// Yes/no questions on the terminal.
#pragma once

#include <string_view>

#include "base/io.hpp"

namespace quillora::tty {

// Asks "<prompt> [y/N]: " on io.err and reads one line from io.in. Only "y" or "yes" (any case,
// surrounding white space ignored) is a yes; without a terminal on input the answer is no and
// nothing is printed.
bool Confirm(const IO& io, std::string_view prompt);

}  // namespace quillora::tty
