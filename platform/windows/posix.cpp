// The POSIX calls of posix.h on the Windows API; paths arrive as UTF-8 and reach Windows as
// UTF-16.
#include <aclapi.h>
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "include/sys/ioctl.h"

namespace {

// The length -1 makes the count include the terminating null, which the last resize drops again:
// "abc" gives n = 4 and a string of 3. A failed conversion gives an empty string.
std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// Takes the code as an argument so that a caller can save it before cleanup calls such as
// CloseHandle, which may replace the value of GetLastError().
int failWith(DWORD error) {
  errno = quillora_win_errno(error);
  return -1;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

extern "C" {

// Several Windows codes share one errno value, so the exact cause is lost here. A file held open
// by another process (a sharing violation) shows up as EACCES, and a code without a case becomes
// EIO.
int quillora_win_errno(unsigned long error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

int quillora_win_mkdir(const char* path) {
  if (CreateDirectoryW(wide(path).c_str(), nullptr)) return 0;
  return failWith(GetLastError());
}

// Works in two steps: a look at the path itself, then an ordinary _stat64 for what is not a link.
// A failed open also goes on to _stat64, which then sets the result and errno. The backup flag is
// there because CreateFileW opens folders only with it.
int quillora_win_lstat(const char* path, struct _stat64* st) {
  // A link (a reparse point naming another file) is reported as itself, neither a regular file
  // nor a folder, even when what it names is missing.
  HANDLE h =
      CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    // Not every reparse point is a link. Only tags that stand for another name, such as symbolic
    // links and junctions, count; other tagged files go on to _stat64.
    bool link = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) &&
                (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                IsReparseTagNameSurrogate(info.ReparseTag);
    CloseHandle(h);
    if (link) {
      *st = {};
      return 0;
    }
  }
  int rc = _stat64(path, st);
  if (rc == 0) st->st_dev = st->st_rdev = 0;
  return rc;
}

int fsync(int fd) { return _commit(fd); }

// _commit has no form that flushes the data alone, so this does the same work as fsync().
int fdatasync(int fd) { return _commit(fd); }

// The Windows gmtime_s takes the result first and returns an error number, hence the swapped
// arguments and the test for 0.
struct tm* gmtime_r(const time_t* t, struct tm* out) {
  return gmtime_s(out, t) == 0 ? out : nullptr;
}

struct tm* localtime_r(const time_t* t, struct tm* out) {
  return localtime_s(out, t) == 0 ? out : nullptr;
}

// Mode 0644 leaves 044 under the mask and returns at once with the file untouched; 0600 leaves 0
// and goes on to replace the access list.
int fchmod(int fd, mode_t mode) {
  if ((mode & 077) != 0) return 0;
  // The C library's handle may not change permissions: a second one of the same file can.
  HANDLE h = ReOpenFile(handleOf(fd), READ_CONTROL | WRITE_DAC,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return failWith(GetLastError());
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // Saved first, since CloseHandle may overwrite the last error.
    DWORD err = GetLastError();
    CloseHandle(h);
    return failWith(err);
  }
  // The owner alone, full control; nothing inherited from the folder.
  DWORD size = 0;
  // This call is expected to fail: it only reports the size needed, as the SID varies in length
  // and lies in the same buffer behind the structure.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  int rc = -1;
  if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    // Points into buf, which must therefore outlive the building of the list.
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries the SID pointer instead of a name, hence the cast.
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user);
    PACL acl = nullptr;
    // This call and SetSecurityInfo return their error code directly, so err goes to failWith
    // without GetLastError().
    DWORD err = SetEntriesInAclW(1, &access, nullptr, &acl);
    if (err == ERROR_SUCCESS) {
      err = SetSecurityInfo(h, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, acl, nullptr);
      LocalFree(acl);
    }
    rc = err == ERROR_SUCCESS ? 0 : failWith(err);
  } else {
    rc = failWith(GetLastError());
  }
  CloseHandle(token);
  CloseHandle(h);
  return rc;
}

int ioctl(int fd, unsigned long request, ...) {
  if (request != TIOCGWINSZ) {
    errno = EINVAL;
    return -1;
  }
  va_list args;
  va_start(args, request);
  // Read only after the request is known, because the request decides the type of this argument.
  auto* ws = va_arg(args, winsize*);
  va_end(args);
  CONSOLE_SCREEN_BUFFER_INFO info;
  // Fails when the descriptor is not a console screen buffer, for example a file or a pipe.
  if (!GetConsoleScreenBufferInfo(handleOf(fd), &info)) {
    errno = ENOTTY;
    return -1;
  }
  *ws = winsize{};
  // The window's edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns.
  ws->ws_col = static_cast<unsigned short>(info.srWindow.Right - info.srWindow.Left + 1);
  ws->ws_row = static_cast<unsigned short>(info.srWindow.Bottom - info.srWindow.Top + 1);
  return 0;
}

}  // extern "C"
