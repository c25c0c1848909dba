// What is worth another attempt, and how long to wait before it: the one place that decides it
// for API calls, uploads, downloads and status polls. Retry-After comes first.
#include "client/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "client/client.hpp"
#include "client/http.hpp"
#include "text/text.hpp"

namespace quillora::client {

namespace {

// Strips only spaces and tabs, so any other stray character stays and makes the later parse fail.
// The result is a view into the caller's text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The digits of `s` as a number; nullopt unless `s` is one or more digits. Saturates at `limit`.
std::optional<long> digits(std::string_view s, long limit) {
  if (s.empty()) return std::nullopt;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping at every digit keeps a long number from overflowing. With limit 60, "1000" goes 1,
    // 10, 60, 60. The loop still reads to the end, so "999x" is nullopt rather than 60.
    n = std::min(limit, n * 10 + (c - '0'));
  }
  return n;
}

// "Wed, 21 Oct 2026 07:28:00 GMT": the one date form servers are to send, fixed width and
// case-sensitive.
std::optional<std::chrono::system_clock::time_point> httpDate(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which keeps every fixed offset below in range.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  // Each limit is the largest number its field can hold, so nothing saturates and the range checks
  // see the value as sent.
  auto day = digits(s.substr(5, 2), 99);
  auto year = digits(s.substr(12, 4), 9999);
  auto hour = digits(s.substr(17, 2), 99);
  auto minute = digits(s.substr(20, 2), 99);
  auto second = digits(s.substr(23, 2), 99);
  // Must come before the date is built, which dereferences these and turns the month's index into
  // its number ("Oct" is at 9, so 10).
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  std::chrono::year_month_day date{
      std::chrono::year(static_cast<int>(*year)),
      std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second (60) is allowed by the format.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // A second of 60 carries over: 23:59:60 becomes 00:00:00 of the next day.
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

}  // namespace

std::optional<std::chrono::seconds> RetryAfterDelay(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  // A plain number is tried first and is already capped here: "120" gives 60 seconds.
  if (auto n = digits(value, kMaxRetryAfter.count())) return std::chrono::seconds(*n);
  auto date = httpDate(value);
  if (!date) return std::nullopt;
  if (*date <= now) return std::chrono::seconds(0);
  // Rounded up because `now` has fractions of a second: 2.3 s left becomes 3, so the wait never
  // ends before the date.
  return std::min(kMaxRetryAfter, std::chrono::ceil<std::chrono::seconds>(*date - now));
}

// An empty result means the code is not a lost connection; CallRetryCause does not retry on empty
// words.
std::string LostConnection(CURLcode rc) {
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "Connection reset";
    case CURLE_GOT_NOTHING:
      return "Connection closed";
    default:
      return "";
  }
}

std::optional<RetryCause> CallRetryCause(const std::string& method, const Result<long>& status,
                                         std::string_view lost) {
  // Tested before the method, so a POST is retried after a 429 but not after a 503.
  if (RateLimited(status)) return RetryCause{"429 rate limited", "Rate limited"};
  if (method != "GET") return std::nullopt;
  if (status && (*status == 502 || *status == 503 || *status == 504)) {
    std::string phrase = text::ToLower(StatusText(*status).substr(4));
    std::string sentence = phrase;
    // toupper is undefined for negative values, hence the cast to unsigned char.
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    return RetryCause{fmt::format("{} {}", *status, phrase),
                      fmt::format("{} ({})", sentence, *status)};
  }
  if (!status && !lost.empty()) return RetryCause{text::ToLower(lost), std::string(lost)};
  return std::nullopt;
}

std::chrono::milliseconds RetryDelay(const Result<long>& status, std::string_view retryAfter,
                                     std::string_view urlPath, std::chrono::milliseconds backoff,
                                     Clock::TimePoint now) {
  using std::chrono::seconds;
  if (status && (*status == 429 || *status == 503) && !retryAfter.empty()) {
    // A wait of zero counts as an answer and is returned; only an unreadable value falls through
    // to the backoff.
    if (auto asked = RetryAfterDelay(retryAfter, now)) return *asked;
  }
  if (backoff.count() > 0) return backoff;
  if (urlPath.find("/ls.json") != std::string_view::npos) return seconds(6);
  if (urlPath.find("/download/") != std::string_view::npos) return seconds(10);
  return seconds(4);
}

// An error that carries no APIError, having no status to judge by, lets the poll go on.
bool PollGoesOn(const Error& e) {
  const auto* api = errorAs<APIError>(e);
  return api == nullptr ||
         (api->StatusCode != 401 && api->StatusCode != 403 && api->StatusCode != 404);
}

// `resumed` counts the continuations already made, so 0 to 4 pass and a fifth is the last. Without
// a validator, download() would ask for the file from its first byte.
bool DownloadContinues(bool cutShort, std::uint64_t at, bool validated, int resumed) {
  return cutShort && at > 0 && validated && resumed < kMaxContinuations;
}

// download() passes the number of continuations in a row that brought no bytes, not the total: 1
// s, then 2 s, and back to no wait once bytes arrive.
std::chrono::milliseconds ContinuationDelay(int n) { return std::chrono::seconds(n); }

}  // namespace quillora::client
