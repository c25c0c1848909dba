// Scripted faults (only with --faults): rules that tests queue through /_sandbox/faults and
// that the next matching requests consume.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillora::sandbox {

enum class FaultKind {
  RateLimit,
  HtmlError,
  Truncated,
  Drop,
  Stall,
  FailUpload,
  DropUpload,
  LoudnessOffset,
};

// Which kind of request a rule may hit.
// Render: the outputs of a production being made (the path is its UUID).
enum class RequestClass { Api, Upload, Download, Render };

struct Fault {
  // Whether the answer carries Retry-After (a 429, a 503).
  bool asksToWait() const;

  FaultKind kind = FaultKind::RateLimit;
  int remaining = 1;
  std::string match;                   // the rule hits only paths containing this text
  std::optional<std::uint64_t> bytes;  // drop, stall, drop_upload: where to cut
  int status = 502;                    // html_error
  std::uint64_t ms = 0;                // stall: how long (0: until the client or sandbox goes)
  std::uint64_t retryAfter = 1;        // rate_limit, html_error 503: the Retry-After seconds
  double lu = 0;                       // loudness_offset: how far the audio misses the target
};

class FaultBook {
 public:
  // Adds a rule from its JSON form; an error text when the rule is malformed.
  std::optional<std::string> add(const nlohmann::json& rule);
  // Consumes one use of the first rule that applies to the request.
  std::optional<Fault> take(RequestClass cls, const std::string& path);
  nlohmann::json list() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<Fault> rules_;
};

std::string faultName(FaultKind kind);

}  // namespace quillora::sandbox
