// Runs the built quillora binary as a subprocess in a TempHome, with its environment, and
// captures what it writes. For exit statuses, signals, terminals, shells, proxies and TLS;
// output text alone is cheaper to check in process (command_harness.hpp).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.hpp"

namespace quillora::test {

// The binary under test: $QUILLORA_TEST_BIN when set (the sanitizer run points these tests at
// its instrumented build), else this build's quillora.
const std::string& quilloraBinary();

// Whether the binary under test is quillora.exe under Wine ($QUILLORA_TEST_WINE, set by
// scripts/test-windows-e2e).
bool underWine();

// Ends the test as skipped under Wine, saying why: for what Wine cannot show.
#define SKIP_UNDER_WINE(reason)         \
  if (!::quillora::test::underWine()) { \
  } else                                \
    GTEST_SKIP() << "Skipped under Wine: " << (reason)

// A path as the binary under test prints it: the Windows build shows the Unix root as drive Z:
// with backslashes (/tmp/x becomes Z:\tmp\x); a relative path only changes its separators.
std::string shownPath(const std::string& path);
// The same as a regular expression that matches it.
std::string shownPathPattern(const std::string& path);
// A path the binary printed, as this process opens it: the reverse of shownPath.
std::string localPath(const std::string& shown);

// Whether a program is installed where the runner's PATH looks.
bool have(const std::string& program);

// A free loopback port with nothing listening on it.
int freePort();

// The names in a directory, sorted; none when it does not exist.
std::vector<std::string> filesIn(const std::string& dir);

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
  bool echo = true;  // runTerminal: the terminal echoed input when the program had ended
};

// Called about every 100 ms while a run goes on, with the child's pid and what it wrote so far
// (to send it a signal at the right moment, say).
using RunWatch = std::function<void(pid_t, const CliResult&)>;

class CliRunner;

// Sees every finished run: the arguments, the runner (its environment and home) and what the
// program wrote. A suite-wide check installs one (secrets_test.cpp).
using RunObserver =
    std::function<void(const std::vector<std::string>&, const CliRunner&, const CliResult&)>;
RunObserver& runObserver();

class CliRunner : public TempHome {
 public:
  // Runs in the child just before the program starts (for example to leave the network).
  std::function<void()> beforeExec;

  // Standard input from `input`, output and error through pipes.
  CliResult run(const std::vector<std::string>& args, const std::string& input = "",
                const RunWatch& watch = {}) const;

  // Runs with a pseudo-terminal as standard input, output and error. `script` is a list of
  // (text to wait for, answer to type) steps. Everything written comes back in `out`.
  CliResult runTerminal(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& script = {},
                        const RunWatch& watch = {}) const;

 private:
  [[noreturn]] void exec(const std::vector<std::string>& args) const;
};

}  // namespace quillora::test
