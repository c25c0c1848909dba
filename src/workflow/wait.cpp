/*
 * Polls a production's status until it ends, is deleted, turns out not to be processing, the
 * caller stops it or the time is up. Each turn of the loop checks the deadline and the stop
 * callback, polls with a request limit cut to the time left, then acts on the code and sleeps. The
 * spinner is stopped before a closing message is written, and the client's own request limit is
 * restored on every way out.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "json/json.hpp"
#include "output/output.hpp"
#include "progress/progress.hpp"
#include "status/status.hpp"
#include "text/text.hpp"
#include "workflow/workflow.hpp"

namespace quillora::workflow {

// A missing or null status reads as code 0, while one of the wrong type gives -1. The text prefers
// "status_string" and falls back to "status_page" when that is empty.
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

// Failures that the next poll would meet again.
bool permanent(const Error& e) {
  // Other errors, such as a lost connection or a 500 answer, may pass, so the wait goes on after
  // them.
  const auto* api = errorAs<client::APIError>(e);
  return api != nullptr &&
         (api->StatusCode == 401 || api->StatusCode == 403 || api->StatusCode == 404);
}

// Gives the client's request limit back when the wait ends.
struct RequestLimit {
  // Declaration order matters: `saved` is initialized from `c`, so `c` has to come first.
  client::Client& c;
  std::chrono::milliseconds saved = c.requestTimeout;
  ~RequestLimit() { c.requestTimeout = saved; }
};

}  // namespace

Result<WaitResult> Wait(client::Client& c, const IO& io, Clock& clock, const std::string& uuid,
                        const WaitOptions& opts) {
  using std::chrono::milliseconds;
  const auto start = clock.now();
  const auto deadline = start + opts.timeout;
  auto elapsed = [&] {
    return text::FormatDuration(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start));
  };
  // Never negative, so a passed deadline gives a sleep of 0.
  auto left = [&] {
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(deadline - clock.now()));
  };
  progress::Options popts;
  popts.clock = &clock;
  // The UUID may come from the service (process --wait). The title below is shown quoted,
  // which escapes it as well.
  const std::string shown = text::Printable(uuid);
  SetStage(uuid, Stage::Processing);
  auto newSpinner = [&](const std::string& message) {
    auto s = progress::NewSpinner(io, message, popts);
    // Applied to the global color setting, so the status names written from here on follow it.
    if (s->turnsColorOff()) output::SetColorEnabled(false);
    return s;
  };
  auto spinner = newSpinner("Waiting for production " + shown + "...");
  RequestLimit limit{c};
  // -1 is also the code of an unreadable answer, so such an answer at the very start prints no
  // verbose line.
  int previous = -1;
  bool first = true;    // no status read yet
  bool polled = false;  // a poll was sent
  std::ostream& err = *io.err;

  while (true) {
    // After a poll the last sleep ends exactly at the deadline.
    if (polled ? clock.now() >= deadline : clock.now() > deadline) {
      spinner->Stop();
      err << "Timeout waiting for production " << shown << "\n";
      return WaitResult{3, 0, "", json::RawBytes("")};
    }
    if (opts.stop && opts.stop()) {
      spinner->Stop();
      WaitResult stopped{1, 0, "", json::RawBytes("")};
      // Code 1 is shared with a failed production; this flag tells the two apart.
      stopped.Stopped = true;
      return stopped;
    }
    // A silent service must not hold the wait past its deadline.
    c.requestTimeout = std::clamp(left(), milliseconds(1000), limit.saved);
    // The limit set above is at least 1000 ms: with 12 s left and a client limit of 30 s the poll
    // gets 12 s, with 300 ms left it still gets 1 s. std::clamp requires the client's own limit to
    // be no lower than that 1 s.
    auto data = c.Get("/api/production/" + uuid + "/status.json");
    polled = true;
    if (!data) {
      if (permanent(data.error())) {
        spinner->Stop();
        return fail(wrapf(data.error(), "checking status: "));
      }
      err << "Error checking status: " << text::Printable(data.error().message()) << "\n";
      // Sleeps no longer than the time left: with a timeout of 12 s, an interval of 5 s and
      // instant answers, polls go out at 0, 5 and 10 s and the last sleep takes 2 s.
      clock.sleep(std::min(opts.interval, left()));
      continue;
    }
    auto [code, statusText] = extractStatus(*data);
    const std::string name = status::Name(code);
    // Comes before the checks below, so the callback also hears of the code that ends the wait.
    if (opts.onStatus) opts.onStatus(code, name);
    // Counts just for the first status read; failed polls before it leave `first` set. Later on
    // the same codes do not end the wait and at most give a verbose warning.
    if (first && (code == 9 || code == 10 || code == 15)) {
      spinner->Stop();
      err << "Production " << shown
          << " is not processing (status: " << output::StatusColorName(code, name) << ")\n";
      return WaitResult{1, code, statusText, json::RawBytes("")};
    }
    const std::string colored = output::StatusColorName(code, name);
    if (code == 2 || code == 3) {
      spinner->Stop();
      // The wait is over, so fetching the production gets the full request limit, not the little
      // time that may remain.
      c.requestTimeout = limit.saved;
      nlohmann::json production = json::RawBytes("");
      std::string title;
      // A failed fetch does not change the outcome: the data stays without bytes and the message
      // shows the UUID instead of the title.
      if (auto p = c.Get("/api/production/" + uuid + ".json")) {
        production = std::move(*p);
        if (production.is_object())
          json::Reader(production).object("metadata", [&](json::Reader& m) {
            title = m.text("title");
          });
      }
      err << "Production " << (title.empty() ? shown : text::Quote(title)) << " " << colored << " ("
          << elapsed() << ")\n";
      return WaitResult{code == 3 ? 0 : 1, code, statusText, std::move(production)};
    }
    if (code == 99) {
      spinner->Stop();
      err << "Production " << shown << " was deleted\n";
      return WaitResult{1, code, statusText, json::RawBytes("")};
    }
    spinner->Update(colored + "...");
    // Writes a line only when the code changes, not on every poll. The spinner is stopped first
    // and a new one made afterwards, so the two outputs do not mix.
    if (opts.verbose && code != previous) {
      spinner->Stop();
      if (code == 9 || code == 10 || code == 11 || code == 15)
        output::Yellow.Write(err, fmt::format("Warning: Status: {} ({}) - continuing to wait\n",
                                              text::Printable(statusText), code));
      else
        err << "Status: " << colored << " (" << elapsed() << ")\n";
      spinner = newSpinner(colored + "...");
    }
    clock.sleep(std::min(opts.interval, left()));
    previous = code;
    first = false;
  }
}

}  // namespace quillora::workflow
