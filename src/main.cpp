#include <iostream>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "base/io.hpp"
#include "cli/command.hpp"
#include "cmd/run.hpp"
#include "output/output.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  quillora::interrupt::Install();
  quillora::IO io = quillora::systemIO();
  quillora::output::InitColor(io.outIsTerminal);
  quillora::cmd::Run run(io, quillora::systemClock());
  auto root = quillora::cmd::NewRootCommand(run);
  std::vector<std::string> args = quillora::systemArgs(argc, argv);
  int code = quillora::cli::Execute(*root, args, io);
  std::cerr.flush();
  return code;
}
