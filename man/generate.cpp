// quillora-man DIR DATE: writes the manual page of every command of quillora into DIR, one
// NAME.1 per page, dated DATE. Run at build time; the pages are installed, this program is not.
#include <fstream>
#include <iostream>

#include "cmd/run.hpp"
#include "man/man.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quillora-man DIR DATE\n";
    return 2;
  }
  quillora::IO io = quillora::systemIO();
  quillora::cmd::Run run(io, quillora::systemClock());
  auto root = quillora::cmd::NewRootCommand(run);
  const std::string dir = argv[1];
  for (const auto& page : quillora::man::Pages(*root, {quillora::cmd::Version(), argv[2]})) {
    const std::string path = dir + "/" + page.name + ".1";
    std::ofstream out(path, std::ios::binary);
    out << page.text;
    if (!out.flush()) {
      std::cerr << "quillora-man: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
