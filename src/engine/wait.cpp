/*
 * Waits for a production to finish by asking for its status again and again until it ends, the
 * deadline passes or the caller's stop function says so. Waiter holds the state of one wait: each
 * poll makes at most one status request and returns an empty optional while the wait goes on. Wait
 * is the plain loop around it, sleeping between polls. Once poll has returned a result or an error
 * the Waiter is spent, since end moves the result out. WaitFailure turns a finished result into an
 * error for the caller.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "engine/engine.hpp"
#include "json/json.hpp"
#include "status/status.hpp"
#include "text/text.hpp"

namespace quillora::engine {

// A malformed answer gives {-1, "unknown"}, which matches none of the codes that end a wait, so
// polling goes on. A missing or null status counts as 0. The status_string wins over status_page:
// with status 3, page "a" and string "b" the result is {3, "b"}.
std::pair<int, std::string> extractStatus(const nlohmann::json& data) {
  if (!data.is_object()) return {-1, "unknown"};
  int code = 0;
  std::string page, str;
  if (auto it = data.find("status"); it != data.end() && !it->is_null()) {
    if (!it->is_number_integer()) return {-1, "unknown"};
    code = it->get<int>();
  }
  for (auto [key, into] : {std::pair{"status_page", &page}, std::pair{"status_string", &str}}) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) continue;
    if (!it->is_string()) return {-1, "unknown"};
    *into = it->get<std::string>();
  }
  return {code, str.empty() ? page : str};
}

// deadline_ is computed from start_ and opts_, so both members must be declared ahead of it in the
// class; members are initialised in declaration order.
Waiter::Waiter(Clock& clock, std::string uuid, WaitOptions opts, Events events)
    : clock_(clock),
      uuid_(std::move(uuid)),
      opts_(std::move(opts)),
      events_(std::move(events)),
      start_(clock.now()),
      deadline_(start_ + opts_.timeout) {
  SetStage(uuid_, Stage::Processing);
  Event started{Event::Kind::WaitStarted};
  started.uuid = uuid_;
  events_(started);
  result_.Data = json::RawBytes("");
}

// Clamped at zero, so a caller can sleep for the result even after the deadline has passed.
std::chrono::milliseconds Waiter::left() const {
  using std::chrono::milliseconds;
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline_ - clock_.now()));
}

WaitResult Waiter::end(WaitEnd how) {
  result_.End = how;
  result_.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start_);
  Event e{Event::Kind::WaitEnded};
  e.end = how;
  e.uuid = uuid_;
  e.code = result_.StatusCode;
  e.name = result_.StatusName;
  e.text = result_.StatusText;
  e.title = result_.Title;
  e.elapsed = result_.Elapsed;
  events_(e);
  return std::move(result_);
}

// Before the first request the deadline must be strictly passed to time out, so a timeout of 0 can
// still get one look at the status if the clock has not moved; afterwards reaching it is enough.
Result<std::optional<WaitResult>> Waiter::poll(client::Client& c) {
  using std::chrono::milliseconds;
  // After a poll the last pause ends exactly at the deadline.
  if (polled_ ? clock_.now() >= deadline_ : clock_.now() > deadline_) return end(WaitEnd::TimedOut);
  if (opts_.stop && opts_.stop()) return end(WaitEnd::Stopped);
  // A silent service must not hold the wait past its deadline, nor may its retries be waited
  // out past it; the client's own limits come back after the poll.
  const milliseconds saved = c.requestTimeout;
  // Restores both client limits on every way out of poll. savedDeadline is read when the struct is
  // initialised, which has to happen before retryDeadline is overwritten below.
  struct Restore {
    client::Client& c;
    milliseconds saved;
    std::optional<Clock::TimePoint> savedDeadline = c.retryDeadline;
    ~Restore() {
      c.requestTimeout = saved;
      c.retryDeadline = savedDeadline;
    }
  } restore{c, saved};
  // With a client limit of 30 s, 12 s left gives a 12 s timeout, while 200 ms left is raised to 1
  // s so the last request has a chance. std::clamp needs saved to be at least that one second.
  c.requestTimeout = std::clamp(left(), milliseconds(1000), saved);
  c.retryDeadline = deadline_;
  auto data = c.Get("/api/production/" + uuid_ + "/status.json");
  polled_ = true;
  if (!data) {
    // PollGoesOn picks the errors worth another poll. On that path first_ stays true, so the check
    // for a production that is not processing still applies to the first real answer.
    if (!client::PollGoesOn(data.error())) return fail(wrapf(data.error(), "checking status: "));
    Event retry{Event::Kind::Retry};
    retry.text = "Error checking status: " + data.error().message();
    events_(retry);
    return std::nullopt;
  }
  auto [code, statusText] = extractStatus(*data);
  result_.StatusCode = code;
  result_.StatusName = status::Name(code);
  result_.StatusText = statusText;
  // These codes end the wait just on the first answer; seen after another status, they are
  // reported as ordinary progress.
  if (first_ && (code == 9 || code == 10 || code == 15)) return end(WaitEnd::NotProcessing);
  if (code == 2 || code == 3) {
    // The final read gets the client's full timeout back, though the retry deadline still holds.
    // If it fails, the wait ends normally without the production's data or title.
    c.requestTimeout = saved;
    if (auto p = c.Get("/api/production/" + uuid_ + ".json")) {
      result_.Data = std::move(*p);
      if (result_.Data.is_object())
        json::Reader(result_.Data).object("metadata", [&](json::Reader& m) {
          result_.Title = m.text("title");
        });
    }
    return end(code == 3 ? WaitEnd::Done : WaitEnd::Failed);
  }
  if (code == 99) return end(WaitEnd::Deleted);
  Event e{Event::Kind::Status};
  e.uuid = uuid_;
  e.code = code;
  e.name = result_.StatusName;
  e.text = statusText;
  e.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start_);
  events_(e);
  first_ = false;
  return std::nullopt;
}

Result<WaitResult> Wait(client::Client& c, Clock& clock, const std::string& uuid,
                        const WaitOptions& opts, const Events& events) {
  Waiter w(clock, uuid, opts, events);
  while (true) {
    auto polled = w.poll(c);
    if (!polled) return fail(polled.error());
    if (*polled) return std::move(**polled);
    clock.sleep(std::min(opts.interval, w.left()));
  }
}

Error WaitFailure(const WaitResult& w) {
  // Trimmed because it ends the message: status name "Error" with text "no audio\n" gives
  // "production ended with status Error: no audio".
  const std::string why = text::TrimSpace(w.StatusText);
  std::string message;
  int code = 1;
  switch (w.End) {
    case WaitEnd::Done:
      return Error("");
    case WaitEnd::TimedOut:
      message = "timed out waiting for the production";
      code = 3;
      break;
    case WaitEnd::Stopped:
      message = "stopped waiting for the production";
      break;
    case WaitEnd::NotProcessing:
      message = fmt::format("production is not processing (status: {})", w.StatusName);
      break;
    case WaitEnd::Deleted:
      message = "production was deleted";
      break;
    case WaitEnd::Failed:
      message = fmt::format("production ended with status {}{}", w.StatusName,
                            why.empty() ? "" : ": " + why);
      break;
  }
  return shownInText(Error(message), code);
}

}  // namespace quillora::engine
