/*
 * Holds text checks and command-line building that need no system calls, while starting the
 * browser is left to the platform's startBrowser.
 */
#include <cctype>

#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::tty {

Status openBrowser(std::string_view address) {
  if (!address.starts_with("http://") && !address.starts_with("https://"))
    return fail("refusing to open " + text::Quote(address) + ": not an http(s) address");
  return startBrowser(std::string(address));
}

bool IsCygwinPtyName(std::string_view name) {
  auto take = [&](std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return true;
  };
  auto takeWhile = [&](int (*accept)(int)) {
    std::size_t n = 0;
    while (n < name.size() && accept(static_cast<unsigned char>(name[n])) != 0) ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  // A failed take leaves the name untouched, so the second prefix is tried on the full text.
  if (!take("cygwin-") && !take("msys-")) return false;
  if (!takeWhile(isxdigit) || !take("-pty") || !takeWhile(isdigit)) return false;
  return name == "-from-master" || name == "-to-master";
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    // An empty argument needs quotes, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    // Backslashes are held back until the next character shows their meaning: one before a quote
    // becomes three, one before a letter stays single.
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing quote, too.
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

}  // namespace quillora::tty
