// A pace in bytes per second shared by every transfer that holds it: the jobs of a batch take
// turns within one budget instead of each having its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/io.hpp"

namespace quillora::client {

class TransferBudget {
 public:
  explicit TransferBudget(std::int64_t bytesPerSecond);

  std::int64_t rate() const { return rate_; }
  // The most bytes worth moving at once: a tenth of a second's worth, so that no pause is long.
  std::size_t piece() const;
  // Returns once `n` more bytes are within the pace: the bytes already taken by anyone, and
  // these, could not have moved faster than the rate, give or take a tenth of a second.
  void take(std::size_t n, Clock& clock);

 private:
  const std::int64_t rate_;
  std::mutex mu_;
  Clock::TimePoint next_{};  // when the bytes taken so far are paid for
  bool started_ = false;
};

}  // namespace quillora::client
