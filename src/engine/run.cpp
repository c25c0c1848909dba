/*
 * Takes a production from creation to downloaded files and turns the events on the way into
 * terminal lines. Run calls Runner's steps in a fixed order: begin creates the production if no
 * UUID was given and sets up the waiter, poll is repeated with pauses while the run is waiting,
 * and finish downloads the output. The steps share one Outcome, which each fills in further, and
 * send their events through tracked_ so that it records the last phase reached.
 */
#include <fmt/format.h>

#include <algorithm>

#include "engine/engine.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::engine {

// Routes the client's own retry messages into events for as long as this object lives, then puts
// the former callback back. The lambda holds a reference to events, so that object must outlive
// the guard; the Runner passes its member tracked_.
RetryNotices::RetryNotices(client::Client& c, const Events& events) : c_(c), saved_(c.retryNotice) {
  c.retryNotice = [&events](const std::string& line) {
    Event e{Event::Kind::Retry};
    e.text = line;
    e.fromClient = true;
    events(e);
  };
}

RetryNotices::~RetryNotices() { c_.retryNotice = std::move(saved_); }

// tracked_ captures this, so a Runner has to stay where it was constructed: a copy or move would
// leave the callback pointing at the old object.
Runner::Runner(Clock& clock, RunSpec spec, Events events)
    : clock_(clock), spec_(std::move(spec)), events_(std::move(events)) {
  // Every step's events pass here, so the outcome knows the last phase begun.
  tracked_ = [this](const Event& e) {
    if (e.kind == Event::Kind::Phase) out_.Reached = e.phase;
    events_(e);
  };
  out_.UUID = spec_.uuid;
}

Status Runner::begin(client::Client& c) {
  RetryNotices notices(c, tracked_);
  if (out_.UUID.empty()) {
    auto made = CreateProduction(c, spec_.body, spec_.plan, spec_.start, tracked_);
    if (!made) return fail(made.error());
    out_.UUID = made->UUID;
    out_.Production = std::move(made->Data);
  }
  // The waiter is built after creation and upload because its deadline counts from its
  // construction; time spent uploading does not use up the wait timeout.
  if (spec_.wait) {
    tracked_(Event::PhaseOf(Phase::Waiting));
    waiter_.emplace(clock_, out_.UUID, spec_.waitOptions, tracked_);
  }
  return {};
}

Status Runner::poll(client::Client& c) {
  if (!waiter_) return {};
  RetryNotices notices(c, tracked_);
  auto polled = waiter_->poll(c);
  if (!polled) {
    // Without a waiter poll returns at once, so dropping it here and below is what ends the wait.
    waiter_.reset();
    return fail(polled.error());
  }
  // An empty optional means the production is still being worked on and the waiter stays for the
  // next poll.
  if (*polled) {
    out_.Waited = std::move(**polled);
    waiter_.reset();
  }
  return {};
}

void Runner::finish(client::Client& c) {
  if (!spec_.download || !out_.done()) return;
  RetryNotices notices(c, tracked_);
  // The production as the wait read it at its end spares reading it again.
  const nlohmann::json* production =
      out_.Waited && out_.Waited->Read() ? &out_.Waited->Data : nullptr;
  tracked_(Event::PhaseOf(Phase::Downloading));
  auto st =
      DownloadOutputFiles(c, out_.UUID, spec_.downloadOptions, out_.Saved, tracked_, production);
  // A failed download is kept in the outcome instead of being returned, so the caller still
  // receives the UUID, the wait result and whatever was recorded in Saved.
  if (!st) out_.DownloadError = st.error();
}

Result<Outcome> Run(client::Client& c, Clock& clock, const RunSpec& spec, const Events& events) {
  Runner run(clock, spec, events);
  if (auto st = run.begin(c); !st) return fail(st.error());
  while (run.waiting()) {
    if (auto st = run.poll(c); !st) return fail(st.error());
    // The pause is cut to the time left: with an interval of 10 s and 4 s remaining it sleeps 4 s,
    // so the timeout is noticed on time.
    if (run.waiting()) clock.sleep(std::min(spec.waitOptions.interval, run.left()));
  }
  run.finish(c);
  return std::move(run.outcome());
}

// An empty string means the event has no line here. Text that can come from outside passes through
// Printable or Quote before it is put into a line.
std::string Line(const Event& e) {
  switch (e.kind) {
    case Event::Kind::Phase:
    case Event::Kind::WaitStarted:
    case Event::Kind::Status:
    case Event::Kind::FileFailed:
      return "";
    case Event::Kind::Retry:
      return text::Printable(e.text);
    case Event::Kind::WaitEnded: {
      // The UUID may come from the service (process --wait); the title is shown quoted, which
      // escapes it as well.
      const std::string uuid = text::Printable(e.uuid);
      const std::string colored = output::StatusColorName(e.code, e.name);
      switch (e.end) {
        case WaitEnd::TimedOut:
          return "Timeout waiting for production " + uuid;
        case WaitEnd::Stopped:
          return "";
        case WaitEnd::NotProcessing:
          return fmt::format("Production {} is not processing (status: {})", uuid, colored);
        case WaitEnd::Deleted:
          return fmt::format("Production {} was deleted", uuid);
        case WaitEnd::Done:
        case WaitEnd::Failed:
          return fmt::format("Production {} {} ({})", e.title.empty() ? uuid : text::Quote(e.title),
                             colored, text::FormatDuration(e.elapsed));
      }
      return "";
    }
    case Event::Kind::FileStarted:
      return "Downloading " + text::Printable(e.name) + "...";
    case Event::Kind::FileSaved:
      return "Saved: " + text::Printable(e.file.Path);
    case Event::Kind::FileSkipped:
      return "Skipped: " + text::Printable(e.file.Path) + " (already downloaded)";
    case Event::Kind::FileChecked:
      return e.file.Check ? text::Printable(e.file.Check->Line) : "";
  }
  return "";
}

}  // namespace quillora::engine
