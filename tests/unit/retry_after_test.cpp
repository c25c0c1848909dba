#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"

namespace quillora::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(RetryAfterDelay, SecondsAndDatesCappedAtAMinute) {
  // A quarter of a second after 07:28:00 on Wednesday, 21 October 2026 (UTC).
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 10 / 21) + 7h + 28min + 250ms;
  struct Case {
    std::string value;
    std::optional<seconds> want;  // nullopt: malformed, the caller keeps its own delay
  };
  const std::vector<Case> cases = {
      {"3", 3s},
      {"0", 0s},
      {"007", 7s},
      {" \t12 ", 12s},
      {"60", 60s},
      {"61", 60s},
      {"99999999999999999999999999", 60s},  // far past any integer type: still capped
      // Dates count from now, rounded up to whole seconds.
      {"Wed, 21 Oct 2026 07:28:05 GMT", 5s},
      {"Wed, 21 Oct 2026 07:28:01 GMT", 1s},
      {"Wed, 21 Oct 2026 07:29:00 GMT", 60s},
      {"Wed, 21 Oct 2026 08:00:00 GMT", 60s},
      {"Thu, 22 Oct 2026 07:28:00 GMT", 60s},
      {"Wed, 21 Oct 2026 07:28:60 GMT", 60s},  // a leap second
      // In the past: no wait.
      {"Wed, 21 Oct 2026 07:28:00 GMT", 0s},
      {"Tue, 20 Oct 2026 23:59:59 GMT", 0s},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0s},
      // Malformed.
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+3", std::nullopt},
      {"3.5", std::nullopt},
      {"3s", std::nullopt},
      {"1 2", std::nullopt},
      {"soon", std::nullopt},
      {"wed, 21 Oct 2026 07:28:05 GMT", std::nullopt},
      {"Wed, 21 oct 2026 07:28:05 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:05 UTC", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:05 GMT+1", std::nullopt},
      {"Wed, 1 Oct 2026 07:28:05 GMT", std::nullopt},
      {"Wed 21 Oct 2026 07:28:05 GMT", std::nullopt},
      {"Abc, 21 Oct 2026 07:28:05 GMT", std::nullopt},
      {"Wed, 31 Sep 2026 07:28:05 GMT", std::nullopt},
      {"Thu, 29 Feb 2027 07:28:05 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 07:60:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:61 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 07:2a:05 GMT", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("\"" + tc.value + "\"");
    EXPECT_EQ(RetryAfterDelay(tc.value, now), tc.want);
  }
}

}  // namespace
}  // namespace quillora::client
