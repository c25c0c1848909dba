// One pause shared by several API clients: a 429 answer to any of them holds back the next request
// of all of them, so that parallel jobs do not keep hitting a service that asked them to slow down.
#pragma once

#include <chrono>
#include <mutex>

#include "base/io.hpp"

namespace quillora::client {

class RateGate {
 public:
  // Returns once no pause is in force.
  void wait(Clock& clock);
  // No request before `delay` from now (a longer pause in force stays).
  void pause(Clock& clock, std::chrono::milliseconds delay);

 private:
  std::mutex mu_;
  Clock::TimePoint openAt_{};
};

}  // namespace quillora::client
