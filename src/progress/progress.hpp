// Spinner and progress bar on the standard error of an IO; silent where nothing can be drawn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/io.hpp"

namespace quillora::progress {

struct Options {
  // Time source for elapsed times and rates; the system clock when null.
  Clock* clock = nullptr;
  // Spinner: hide the cursor while animating. Unset: hide unless WT_SESSION is set.
  std::optional<bool> hideCursor;
  // Spinner: draw frames on a background thread every 100 ms. Off, frames are drawn only by
  // drawFrame() (deterministic tests).
  bool animate = true;
};

// Frames every 100 ms with a message and, after Update, the elapsed time. Draws only when both
// standard error and standard output are terminals.
class Spinner {
 public:
  Spinner(const IO& io, std::string_view message, Options opts = {});
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // The text becomes "<message> (<elapsed>)".
  void Update(std::string_view message);
  // A line of its own (without its line break) above the spinner: the spinner's line is blanked
  // first and drawn again below it.
  void Print(std::string_view line);
  // Blanks the line and shows the cursor again; nothing is drawn afterwards.
  void Stop();
  bool active() const;
  // An animation on a Windows console outside Windows Terminal (WT_SESSION empty): the colours
  // go off for the rest of the run, as they garble the frames there.
  bool turnsColorOff() const;
  // Draws the next frame now.
  void drawFrame();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A byte counter drawn as a bar with counts, rate and times; silent without a terminal on
// standard error or with a total of 0 or less. With io.transfers set, that observer is told the
// counts and nothing is drawn.
class ProgressBar {
 public:
  ProgressBar(const IO& io, std::int64_t total, std::string description, Options opts = {});
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Advances by data.size(); fails only when the count would pass the total.
  Result<std::size_t> Write(std::string_view data);
  Status Add(std::int64_t n);
  // Completes the bar: final draw and line break, unless already done.
  void Finish();
  // Abandons the bar where it stands: line break, later writes are ignored.
  void Exit();
  bool silent() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::unique_ptr<Spinner> NewSpinner(const IO& io, std::string_view message, Options opts = {});
std::unique_ptr<ProgressBar> NewProgressBar(const IO& io, std::int64_t total,
                                            std::string description, Options opts = {});

// "512 kB", " 5 B", "2.7 MB": a byte count in decimal units as the bar shows it (number, unit).
std::pair<std::string, std::string> FormatBytes(double n);

}  // namespace quillora::progress
