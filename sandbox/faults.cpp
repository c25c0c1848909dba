/*
 * Holds a queue of fault rules that requests use up one by one. add() checks a JSON rule and
 * appends it, take() hands a request the oldest rule that fits its class and path, and list()
 * shows what is left. The queue is shared between threads, so the methods that touch it hold the
 * mutex while they do.
 */
#include "faults.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace quillora::sandbox {
namespace {

// Read in both directions: add() turns a name into a kind, faultName() a kind into its name. A new
// kind needs an entry here and a larger array size, and the error text in add() repeats the names
// by hand.
constexpr std::array<std::pair<FaultKind, const char*>, 8> kNames = {{
    {FaultKind::RateLimit, "rate_limit"},
    {FaultKind::HtmlError, "html_error"},
    {FaultKind::Truncated, "truncated"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Stall, "stall"},
    {FaultKind::FailUpload, "fail_upload"},
    {FaultKind::DropUpload, "drop_upload"},
    {FaultKind::LoudnessOffset, "loudness_offset"},
}};

// Render requests and loudness_offset go only with each other; the first test settles both, so the
// switch decides just the remaining kinds and classes.
bool applies(FaultKind kind, RequestClass cls) {
  if (cls == RequestClass::Render || kind == FaultKind::LoudnessOffset)
    return cls == RequestClass::Render && kind == FaultKind::LoudnessOffset;
  switch (kind) {
    case FaultKind::RateLimit:
    case FaultKind::HtmlError:
    case FaultKind::Drop:
      return true;
    case FaultKind::Truncated:
      return cls != RequestClass::Download;
    case FaultKind::Stall:
      return cls == RequestClass::Download;
    case FaultKind::FailUpload:
    case FaultKind::DropUpload:
      return cls == RequestClass::Upload;
    case FaultKind::LoudnessOffset:
      break;
  }
  return false;
}

}  // namespace

// An html_error with its default status 502 does not ask to wait; one with 503 does.
bool Fault::asksToWait() const {
  return kind == FaultKind::RateLimit || (kind == FaultKind::HtmlError && status == 503);
}

std::string faultName(FaultKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return "?";
}

// The rule is built in a local Fault and queued only at the end, so a malformed one leaves the
// queue unchanged.
std::optional<std::string> FaultBook::add(const nlohmann::json& rule) {
  if (!rule.is_object()) return "expected a JSON object";
  auto kind_it = rule.find("kind");
  if (kind_it == rule.end() || !kind_it->is_string()) return "\"kind\" is required";
  Fault fault;
  bool known = false;
  for (const auto& [k, name] : kNames) {
    if (*kind_it == name) {
      fault.kind = k;
      known = true;
    }
  }
  if (!known) {
    return "unknown kind; use rate_limit, html_error, truncated, drop, stall, fail_upload, "
           "drop_upload or loudness_offset";
  }
  // An absent key gives nullopt, which keeps the default from Fault. A value such as -1, 1.5 or
  // "3" throws with the key as its text, from which the handler below builds the message.
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = rule.find(key);
    if (it == rule.end()) return std::nullopt;
    if (!it->is_number_unsigned()) throw std::invalid_argument(key);
    return it->get<std::uint64_t>();
  };
  try {
    if (auto n = count("count")) {
      // Checked while still 64 bits wide, so the cast to int cannot overflow.
      if (*n < 1 || *n > 1000000) return "\"count\" must be between 1 and 1000000";
      fault.remaining = static_cast<int>(*n);
    }
    fault.bytes = count("bytes");
    if (auto s = count("status")) {
      if (*s < 400 || *s > 599) return "\"status\" must be between 400 and 599";
      fault.status = static_cast<int>(*s);
    }
    if (auto ms = count("ms")) fault.ms = *ms;
    if (auto wait = count("retry_after")) fault.retryAfter = *wait;
  } catch (const std::invalid_argument& e) {
    return std::string("\"") + e.what() + "\" must be a whole number of 0 or more";
  }
  if (fault.kind == FaultKind::LoudnessOffset) {
    // Required for this kind and not read for the others; both ends, -60 and 60, are accepted.
    auto lu = rule.find("lu");
    if (lu == rule.end() || !lu->is_number() || std::abs(lu->get<double>()) > 60)
      return "\"lu\" must be a number of LU between -60 and 60";
    fault.lu = lu->get<double>();
  }
  if (auto it = rule.find("match"); it != rule.end()) {
    if (!it->is_string()) return "\"match\" must be a text";
    fault.match = *it;
  }
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(fault));
  return std::nullopt;
}

// Queue order decides between rules that fit. A rule with count 2 stays in place after its first
// hit with 1 left and is erased on the second; nullopt means that no rule fits.
std::optional<Fault> FaultBook::take(RequestClass cls, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!applies(it->kind, cls)) continue;
    if (!it->match.empty() && path.find(it->match) == std::string::npos) continue;
    // Copied before the count drops and before erase() invalidates the iterator, so the copy's
    // remaining still includes this use.
    Fault hit = *it;
    if (--it->remaining <= 0) rules_.erase(it);
    return hit;
  }
  return std::nullopt;
}

// Shows the uses still left, not the count first given, and adds a setting only where it is set or
// matters to the kind.
nlohmann::json FaultBook::list() const {
  std::lock_guard lock(mu_);
  auto out = nlohmann::json::array();
  for (const auto& f : rules_) {
    nlohmann::json j = {{"kind", faultName(f.kind)}, {"count", f.remaining}};
    if (!f.match.empty()) j["match"] = f.match;
    if (f.bytes) j["bytes"] = *f.bytes;
    if (f.kind == FaultKind::HtmlError) j["status"] = f.status;
    if (f.kind == FaultKind::Stall) j["ms"] = f.ms;
    if (f.asksToWait()) j["retry_after"] = f.retryAfter;
    if (f.kind == FaultKind::LoudnessOffset) j["lu"] = f.lu;
    out.push_back(std::move(j));
  }
  return out;
}

void FaultBook::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

}  // namespace quillora::sandbox
