#include "client/budget.hpp"

#include <algorithm>

namespace quillora::client {

namespace {
constexpr std::chrono::milliseconds kSlack{100};
}

TransferBudget::TransferBudget(std::int64_t bytesPerSecond)
    : rate_(std::max<std::int64_t>(bytesPerSecond, 1)) {}

std::size_t TransferBudget::piece() const {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(rate_ / 10, 1024, 256 * 1024));
}

void TransferBudget::take(std::size_t n, Clock& clock) {
  const auto cost = std::chrono::duration_cast<Clock::TimePoint::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
  Clock::TimePoint wake;
  const auto now = clock.now();
  {
    std::lock_guard lock(mu_);
    // A sleep that overran is made up for within kSlack; time left unused beyond that, while
    // nothing moved, is not saved up for a burst later.
    if (!started_) next_ = now;  // the first bytes get no head start
    started_ = true;
    next_ = std::max(next_, now - kSlack) + cost;
    wake = next_;
  }
  if (wake > now) clock.sleep(std::chrono::ceil<std::chrono::milliseconds>(wake - now));
}

}  // namespace quillora::client
