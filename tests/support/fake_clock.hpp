// A clock for tests: sleeps return at once, are recorded and move the time forward.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/io.hpp"

namespace quillora::test {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));

  TimePoint now() const override;
  void sleep(std::chrono::milliseconds d) override;

  // Moves the time forward without a sleep.
  void advance(std::chrono::milliseconds d);
  // Every sleep so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace quillora::test
