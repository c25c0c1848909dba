/*
 * Keeps one line on standard error up to date by blanking it with a carriage return and spaces and
 * writing it again, as an animated message or as a byte-count bar. Each class holds its data in a
 * State with a mutex; the State helpers take no lock themselves and rely on the public methods, or
 * the spinner's thread, to hold it. Time drives the spinner, through that thread, while the bar
 * moves only when it is given bytes. Ending is one-way: once inactive or ended, neither draws
 * again.
 */
#include "progress/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/interrupt.hpp"
#include "text/text.hpp"

namespace quillora::progress {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kFrameInterval = milliseconds(100);
constexpr auto kRedrawInterval = milliseconds(100);
constexpr auto kSampleInterval = milliseconds(500);
constexpr std::size_t kRateSamples = 10;
constexpr std::int64_t kBarWidth = 30;

Clock& clockOf(const Options& opts) { return opts.clock != nullptr ? *opts.clock : systemClock(); }

bool hideCursorByDefault() {
  const char* wt = std::getenv("WT_SESSION");
  return wt == nullptr || *wt == '\0';
}

double seconds(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration_cast<duration<double>>(to - from).count();
}

// Blanks a previous draw of `width` cells: carriage return, spaces, carriage return.
std::string blanking(std::size_t width) { return "\r" + std::string(width, ' ') + "\r"; }

}  // namespace

std::pair<std::string, std::string> FormatBytes(double n) {
  static constexpr const char* kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB", " EB"};
  if (n < 10) return {fmt::format("{:2d}", static_cast<std::int64_t>(n)), " B"};
  // Whole part of log1000(n), computed without rounding trouble at exact powers.
  std::size_t e = 0;
  double scale = 1;
  // The bound on e makes EB the last unit, however large n is. 2,700,000 takes two steps to a
  // scale of 1,000,000 and gives "2.7" and " MB"; 512,000 takes one and gives "512" and " kB".
  while (e + 1 < std::size(kUnits) && n >= scale * 1000) {
    scale *= 1000;
    ++e;
  }
  double v = std::floor(n / scale * 10 + 0.5) / 10;
  std::string num = v < 10 ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", v);
  return {num, kUnits[e]};
}

// ---------------------------------------------------------------------------------------------
// Spinner

struct Spinner::State {
  std::mutex mu;
  std::condition_variable cv;
  std::ostream* err = nullptr;
  Clock* clock = nullptr;
  Clock::TimePoint start;
  bool active = false;  // standard error is a terminal and Stop has not run
  bool draws = false;   // standard output is a terminal too
  bool hideCursor = true;
  bool animates = false;
  std::string text;  // what follows the frame character
  std::size_t frame = 0;
  std::size_t lastWidth = 0;
  bool drawn = false;
  std::thread animation;

  // The caller must hold mu. The new text may be shorter than the old, so the previous draw is
  // blanked over its full width first.
  void drawLocked() {
    if (!active || !draws) return;
    std::string out;
    if (drawn) out += blanking(lastWidth);
    std::string line = std::string(kFrames[frame % std::size(kFrames)]) + text;
    out += "\r" + line;
    // Counted in terminal cells, not bytes: a frame character takes several bytes, and blanking
    // must cover what the terminal shows.
    lastWidth = text::DisplayWidth(line);
    drawn = true;
    ++frame;
    *err << out << std::flush;
  }
};

Spinner::Spinner(const IO& io, std::string_view message, Options opts)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.clock = &clockOf(opts);
  s.start = s.clock->now();
  s.err = io.err;
  s.text = " " + std::string(message);
  // Leaving here keeps active false, so Update and Stop do nothing and no thread exists.
  if (!io.errIsTerminal || io.err == nullptr) return;
  s.active = true;
  s.draws = io.outIsTerminal;
  s.hideCursor = opts.hideCursor.value_or(hideCursorByDefault());
  // With standard output redirected the spinner is active but mute: Update still changes the text,
  // yet no frame, cursor sequence or thread follows.
  if (!s.draws) return;
  {
    std::lock_guard lock(s.mu);
    if (s.hideCursor) {
      // Recorded before the hiding sequence is written, so there is no moment when the cursor is
      // hidden but not noted as such.
      interrupt::CursorHidden(true);
      *s.err << "\x1b[?25l";
    }
    s.drawLocked();
  }
  if (opts.animate) {
    s.animates = true;
    // The thread holds its own shared_ptr to the state, so the mutex and the condition variable
    // outlive its last use of them.
    s.animation = std::thread([st = state_] {
      std::unique_lock lock(st->mu);
      while (st->active) {
        // The wait releases the mutex, which lets Update, Print and Stop in between frames. It
        // yields false after a full interval, which draws a frame, and true once Stop has cleared
        // active, which ends the loop without waiting out the interval.
        if (st->cv.wait_for(lock, kFrameInterval, [&] { return !st->active; })) break;
        st->drawLocked();
      }
    });
  }
}

Spinner::~Spinner() { Stop(); }

void Spinner::Update(std::string_view message) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.active) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(s.clock->now() - s.start);
  // Nothing is drawn here; the new text shows with the next frame.
  s.text = fmt::format(" {} ({})", message, text::FormatDuration(elapsed));
}

void Spinner::Print(std::string_view line) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.active && s.draws && s.drawn) {
    *s.err << blanking(s.lastWidth);
    // The cursor is about to move to a fresh line, so the next draw must not blank the width of
    // the old one.
    s.drawn = false;
  }
  *s.err << line << "\n";
  if (s.active) s.drawLocked();
  *s.err << std::flush;
}

void Spinner::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (!s.active) return;
    s.active = false;
    if (s.draws) {
      if (s.drawn) *s.err << blanking(s.lastWidth);
      if (s.hideCursor) {
        *s.err << "\x1b[?25h";
        interrupt::CursorHidden(false);
      }
      *s.err << std::flush;
    }
  }
  // Done after the lock is released: the thread has to take the mutex again to leave its wait, so
  // joining while holding it would deadlock.
  s.cv.notify_all();
  if (s.animation.joinable()) s.animation.join();
}

bool Spinner::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

// Reads animates without the lock because only the constructor writes it. It stays true after
// Stop, so the answer doesn't change when the spinner ends.
bool Spinner::turnsColorOff() const {
  return kWindows && state_->animates && hideCursorByDefault();
}

void Spinner::drawFrame() {
  std::lock_guard lock(state_->mu);
  state_->drawLocked();
}

std::unique_ptr<Spinner> NewSpinner(const IO& io, std::string_view message, Options opts) {
  return std::make_unique<Spinner>(io, message, opts);
}

// ---------------------------------------------------------------------------------------------
// ProgressBar

struct ProgressBar::State {
  std::mutex mu;
  std::ostream* err = nullptr;
  TransferObserver* observer = nullptr;  // told instead of drawing
  Clock* clock = nullptr;
  std::int64_t total = 0;
  std::int64_t count = 0;
  std::string description;
  bool silent = true;
  bool started = false;  // first draw done
  bool ended = false;    // final draw or Exit done
  Clock::TimePoint startTime;
  Clock::TimePoint lastDraw;
  Clock::TimePoint sampleTime;
  std::int64_t sampleCount = 0;
  std::deque<double> samples;
  std::size_t widest = 0;

  // While running, the mean of the recent samples, so the rate follows changes in speed. The final
  // line, and draws before the first sample, use the average since the start; 0 means no time has
  // passed and the rate is unknown.
  double averageRate(Clock::TimePoint now, bool final) const {
    if (!final && !samples.empty()) {
      double sum = 0;
      for (double r : samples) sum += r;
      return sum / static_cast<double>(samples.size());
    }
    double secs = seconds(startTime, now);
    return secs > 0 ? static_cast<double>(count) / secs : 0;
  }

  std::string counts(double rate) const {
    auto [cn, cu] = FormatBytes(static_cast<double>(count));
    auto [tn, tu] = FormatBytes(static_cast<double>(total));
    // A shared unit is written once: 1,200,000 of 2,700,000 gives "1.2/2.7 MB", while 512,000 of
    // it gives "512 kB/2.7 MB".
    std::string s = cu == tu ? cn + "/" + tn + tu : cn + cu + "/" + tn + tu;
    if (rate > 0) {
      auto [rn, ru] = FormatBytes(rate);
      s += ", " + rn + ru + "/s";
    }
    return s;
  }

  void emit(const std::string& line, bool final) {
    std::string out;
    if (widest > 0) out += blanking(widest);
    out += "\r" + line;
    widest = std::max(widest, text::DisplayWidth(line));
    if (final) out += "\n";
    *err << out << std::flush;
  }

  void draw(Clock::TimePoint now) {
    double rate = averageRate(now, false);
    // advance calls this only with count below total, so filled stays under 30. At 45 of 100 bytes
    // it is 13: twelve "=", one ">" and 17 spaces.
    std::int64_t filled = kBarWidth * count / total;
    std::string cells;
    if (filled > 0) {
      cells = std::string(static_cast<std::size_t>(filled - 1), '=') + ">";
    }
    cells += std::string(static_cast<std::size_t>(kBarWidth - filled), ' ');
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - startTime);
    double remaining = rate > 0 ? static_cast<double>(total - count) / rate : 0;
    if (remaining < 0) remaining = 0;
    std::string line = fmt::format("{}{:4d}% [{}] ({}) [{}:{}]", description, count * 100 / total,
                                   cells, counts(rate), text::FormatDuration(elapsed),
                                   text::FormatDuration(std::floor(remaining)));
    emit(line, false);
    lastDraw = now;
  }

  void drawFinal(Clock::TimePoint now) {
    std::string line = fmt::format("{} 100% [{}] ({})", description, std::string(kBarWidth, '='),
                                   counts(averageRate(now, true)));
    emit(line, true);
    ended = true;
  }

  void advance(std::int64_t n) {
    count += n;
    Clock::TimePoint now = clock->now();
    bool first = !started;
    if (first) {
      started = true;
      startTime = now;
      // The first block arrives at the first draw; rates are measured from there on.
      sampleTime = now;
      sampleCount = count;
    } else if (now - sampleTime > kSampleInterval) {
      // 3,000,000 bytes in 0.6 s add a sample of 5,000,000 per second. The interval test above
      // also keeps the divisor from being zero.
      samples.push_back(static_cast<double>(count - sampleCount) / seconds(sampleTime, now));
      if (samples.size() > kRateSamples) samples.pop_front();
      sampleTime = now;
      sampleCount = count;
    }
    if (observer != nullptr) {
      // Called for every advance, without the redraw limit, and with mu held: an observer that
      // calls Add or Finish on this bar would lock the same mutex twice.
      observer->transferred(count, total);
      if (count >= total) ended = true;
    } else if (count >= total) {
      // Reaching the total completes the bar by itself; a later Finish finds ended set and does
      // nothing.
      drawFinal(now);
    } else if (first || now - lastDraw >= kRedrawInterval) {
      draw(now);
    }
  }
};

ProgressBar::ProgressBar(const IO& io, std::int64_t total, std::string description, Options opts)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.clock = &clockOf(opts);
  s.err = io.err;
  s.total = total;
  s.description = std::move(description);
  s.observer = io.transfers;
  // An observer keeps the bar working without a terminal. Excluding totals of 0 or less also
  // protects the divisions by total in draw.
  s.silent = total <= 0 || (s.observer == nullptr && (!io.errIsTerminal || io.err == nullptr));
}

// Defined here because unique_ptr needs the complete State to delete it. It writes nothing, so a
// bar short of its total needs Finish or Exit to end its line.
ProgressBar::~ProgressBar() = default;

Result<std::size_t> ProgressBar::Write(std::string_view data) {
  if (auto st = Add(static_cast<std::int64_t>(data.size())); !st) return fail(st.error());
  return data.size();
}

Status ProgressBar::Add(std::int64_t n) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.silent || s.ended || n <= 0) return {};
  // Compares with what is left rather than adding first, so a huge n can't overflow. A refused n
  // leaves the count as it was.
  if (n > s.total - s.count) return fail("progress bar: count would exceed the total");
  s.advance(n);
  return {};
}

void ProgressBar::Finish() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.silent || s.ended) return;
  Clock::TimePoint now = s.clock->now();
  // With no bytes added, the start becomes now; the elapsed time is then zero and the final line
  // carries no rate.
  if (!s.started) {
    s.started = true;
    s.startTime = now;
  }
  s.count = s.total;
  if (s.observer != nullptr) {
    s.observer->transferred(s.count, s.total);
    s.ended = true;
    return;
  }
  s.drawFinal(now);
}

void ProgressBar::Exit() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.silent || s.ended) return;
  s.ended = true;
  // Nothing drawn yet means nothing to end.
  if (s.started && s.observer == nullptr) *s.err << "\n" << std::flush;
}

bool ProgressBar::silent() const { return state_->silent; }

std::unique_ptr<ProgressBar> NewProgressBar(const IO& io, std::int64_t total,
                                            std::string description, Options opts) {
  return std::make_unique<ProgressBar>(io, total, std::move(description), opts);
}

}  // namespace quillora::progress
