/*
 * Runs a command line inside the test process and collects its exit code and text. Both runCommand
 * and runFunction go through runIn, which settles home, environment, streams and clock, swaps the
 * process state, calls an executor and hands the result to the observer. The environment, working
 * directory and colour setting belong to the whole process, so two runs must not overlap in time.
 */
#include "support/command_harness.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "cli/command.hpp"
#include "cmd/run.hpp"
#include "output/output.hpp"
#include "support/fake_clock.hpp"

extern char** environ;

namespace quillora::test {

namespace {

// Replaces the whole environment and the working directory for its lifetime, so a run sees
// what a subprocess started by CliRunner would, and restores both after.
class ProcessScope {
 public:
  ProcessScope(const std::map<std::string, std::string>& env, const std::string& dir)
      : cwd_(std::filesystem::current_path()), color_(output::ColorEnabled()) {
    // Copies the strings, since the entries behind environ need not outlive clearenv().
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) saved_.emplace_back(*e);
    clearenv();
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::filesystem::current_path(dir);
  }
  ~ProcessScope() {
    clearenv();
    for (const auto& entry : saved_) {
      // Splits at the first '=' only, so "A=b=c" comes back as A with the value "b=c".
      auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    // The error_code overload keeps a failed return to the old directory from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::current_path(cwd_, ec);
    output::SetColorEnabled(color_);
  }
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  std::vector<std::string> saved_;
  std::filesystem::path cwd_;
  bool color_;
};

}  // namespace

int executeCommand(const std::vector<std::string>& args, const IO& io, Clock& clock) {
  cmd::Run run(io, clock);
  auto root = cmd::NewRootCommand(run);
  return cli::Execute(*root, args, io);
}

CommandObserver& commandObserver() {
  static CommandObserver observer;
  return observer;
}

namespace {

// Runs `execute` over string streams in the home, environment and terminal states of `options`.
CommandResult runIn(const std::vector<std::string>& args, const CommandOptions& options,
                    const std::function<int(const IO&, Clock&)>& execute) {
  std::optional<TempHome> fresh;
  const TempHome* home = options.home;
  // A fresh home is removed when runIn returns, so a test that wants to look at its files
  // afterwards passes its own.
  if (home == nullptr) home = &fresh.emplace();
  std::map<std::string, std::string> env = home->env;
  for (const auto& [k, v] : options.env) env[k] = v;

  std::ostringstream out, err;
  std::istringstream in(options.stdinText);
  IO io{&out, &err, &in, options.stdoutTTY, options.stderrTTY, options.stdinTTY};
  FakeClock fakeClock;
  Clock& clock = options.clock != nullptr ? *options.clock : fakeClock;

  CommandResult result;
  {
    ProcessScope scope(env, home->work());
    // Has to follow the construction of `scope`, which notes the colour setting to put back.
    output::InitColor(io.outIsTerminal);
    result.code = execute(io, clock);
  }
  result.out = out.str();
  result.err = err.str();
  // `scope` has ended, so an observer runs under the test's own environment and takes the run's
  // from `env`; a fresh home still exists here.
  if (commandObserver()) commandObserver()(args, *home, env, result);
  return result;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& args, const CommandOptions& options) {
  return runIn(args, options,
               [&](const IO& io, Clock& clock) { return executeCommand(args, io, clock); });
}

CommandResult runFunction(const RunBody& body, Declares declares,
                          const std::vector<std::string>& globals, const CommandOptions& options) {
  // The command name comes first: globals {"--json"} give {"run-function", "--json"}.
  std::vector<std::string> args = {"run-function"};
  args.insert(args.end(), globals.begin(), globals.end());
  return runIn(args, options, [&](const IO& io, Clock& clock) {
    cmd::Run run(io, clock);
    auto root = cmd::NewRootCommand(run);
    auto& under = root->Add("run-function", "A run function under test");
    under.Hidden = true;
    under.Need = declares.need;
    under.JSONOutput = declares.jsonForm;
    under.Run = [&](cli::Invocation&) { return body(run); };
    return cli::Execute(*root, args, io);
  });
}

}  // namespace quillora::test
