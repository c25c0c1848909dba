/*
 * Connects a command to the process's standard streams and takes its arguments and folders from
 * the POSIX environment.
 */
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/io.hpp"

namespace quillora {

IO systemIO() {
  return IO{&std::cout,
            &std::cerr,
            &std::cin,
            isatty(STDOUT_FILENO) == 1,
            isatty(STDERR_FILENO) == 1,
            isatty(STDIN_FILENO) == 1,
            STDIN_FILENO};
}

std::vector<std::string> systemArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unknown, just like an unset one.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return home;
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR falls back too.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace quillora
