/*
 * Prints the program's version and update address, with one printer serving both the `version`
 * command and the version hook set on the root command, so the two texts cannot differ.
 */
#include <ostream>

#include "cmd/run.hpp"

namespace quillora::cmd {

namespace {

void printVersion(std::ostream& out) {
  out << "quillora " << Version() << "\nUpdate here: " << config::DefaultBaseURL() << "/cli\n";
}

}  // namespace

void addVersionCommand(cli::Command& root, Run&) {
  auto& cmd = root.Add("version", "Print CLI version");
  cmd.Exempt = true;
  cmd.Args = cli::ArgRule::NoArgs();
  cmd.Run = [](cli::Invocation& inv) -> Status {
    printVersion(*inv.io.out);
    return {};
  };
  root.SetVersion("Print CLI version", printVersion);
}

}  // namespace quillora::cmd
