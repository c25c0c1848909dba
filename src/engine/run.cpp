#include <fmt/format.h>

#include "engine/engine.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::engine {

RetryNotices::RetryNotices(client::Client& c, const Events& events) : c_(c), saved_(c.retryNotice) {
  c.retryNotice = [&events](const std::string& line) {
    Event e{Event::Kind::Retry};
    e.text = line;
    e.fromClient = true;
    events(e);
  };
}

RetryNotices::~RetryNotices() { c_.retryNotice = std::move(saved_); }

Result<Outcome> Run(client::Client& c, Clock& clock, const RunSpec& spec, const Events& events) {
  Outcome out;
  // Every step's events pass here, so the outcome knows the last phase begun.
  const Events tracked = [&](const Event& e) {
    if (e.kind == Event::Kind::Phase) out.Reached = e.phase;
    events(e);
  };
  RetryNotices notices(c, tracked);
  out.UUID = spec.uuid;
  if (out.UUID.empty()) {
    auto made = CreateProduction(c, spec.body, spec.plan, spec.start, tracked);
    if (!made) return fail(made.error());
    out.UUID = made->UUID;
    out.Production = std::move(made->Data);
  }
  const nlohmann::json* production = nullptr;
  if (spec.wait) {
    tracked(Event::PhaseOf(Phase::Waiting));
    auto waited = Wait(c, clock, out.UUID, spec.waitOptions, tracked);
    if (!waited) return fail(waited.error());
    out.Waited = std::move(*waited);
    if (out.Waited->Read()) production = &out.Waited->Data;
    if (out.Waited->End != WaitEnd::Done) return out;
  }
  if (spec.download) {
    tracked(Event::PhaseOf(Phase::Downloading));
    auto st =
        DownloadOutputFiles(c, out.UUID, spec.downloadOptions, out.Saved, tracked, production);
    if (!st) out.DownloadError = st.error();
  }
  return out;
}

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
