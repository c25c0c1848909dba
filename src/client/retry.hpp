// What is worth another attempt, and how long to wait before it, for API calls, uploads,
// downloads and status polls: nothing else classifies failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace quillora::client {

// Attempts of an API call in all.
inline constexpr int kMaxAttempts = 4;
// An upload is sent once more, at once, whatever made it fail.
inline constexpr int kUploadAttempts = 2;
// Continuations of a download cut off in its body.
inline constexpr int kMaxContinuations = 5;

// The longest wait a Retry-After header can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// The wait a Retry-After value asks for at `now`: delta-seconds ("3") or an HTTP date (one in
// the past is no wait), at most kMaxRetryAfter; nullopt when the value is neither.
std::optional<std::chrono::seconds> RetryAfterDelay(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Why an attempt is tried again: the words of the trace and of the notice.
struct RetryCause {
  std::string trace;
  std::string notice;
};

// The service asks for a pause (every request of a batch waits it out).
inline bool RateLimited(const Result<long>& status) { return status && *status == 429; }

// A 429 is retried for any request; 502, 503, 504 and a connection lost before any answer
// (`lost`, the words for it) only for a GET, which is safe to send twice.
std::optional<RetryCause> CallRetryCause(const std::string& method, const Result<long>& status,
                                         std::string_view lost);

// The wait before the next attempt: what Retry-After asks of a 429 or 503, else `backoff` when
// set, else the endpoint's own (by the URL's path).
std::chrono::milliseconds RetryDelay(const Result<long>& status, std::string_view retryAfter,
                                     std::string_view urlPath, std::chrono::milliseconds backoff,
                                     Clock::TimePoint now);

// A status poll goes on after a failure, except one that the next poll would meet again (401,
// 403, 404).
bool PollGoesOn(const Error& e);

// A download cut off after some bytes of a validated file continues where it stopped, a few
// times, each after a longer pause.
bool DownloadContinues(bool cutShort, std::uint64_t at, bool validated, int resumed);
std::chrono::milliseconds ContinuationDelay(int n);

}  // namespace quillora::client
