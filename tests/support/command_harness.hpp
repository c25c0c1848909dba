// Runs a quillora command line in this process over string streams: the whole command tree,
// as the program builds it, with chosen terminal states, environment and home. Cheaper than
// a subprocess for everything that only shows in the output text; exit statuses under
// signals, real terminals, shells, proxies and TLS stay with CliRunner.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "cli/command.hpp"
#include "support/temp_home.hpp"

namespace quillora::cmd {
class Run;
}

namespace quillora::test {

struct CommandOptions {
  std::string stdinText{};
  bool stdinTTY = false;
  bool stdoutTTY = false;
  bool stderrTTY = false;
  // HOME, PATH, TERM and the working directory of the run; nullptr: a fresh home for the run.
  const TempHome* home = nullptr;
  // More variables, over the home's. Nothing else of the test's environment is seen.
  std::map<std::string, std::string> env{};
  // nullptr: a FakeClock.
  Clock* clock = nullptr;
};

struct CommandResult {
  int code = -1;
  std::string out;
  std::string err;
};

CommandResult runCommand(const std::vector<std::string>& args, const CommandOptions& options = {});

// A command's run function called on an options struct the test filled.
using RunBody = std::function<Status(cmd::Run&)>;

// What the command under test declares: what it needs, and whether it has a JSON form.
struct Declares {
  Declares(cli::Needs n, bool json = true) : need(n), jsonForm(json) {}
  cli::Needs need;
  bool jsonForm;
};

// Runs `body` in process as the handler of a command that declares `declares`, with the global
// options `globals` ({"--json"}, {"--api-key", "k"}) read as on a command line, and the streams,
// terminal states, environment and home of runCommand. What happens around it is the program's
// own: the preparation step, the printing of a failure and the exit status.
CommandResult runFunction(const RunBody& body, Declares declares,
                          const std::vector<std::string>& globals = {},
                          const CommandOptions& options = {});

// Sees every finished in-process run, as runObserver() sees the subprocess runs: the arguments,
// the home, the whole environment of the run and what it wrote (secrets_test.cpp).
using CommandObserver =
    std::function<void(const std::vector<std::string>&, const TempHome&,
                       const std::map<std::string, std::string>&, const CommandResult&)>;
CommandObserver& commandObserver();

// The one place that knows how the program wires a run (main.cpp does the same): builds the
// command tree over `io` and `clock` and executes `args`, returning the exit status.
int executeCommand(const std::vector<std::string>& args, const IO& io, Clock& clock);

}  // namespace quillora::test
