#include <io.h>
#include <signal.h>
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "base/interrupt_os.hpp"

namespace quillora::interrupt {

namespace {

std::atomic<void (*)(int)> gHandler{nullptr};

// Runs on a thread of its own that Windows starts for the event; the handler either records a
// stop request and returns, or ends the process.
BOOL WINAPI onControl(DWORD event) {
  void (*handler)(int) = gHandler.load();
  if (handler == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
      handler(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      handler(SIGTERM);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      handler(SIGHUP);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void installHandlers(void (*handler)(int)) {
  gHandler.store(handler);
  SetConsoleCtrlHandler(onControl, TRUE);
}

void restoreTerminal(int fd, const TerminalMode& saved) {
  SetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), saved);
}

// Nothing on Windows waits on the stop pipe: a folder's watch looks at StopRequested() between
// waits of a quarter second.
bool openStopPipe(int[2]) { return false; }

// The narrow calls would read the path in the ANSI code page.
void syncFile(int fd) { (void)_commit(fd); }

void removeFile(const char* path) {
  wchar_t wide[PATH_MAX];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, PATH_MAX) > 0) DeleteFileW(wide);
}

// A hook's group is its job object (its handle as the id); kill-on-close would end it too as
// the process exits, this ends it first.
void endGroup(int id) {
  TerminateJobObject(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(id)), 1);
}

}  // namespace quillora::interrupt
