/*
 * Reads a line with terminal echo off and starts the desktop's address handler, using POSIX calls.
 * The terminal settings are saved, changed and put back around the read; input that is not a
 * terminal is read without those steps.
 */
#include "tty/tty.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "base/interrupt.hpp"

extern char** environ;

namespace quillora::tty {

Result<std::string> ReadLineNoEcho(const IO& io, std::string_view prompt) {
  termios saved{};
  const bool restore = io.inFd >= 0 && tcgetattr(io.inFd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Called before echo goes off, so the saved settings are already handed over if an interrupt
    // comes while it is off.
    interrupt::TerminalChanged(io.inFd, saved);
    // TCSAFLUSH also drops unread input, so keys hit before the prompt do not become part of the
    // answer.
    tcsetattr(io.inFd, TCSAFLUSH, &quiet);
  }
  // The prompt comes only once echo is off, so nothing typed after it can show.
  *io.err << prompt << std::flush;
  auto line = ReadFirstLine(io);
  if (restore) {
    tcsetattr(io.inFd, TCSAFLUSH, &saved);
    interrupt::TerminalRestored();
  }
  if (line && line->ends_with('\r')) line->pop_back();
  return line;
}

Status startBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  std::string arg = url;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's own chatter must not reach our standard output or error.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(opener), arg.data(), nullptr};
  pid_t pid;
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno below.
  int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fmt::format("exec: \"{}\": {}", opener, std::strerror(rc)));
  return {};
}

}  // namespace quillora::tty
