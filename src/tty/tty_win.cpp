/*
 * Reads a line with console echo off and starts the browser through rundll32, using the Windows
 * API. The console mode is saved, changed and put back around the read, and left alone when input
 * is not a console.
 */
#include <windows.h>

#include <ostream>

#include "base/interrupt.hpp"
#include "tty/tty.hpp"

namespace quillora::tty {

namespace {

std::wstring wide(const std::string& s) {
  // The first call only measures. As the size is passed in, no terminator is counted, and an empty
  // string gives 0.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

Result<std::string> ReadLineNoEcho(const IO& io, std::string_view prompt) {
  HANDLE in =
      io.inFd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(io.inFd)) : INVALID_HANDLE_VALUE;
  DWORD saved = 0;
  const bool restore = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &saved) != 0;
  if (restore) {
    interrupt::TerminalChanged(io.inFd, saved);
    // Line input is forced on so that the read ends at Enter, not at each key.
    SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  }
  // The prompt comes only once echo is off, so nothing typed after it can show.
  *io.err << prompt << std::flush;
  auto line = ReadFirstLine(io);
  if (restore) {
    SetConsoleMode(in, saved);
    interrupt::TerminalRestored();
  }
  if (line && line->ends_with('\r')) line->pop_back();
  return line;
}

Status startBrowser(const std::string& url) {
  // rundll32 from the system folder, never one found on the search path.
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // For a buffer that is too small the call returns the size needed, so n >= MAX_PATH means no
  // path was stored.
  if (n == 0 || n >= MAX_PATH) return fail("exec: \"rundll32\": cannot find the system folder");
  std::wstring program = std::wstring(system, n) + L"\\rundll32.exe";
  std::wstring line = wide(WindowsCommandLine({"rundll32", "url.dll,FileProtocolHandler", url}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets line's own buffer.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return fail(fmt::format("exec: \"rundll32\": error {}", GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace quillora::tty
