/*
 * Reads single lines of limited length, either as plain input or as the answer to a yes/no
 * question, where anything unclear counts as no.
 */
#include "tty/prompt.hpp"

#include <istream>
#include <ostream>
#include <string>

#include "text/text.hpp"
#include "tty/tty.hpp"

namespace quillora::tty {

Result<std::string> ReadFirstLine(const IO& io) {
  std::string line;
  std::istream& in = *io.in;
  char ch;
  while (in.get(ch)) {
    // The line break is tested before the limit, so a line of exactly kMaxLine bytes is still
    // accepted.
    if (ch == '\n') return line;
    if (line.size() >= kMaxLine) return fail("token too long");
    line += ch;
  }
  if (in.bad()) return fail("read error");
  return line;
}

bool Confirm(const IO& io, std::string_view prompt) {
  if (!io.inIsTerminal || io.in == nullptr) return false;
  if (io.err != nullptr) *io.err << prompt << " [y/N]: " << std::flush;
  std::string line;
  // Read at most one byte past the limit so an overlong line is refused without storing it all.
  std::streambuf* buf = io.in->rdbuf();
  // Tells end of input from an empty line; an unfinished "y" at the end of input still counts as
  // an answer.
  bool ended = false;
  while (true) {
    int c = buf != nullptr ? buf->sbumpc() : std::char_traits<char>::eof();
    if (c == std::char_traits<char>::eof()) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kMaxLine) return false;
    line.push_back(static_cast<char>(c));
  }
  if (ended && line.empty()) return false;
  // Trimming also removes the carriage return of a CRLF line end.
  std::string answer = text::ToLower(text::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

}  // namespace quillora::tty
