/*
 * Supplies the real clock as one shared object, built on the first call and handed out by
 * reference.
 */
#include "io.hpp"

#include <thread>

namespace quillora {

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
