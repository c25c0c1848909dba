// What interrupt.cpp needs from the operating system: signals (POSIX) or console control events
// (Windows), the terminal's settings, a pipe that wakes a waiting thread.
#pragma once

#include "base/interrupt.hpp"

namespace quillora::interrupt {

// Calls `handler` with SIGINT, SIGTERM or SIGHUP when one arrives (on Windows: Ctrl-C, Ctrl-Break
// and closing the console window); a signal that is ignored stays ignored.
void installHandlers(void (*handler)(int));

// Puts back the settings of the terminal behind `fd`; safe inside a signal handler.
void restoreTerminal(int fd, const TerminalMode& saved);

// A non-blocking pipe that is not inherited; false when none can be made.
bool openStopPipe(int fds[2]);

// Removes the file at the UTF-8 `path`; safe inside a signal handler.
void removeFile(const char* path);

// Puts the data written through `fd` on the disk; safe inside a signal handler.
void syncFile(int fd);

// Asks the process group `id` (a hook of ours) to end; safe inside a signal handler.
void endGroup(int id);

}  // namespace quillora::interrupt
