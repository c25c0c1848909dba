/*
 * Supplies the shared real clock and a matcher that consumes a pipe's name from the left, piece by
 * piece.
 */
#include "base/io.hpp"

#include <cctype>
#include <thread>

namespace quillora {

namespace {
class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

bool IsCygwinPtyName(std::string_view name) {
  auto take = [&](std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return true;
  };
  auto takeWhile = [&](int (*accept)(int)) {
    std::size_t n = 0;
    while (n < name.size() && accept(static_cast<unsigned char>(name[n])) != 0) ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  // A failed take() consumes nothing, so the second prefix is tried on the whole name.
  if (!take("cygwin-") && !take("msys-")) return false;
  if (!takeWhile(isxdigit) || !take("-pty") || !takeWhile(isdigit)) return false;
  // For "cygwin-1f-pty0-to-master" exactly "-to-master" is left here; any further text makes the
  // match fail.
  return name == "-from-master" || name == "-to-master";
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quillora
