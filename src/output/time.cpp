// How long ago a service timestamp was, in a few characters.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "output/output.hpp"

namespace quillora::output {

namespace {

// A point in time as whole seconds since the epoch plus nanoseconds; wide enough for every
// four-digit year, which a system_clock nanosecond count is not.
struct Instant {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool lit(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> num(int n) {
    if (s_.size() - i_ < static_cast<std::size_t>(n)) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<std::size_t>(n);
    return v;
  }
  // One or more digits after a decimal point, as nanoseconds (digits beyond nine are cut).
  std::optional<std::int64_t> fraction() {
    std::int64_t ns = 0;
    int digits = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (digits < 9) ns = ns * 10 + (s_[i_] - '0');
      ++digits;
      ++i_;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) ns *= 10;
    return ns;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// RFC 3339 ("2024-05-01T10:00:00Z", "...+02:00"), or without zone as UTC with "T" or a
// space between date and time; a fraction of a second is allowed in every form.
std::optional<Instant> parseTimestamp(std::string_view text) {
  Scanner sc(text);
  auto year = sc.num(4);
  if (!year || !sc.lit('-')) return std::nullopt;
  auto month = sc.num(2);
  if (!month || !sc.lit('-')) return std::nullopt;
  auto day = sc.num(2);
  if (!day) return std::nullopt;
  bool withT = sc.peek('T');
  if (!sc.lit('T') && !sc.lit(' ')) return std::nullopt;
  auto hour = sc.num(2);
  if (!hour || !sc.lit(':')) return std::nullopt;
  auto minute = sc.num(2);
  if (!minute || !sc.lit(':')) return std::nullopt;
  auto second = sc.num(2);
  if (!second) return std::nullopt;
  std::int64_t nsec = 0;
  if (sc.lit('.')) {
    auto f = sc.fraction();
    if (!f) return std::nullopt;
    nsec = *f;
  }
  std::int64_t offset = 0;  // seconds east of UTC
  if (withT && !sc.done()) {
    if (sc.lit('Z')) {
      // UTC
    } else if (sc.peek('+') || sc.peek('-')) {
      int sign = sc.peek('-') ? -1 : 1;
      sc.lit(sign < 0 ? '-' : '+');
      auto oh = sc.num(2);
      if (!oh || !sc.lit(':')) return std::nullopt;
      auto om = sc.num(2);
      if (!om || *oh > 23 || *om > 59) return std::nullopt;
      offset = sign * (*oh * 3600 + *om * 60);
    } else {
      return std::nullopt;
    }
  }
  if (!sc.done()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  auto days = sys_days(year_month_day(std::chrono::year(*year),
                                      std::chrono::month(static_cast<unsigned>(*month)),
                                      std::chrono::day(static_cast<unsigned>(*day))))
                  .time_since_epoch()
                  .count();
  std::int64_t sec =
      static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return Instant{sec, nsec};
}

std::string ago(std::int64_t n, const char* unit) { return fmt::format("{}{} ago", n, unit); }

}  // namespace

std::string RelativeTime(std::string_view timestamp, Clock::TimePoint now) {
  if (timestamp.empty()) return "";
  auto t = parseTimestamp(timestamp);
  if (!t) return std::string(timestamp);

  using namespace std::chrono;
  auto nowNs = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t nowSec = nowNs / 1'000'000'000, nowNsec = nowNs % 1'000'000'000;
  // Elapsed nanoseconds, saturated to the 64-bit range (about 292 years).
  std::int64_t dSec = nowSec - t->sec, dNsec = nowNsec - t->nsec;
  constexpr std::int64_t kLimitSec = 9'000'000'000;
  std::int64_t d = dSec > kLimitSec    ? std::numeric_limits<std::int64_t>::max()
                   : dSec < -kLimitSec ? std::numeric_limits<std::int64_t>::min()
                                       : dSec * 1'000'000'000 + dNsec;

  constexpr std::int64_t kMinute = 60'000'000'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (d < kMinute) return "just now";
  if (d < kHour) return ago(d / kMinute, "m");
  if (d < kDay) return ago(d / kHour, "h");
  double hours = static_cast<double>(d / kHour) + static_cast<double>(d % kHour) / 3.6e12;
  double days = hours / 24;
  if (d < 30 * kDay) return ago(static_cast<std::int64_t>(days), "d");
  if (d < 365 * kDay) {
    auto months = static_cast<std::int64_t>(days / 30);
    return months <= 1 ? "1mo ago" : ago(months, "mo");
  }
  return ago(static_cast<std::int64_t>(days / 365), "y");
}

}  // namespace quillora::output
