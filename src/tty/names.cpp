/*
 * Checks an address before the platform's startBrowser gets it, and joins arguments into one
 * Windows command line, quoting where needed.
 */
#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::tty {

Status openBrowser(std::string_view address) {
  if (!address.starts_with("http://") && !address.starts_with("https://"))
    return fail("refusing to open " + text::Quote(address) + ": not an http(s) address");
  return startBrowser(std::string(address));
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    // An empty argument needs quotes too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    // Backslashes are held back until the next character shows whether a quote follows: a\"b gets
    // 2*1+1 = 3 of them, a\b c keeps its one.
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
