// The streams and the clock a command works with; main wires the real ones, tests their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The process's own streams and terminal state. On Windows it also prepares the console
// (escape sequences, UTF-8) and makes the standard streams binary.
IO systemIO();

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> systemArgs(int argc, char** argv);

// Whether a pipe's name (without the \\.\pipe\ prefix) is the end of a Cygwin or MSYS
// pseudo-terminal: "cygwin-" or "msys-", a hexadecimal identifier, "-pty", its number, then
// "-from-master" or "-to-master". Such a pipe counts as a terminal on Windows.
bool IsCygwinPtyName(std::string_view pipeName);

// The user's home folder ($HOME; the profile folder on Windows), if known.
std::optional<std::string> homeDir();

// Where private temporary files go ($TMPDIR or /tmp; the user's temporary folder on Windows).
std::string tempDir();

// Built for Windows. The separator the program puts between a path's components, and those it
// recognises in a path.
#ifdef _WIN32
inline constexpr bool kWindows = true;
// The environment variable homeDir() reads, as messages name it.
inline constexpr std::string_view kHomeVariable = "USERPROFILE";
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr bool kWindows = false;
inline constexpr std::string_view kHomeVariable = "$HOME";
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kPathSeparators = "/";
#endif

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
