#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cmd/run.hpp"
#include "base/interrupt.hpp"
#include "base/io.hpp"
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
  errno = 0;
  std::cout.flush();
  // Results that never reached standard output (a full disk, a closed pipe) are a failure.
  if (!std::cout && code == 0) {
    int err = errno;
    std::string why = err != 0 ? std::strerror(err) : "write error";
    quillora::output::PrintError(io, run.mode, quillora::Error("writing standard output: " + why));
    code = 1;
  }
  std::cerr.flush();
  return code;
}
