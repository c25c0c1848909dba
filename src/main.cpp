#include <iostream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cmd/run.hpp"
#include "io.hpp"
#include "output/output.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  quillora::IO io = quillora::systemIO();
  quillora::output::InitColor(io.outIsTerminal);
  quillora::cmd::Run run(io, quillora::systemClock());
  auto root = quillora::cmd::NewRootCommand(run);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = quillora::cli::Execute(*root, args, io);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
