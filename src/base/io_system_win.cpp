#include <fcntl.h>
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <shellapi.h>

#include <cstdlib>
#include <iostream>

#include "base/io.hpp"

namespace quillora {

namespace {

std::string utf8(std::wstring_view s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// A console, or the pipe of a Cygwin or MSYS terminal window.
bool isTerminal(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) != 0) return true;
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  constexpr DWORD kMaxName = 512;
  alignas(FILE_NAME_INFO) char buf[sizeof(FILE_NAME_INFO) + kMaxName * sizeof(WCHAR)];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf);
  if (GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof buf) == 0) return false;
  std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
  if (name.starts_with(L"\\")) name.remove_prefix(1);
  return IsCygwinPtyName(utf8(name));
}

std::optional<std::string> envVar(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  if (v == nullptr || *v == L'\0') return std::nullopt;
  return utf8(v);
}

}  // namespace

IO systemIO() {
  // Results are bytes: no line-end translation on the way out or in.
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // Colours and cursor control take effect in the console only with this; without it (an old
  // console) the sequences stay and colour is still decided as elsewhere.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) != 0)
    SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return IO{&std::cout, &std::cerr, &std::cin, isTerminal(1), isTerminal(2), isTerminal(0), 0};
}

std::vector<std::string> systemArgs(int, char**) {
  // The UTF-16 command line, not the narrow argv of the local code page.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(utf8(argv[i]));
  LocalFree(argv);
  return args;
}

std::optional<std::string> homeDir() { return envVar(L"USERPROFILE"); }

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring_view dir(buf, n);
  while (dir.size() > 3 && (dir.ends_with(L'\\') || dir.ends_with(L'/'))) dir.remove_suffix(1);
  return utf8(dir);
}

}  // namespace quillora
