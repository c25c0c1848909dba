#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "engine/engine.hpp"
#include "json/json.hpp"
#include "status/status.hpp"
#include "text/text.hpp"

namespace quillora::engine {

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

namespace {

// Gives the client's request limit and retry deadline back when the wait ends.
struct RequestLimit {
  client::Client& c;
  std::chrono::milliseconds saved = c.requestTimeout;
  std::optional<Clock::TimePoint> savedDeadline = c.retryDeadline;
  ~RequestLimit() {
    c.requestTimeout = saved;
    c.retryDeadline = savedDeadline;
  }
};

}  // namespace

Result<WaitResult> Wait(client::Client& c, Clock& clock, const std::string& uuid,
                        const WaitOptions& opts, const Events& events) {
  using std::chrono::milliseconds;
  const auto start = clock.now();
  const auto deadline = start + opts.timeout;
  auto left = [&] {
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(deadline - clock.now()));
  };
  SetStage(uuid, Stage::Processing);
  Event started{Event::Kind::WaitStarted};
  started.uuid = uuid;
  events(started);
  RequestLimit limit{c};
  // Retries inside a poll are waited out only within the time left.
  c.retryDeadline = deadline;
  WaitResult result;
  result.Data = json::RawBytes("");
  auto end = [&](WaitEnd how) {
    result.End = how;
    result.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start);
    Event e{Event::Kind::WaitEnded};
    e.end = how;
    e.uuid = uuid;
    e.code = result.StatusCode;
    e.name = result.StatusName;
    e.text = result.StatusText;
    e.title = result.Title;
    e.elapsed = result.Elapsed;
    events(e);
    return result;
  };
  bool first = true;    // no status read yet
  bool polled = false;  // a poll was sent

  while (true) {
    // After a poll the last sleep ends exactly at the deadline.
    if (polled ? clock.now() >= deadline : clock.now() > deadline) return end(WaitEnd::TimedOut);
    if (opts.stop && opts.stop()) return end(WaitEnd::Stopped);
    // A silent service must not hold the wait past its deadline.
    c.requestTimeout = std::clamp(left(), milliseconds(1000), limit.saved);
    auto data = c.Get("/api/production/" + uuid + "/status.json");
    polled = true;
    if (!data) {
      if (!client::PollGoesOn(data.error())) return fail(wrapf(data.error(), "checking status: "));
      Event retry{Event::Kind::Retry};
      retry.text = "Error checking status: " + data.error().message();
      events(retry);
      clock.sleep(std::min(opts.interval, left()));
      continue;
    }
    auto [code, statusText] = extractStatus(*data);
    result.StatusCode = code;
    result.StatusName = status::Name(code);
    result.StatusText = statusText;
    if (first && (code == 9 || code == 10 || code == 15)) return end(WaitEnd::NotProcessing);
    if (code == 2 || code == 3) {
      c.requestTimeout = limit.saved;
      if (auto p = c.Get("/api/production/" + uuid + ".json")) {
        result.Data = std::move(*p);
        if (result.Data.is_object())
          json::Reader(result.Data).object("metadata", [&](json::Reader& m) {
            result.Title = m.text("title");
          });
      }
      return end(code == 3 ? WaitEnd::Done : WaitEnd::Failed);
    }
    if (code == 99) return end(WaitEnd::Deleted);
    Event e{Event::Kind::Status};
    e.uuid = uuid;
    e.code = code;
    e.name = result.StatusName;
    e.text = statusText;
    e.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start);
    events(e);
    clock.sleep(std::min(opts.interval, left()));
    first = false;
  }
}

Error WaitFailure(const WaitResult& w) {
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
