#include <ostream>

#include "cmd/run.hpp"

namespace quillora::cmd {

void addVersionCommand(cli::Command& root, Run&) {
  auto& cmd = root.Add("version", "Print CLI version");
  cmd.Exempt = true;
  cmd.Args = cli::ArgRule::NoArgs();
  cmd.Run = [](cli::Invocation& inv) -> Status {
    *inv.io.out << "quillora " << Version() << "\nUpdate here: " << config::DefaultBaseURL()
                << "/cli\n";
    return {};
  };
}

}  // namespace quillora::cmd
