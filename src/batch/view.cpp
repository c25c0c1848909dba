/*
 * Turns the callbacks of a running batch into text on the error stream, in one of two ways picked
 * once by NewView. The plain log writes a prefixed line for an event and keeps just the names of
 * jobs. The live view keeps a small table of jobs and counters, erases what it last drew and draws
 * it anew after a change and about once a second. Callbacks arrive from several threads, so each
 * reporter guards its state and its stream with one mutex, which the private helpers expect to be
 * held already.
 */
#include "batch/view.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/interrupt.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace {

std::string ending(const Record& r) {
  std::string s = r.status;
  if (!r.production.empty()) s += " (production " + r.production + ")";
  if (!r.error.empty()) s += ": " + r.error;
  return s;
}

// One line per event, for logs and pipes.
class EventLog : public Reporter {
 public:
  explicit EventLog(const IO& io) : err_(*io.err) {}
  void started(int job, const Input& in) override {
    std::lock_guard lock(mu_);
    names_[job] = text::Printable(in.shown);
  }
  void phase(int job, const std::string& text) override {
    std::lock_guard lock(mu_);
    line(job, text);
  }
  void transferred(int, std::int64_t, std::int64_t) override {}
  // The engine's lines carry service text already made safe, and colour when it is on.
  void message(int job, const std::string& text) override {
    std::lock_guard lock(mu_);
    line(job, text);
  }
  // The ending can hold service or system text, so it is made printable here; line() writes what
  // it is given. The name goes last because line() still reads it.
  void finished(int job, const Record& r) override {
    std::lock_guard lock(mu_);
    line(job, text::Printable(ending(r)));
    names_.erase(job);
  }
  void note(const std::string& text) override {
    std::lock_guard lock(mu_);
    err_ << text << std::endl;
  }

 private:
  void line(int job, const std::string& text) { err_ << names_[job] << ": " << text << std::endl; }
  std::ostream& err_;
  std::mutex mu_;
  std::map<int, std::string> names_;
};

// Asked again at each draw, so a resized terminal is picked up; a failed call or a width of 0
// gives 80.
std::size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Cut to `width` columns, so that no line wraps and the redraw stays in place.
std::string fit(const std::string& s, std::size_t width) {
  if (text::DisplayWidth(s) <= width) return s;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of a UTF-8 character, so none is split: 0xC3 starts one of
    // two bytes.
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    std::string next = out + s.substr(i, len);
    // One column is kept for the ellipsis: at width 10, twelve plain letters become nine and "…".
    if (text::DisplayWidth(next) + 1 > width) break;
    out = std::move(next);
    i += len;
  }
  return out + "…";
}

// The live view of a terminal.
class LiveView : public Reporter {
 public:
  LiveView(const IO& io, Clock& clock, int total)
      : err_(*io.err), clock_(clock), total_(total), start_(clock.now()) {
    // Started in the constructor's body, when every member exists, since the thread uses them at
    // once. Its tick keeps the elapsed time moving while no event comes.
    ticker_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!closing_) {
        tick_.wait_for(lock, std::chrono::seconds(1));
        if (!closing_) draw();
      }
    });
  }
  ~LiveView() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      draw();
      if (hidden_) {
        err_ << "\x1b[?25h" << std::flush;
        interrupt::CursorHidden(false);
      }
    }
    // The lock is released by now: the ticker needs it to wake, see closing_ and return, or join()
    // would never end.
    tick_.notify_all();
    ticker_.join();
  }
  void started(int job, const Input& in) override {
    std::lock_guard lock(mu_);
    jobs_[job] = Job{text::Printable(in.shown), "starting", -1};
    draw();
  }
  void phase(int job, const std::string& text) override {
    std::lock_guard lock(mu_);
    jobs_[job].phase = text::Printable(text);
    jobs_[job].percent = -1;
    draw();
  }
  void transferred(int job, std::int64_t done, std::int64_t total) override {
    if (total <= 0) return;
    std::lock_guard lock(mu_);
    int pct = static_cast<int>(done * 100 / total);
    // Many small transfers fall on the same whole percent, so only a changed one costs a redraw.
    if (jobs_[job].percent == pct) return;
    jobs_[job].percent = pct;
    draw();
  }
  void message(int job, const std::string& text) override {
    std::lock_guard lock(mu_);
    above(jobs_[job].name + ": " + text);
  }
  void finished(int job, const Record& r) override {
    std::lock_guard lock(mu_);
    if (r.succeeded())
      ++done_;
    else if (r.status == kInterrupted)
      ++interrupted_;
    else
      ++failed_;
    above(jobs_[job].name + ": " + text::Printable(ending(r)));
    jobs_.erase(job);
    draw();
  }
  void note(const std::string& text) override {
    std::lock_guard lock(mu_);
    above(text);
  }

 private:
  struct Job {
    std::string name, phase;
    int percent = -1;
  };

  // A line that stays, written above the live lines.
  void above(const std::string& line) {
    clear();
    err_ << line << "\n";
    // The cursor is now below the lasting line. With the old count, the next draw would move up
    // and erase that line.
    drawn_ = 0;
    draw();
  }
  void clear() {
    // Moves up drawn_ rows and erases from there down, which is right only while each drawn line
    // fills one row.
    if (drawn_ > 0) err_ << fmt::format("\x1b[{}F\x1b[J", drawn_);
  }
  void draw() {
    if (!hidden_) {
      err_ << "\x1b[?25l";
      interrupt::CursorHidden(true);
      hidden_ = true;
    }
    const std::size_t width = terminalWidth();
    std::string out = drawn_ > 0 ? fmt::format("\x1b[{}F\x1b[J", drawn_) : "";
    int lines = 0;
    for (auto& [id, j] : jobs_) {
      std::string line = "  " + j.name + "  " + j.phase;
      if (j.percent >= 0) line += fmt::format(" {}%", j.percent);
      out += fit(line, width) + "\n";
      ++lines;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_);
    std::string totals = fmt::format("done {}, failed {}", done_, failed_);
    if (interrupted_ > 0) totals += fmt::format(", interrupted {}", interrupted_);
    // A finished job is in exactly one counter: of 10 inputs with 3 done, 1 failed and 2
    // interrupted, 4 are left, running ones included.
    if (total_ > 0) totals += fmt::format(", left {}", total_ - done_ - failed_ - interrupted_);
    totals += ", elapsed " + text::FormatDuration(elapsed);
    out += fit(totals, width) + "\n";
    ++lines;
    err_ << out << std::flush;
    drawn_ = lines;
  }

  std::ostream& err_;
  Clock& clock_;
  int total_;
  Clock::TimePoint start_;
  std::mutex mu_;
  std::condition_variable tick_;
  bool closing_ = false;
  bool hidden_ = false;
  std::thread ticker_;
  std::map<int, Job> jobs_;
  int done_ = 0, failed_ = 0, interrupted_ = 0, drawn_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> NewView(const IO& io, Clock& clock, int total) {
  if (io.errIsTerminal) return std::make_unique<LiveView>(io, clock, total);
  return std::make_unique<EventLog>(io);
}

}  // namespace quillora::batch
