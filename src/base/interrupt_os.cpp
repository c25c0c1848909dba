/*
 * Thin wrappers over POSIX calls: one installs the signal handler, the others serve its clean-up
 * and the stop pipe.
 */
#include "base/interrupt_os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace quillora::interrupt {

void installHandlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // All three are blocked while the handler runs, so none of them can interrupt it halfway.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

void restoreTerminal(int fd, const TerminalMode& saved) { ::tcsetattr(fd, TCSANOW, &saved); }

bool openStopPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

void removeFile(const char* path) { ::unlink(path); }

void syncFile(int fd) {
#ifdef __APPLE__
  (void)::fsync(fd);
#else
  (void)::fdatasync(fd);
#endif
}

// A negative pid addresses the whole group: id 500 signals group 500.
void endGroup(int id) { (void)::kill(-id, SIGTERM); }

}  // namespace quillora::interrupt
