// What SIGINT, SIGTERM and SIGHUP leave behind: our temporary files go (a partial download that
// can be continued stays), the terminal is restored, a line tells how to follow a production that
// lives on, and the exit status is 128 + the signal. Everything the handler touches is registered
// here ahead of time, because a signal handler may only use async-signal-safe calls.
#pragma once

#ifndef _WIN32
#include <termios.h>
#endif

#include <string>
#include <string_view>

namespace quillora::interrupt {

// What reading a line without echo changes and an interrupt restores: the terminal's settings,
// or on Windows the console's input mode.
#ifdef _WIN32
using TerminalMode = unsigned long;
#else
using TerminalMode = termios;
#endif

// Installs the handlers; a signal that is ignored (nohup) stays ignored.
void Install();

// A temporary file of ours: removed when the owner ends and when the program is interrupted.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(std::string path);
  OwnedFile(OwnedFile&& other) noexcept;
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile();

  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Removes the file now.
  void remove();
  // The file has become a result (renamed into place): it is no longer ours to remove.
  void release();
  // Whether an interrupt leaves the file in place (a partial download that a later run can
  // continue), synced through `fd` when one is given; the owner still removes it on the ordinary
  // paths.
  void keepOnInterrupt(bool keep, int fd = -1);

 private:
  std::string path_;
  int slot_ = -1;
};

// Echo was switched off on `fd`; `saved` is restored on interrupt until TerminalRestored().
void TerminalChanged(int fd, const TerminalMode& saved);
void TerminalRestored();

// The cursor was hidden on standard error (a spinner) or shown again.
void CursorHidden(bool hidden);

// From now on the first SIGINT or SIGTERM only asks the program to stop: `notice` (if any) goes to
// standard error, StopRequested() turns true and StopFd() becomes readable. The next one ends the
// program as above.
void DeferFirstSignal(std::string_view notice);
bool StopRequested();
// The signal that asked for the stop (0 before one came).
int StopSignal();
// A descriptor that becomes readable once a stop is asked for, for poll() beside other events.
int StopFd();

// A process group of ours (a hook) that an interrupt ends before the program exits. Returns a
// slot for ChildGroupEnded (-1: none was free).
int ChildGroupStarted(int id);
void ChildGroupEnded(int slot);
// Ends the program at once, as an interrupt that is not deferred does, but with `status`.
[[noreturn]] void ExitNow(int status);

// The line written on interrupt after the line break ("" for none), e.g. how to follow a
// production that goes on processing on the service.
void SetFollowUp(std::string_view line);

}  // namespace quillora::interrupt
