/*
 * Makes callers wait for a shared deadline that pause() can move later but never earlier.
 */
#include "client/rate_gate.hpp"

#include <algorithm>

namespace quillora::client {

void RateGate::wait(Clock& clock) {
  while (true) {
    std::chrono::milliseconds left;
    {
      std::lock_guard lock(mu_);
      auto now = clock.now();
      if (now >= openAt_) return;
      left = std::chrono::ceil<std::chrono::milliseconds>(openAt_ - now);
    }
    // Sleeps without the lock so that pause() can extend the deadline meanwhile; the loop then
    // checks again.
    clock.sleep(left);
  }
}

void RateGate::pause(Clock& clock, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  openAt_ = std::max(openAt_, clock.now() + delay);
}

}  // namespace quillora::client
