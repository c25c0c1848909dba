/*
 * Prints the version and the update address. The version command and the root's version setting
 * share one printer, so both give the same text; it takes a bare stream because it needs nothing
 * else from a Run.
 */
#include <ostream>

#include "cmd/commands.hpp"

namespace quillora::cmd {

namespace {

void printVersion(std::ostream& out) {
  out << "quillora " << Version() << "\nUpdate here: " << config::DefaultBaseURL() << "/cli\n";
}

}  // namespace

Status runVersion(const Run& run) {
  printVersion(*run.io.out);
  return {};
}

void addVersionCommand(cli::Command& root, Run& run) {
  auto& cmd = root.Add("version", "Print CLI version");
  cmd.Need = cli::Needs::Nothing;
  cmd.JSONOutput = false;
  cmd.Args = cli::ArgRule::NoArgs();
  cmd.Run = [&run](cli::Invocation&) { return runVersion(run); };
  root.SetVersion("Print CLI version", printVersion);
}

}  // namespace quillora::cmd
