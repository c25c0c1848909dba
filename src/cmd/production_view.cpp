/*
 * Turns the engine's events into progress on standard error. The engine calls the function that
 * events() returns, which passes each event to show(). A wait's start creates a spinner, each
 * status renames it, the wait's end removes it, and plain messages go out through line(). These
 * steps share two pieces of state: the spinner, if there is one, and the last status code, which
 * decides whether a verbose line is due.
 */
#include "cmd/production_view.hpp"

#include <fmt/format.h>

#include <ostream>

#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

using engine::Event;

ProductionView::ProductionView(const Run& run, bool verbose)
    : run_(run),
      verbose_(verbose),
      lines_(run.mode == OutputMode::ModeText || run.mode == OutputMode::ModeQuiet) {}

// A wait that ends without a WaitEnded event leaves the spinner set, so it is stopped here.
ProductionView::~ProductionView() {
  if (spinner_) spinner_->Stop();
}

engine::Events ProductionView::events() {
  return [this](const Event& e) { show(e); };
}

void ProductionView::line(const std::string& text) {
  if (!lines_ || text.empty()) return;
  // A line written while the spinner turns goes above it, never onto its line.
  if (spinner_) {
    spinner_->Print(text);
  } else {
    *run_.io.err << text << "\n" << std::flush;
  }
}

void ProductionView::spin(const std::string& message) {
  progress::Options opts;
  opts.clock = &run_.clock;
  spinner_ = progress::NewSpinner(run_.io, message, opts);
  if (spinner_->turnsColorOff()) output::SetColorEnabled(false);
}

void ProductionView::show(const Event& e) {
  switch (e.kind) {
    case Event::Kind::WaitStarted:
      // No status code is -1 here, so even code 0 counts as new in this wait.
      previous_ = -1;
      spin("Waiting for production " + text::Printable(e.uuid) + "...");
      return;
    case Event::Kind::Status: {
      const std::string colored = output::StatusColorName(e.code, e.name);
      if (spinner_) spinner_->Update(colored + "...");
      if (verbose_ && e.code != previous_) {
        // Stopped first because the warning below writes straight to standard error, not through
        // the spinner. With --verbose, codes 1, 1, 4 give two lines, not three.
        if (spinner_) spinner_->Stop();
        if (lines_) {
          if (e.code == 9 || e.code == 10 || e.code == 11 || e.code == 15)
            output::Yellow.Write(*run_.io.err,
                                 fmt::format("Warning: Status: {} ({}) - continuing to wait\n",
                                             text::Printable(e.text), e.code));
          else
            line("Status: " + colored + " (" + text::FormatDuration(e.elapsed) + ")");
        }
        spin(colored + "...");
      }
      previous_ = e.code;
      return;
    }
    case Event::Kind::WaitEnded:
      if (spinner_) spinner_->Stop();
      spinner_.reset();
      line(engine::Line(e));
      return;
    case Event::Kind::Retry:
      // The client's waits before a retry are news for a person at a terminal's text mode only.
      if (e.fromClient && run_.mode != OutputMode::ModeText) return;
      line(engine::Line(e));
      return;
    default:
      line(engine::Line(e));
      return;
  }
}

}  // namespace quillora::cmd
