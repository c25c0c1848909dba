// The streams and the clock a command works with; main wires the real ones, tests their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace quillora {

namespace output {
class JqFilter;
}

// Told how far an upload or a download has come, in place of a bar drawn on `err`: a batch shows
// its jobs' transfers in its own view.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual void transferred(std::int64_t done, std::int64_t total) = 0;
};

struct IO {
  std::ostream* out;
  std::ostream* err;
  std::istream* in;
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  bool inIsTerminal = false;
  int inFd = -1;  // descriptor behind `in`, for reading a line without echo; -1 when none
  // --jq: JSON results on `out` go through this program instead (output/json.cpp).
  output::JqFilter* jq = nullptr;
  TransferObserver* transfers = nullptr;
};

// Whether transfers report their progress: a bar on a terminal, or the observer.
inline bool ShowsTransfers(const IO& io) { return io.errIsTerminal || io.transfers != nullptr; }

// The process's own streams and terminal state.
IO systemIO();

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// Wall clock and real sleeping.
Clock& systemClock();

}  // namespace quillora
