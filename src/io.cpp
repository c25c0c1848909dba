#include "io.hpp"

#include <unistd.h>

#include <iostream>
#include <thread>

namespace quillora {

IO systemIO() {
  return IO{&std::cout,
            &std::cerr,
            &std::cin,
            isatty(STDOUT_FILENO) == 1,
            isatty(STDERR_FILENO) == 1,
            isatty(STDIN_FILENO) == 1,
            STDIN_FILENO};
}

namespace {
class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quillora
