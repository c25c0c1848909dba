// The POSIX file calls the program uses that MinGW-w64's C library lacks or gives another
// meaning, with their POSIX meaning on Windows. Included ahead of every source file of the
// Windows build (cmake/windows.cmake) and nowhere else. Paths are UTF-8.
#pragma once

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// Files are bytes: no line-end translation, whatever the C library's default mode.
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#define O_RDONLY (_O_RDONLY | _O_BINARY)
#define O_WRONLY (_O_WRONLY | _O_BINARY)
#define O_RDWR (_O_RDWR | _O_BINARY)
// Not inherited by child processes.
#define O_CLOEXEC _O_NOINHERIT

// A link is reported as itself, with neither the type of a file nor that of a folder. The device
// number is 0, as fstat() gives for a file (stat() gives the drive's), so that the two can be
// compared. The storage code (src/fs) asks the Windows API itself.
#define lstat quillora_win_lstat

// Closing the console window.
#ifndef SIGHUP
#define SIGHUP 1
#endif

// mkdir() takes the POSIX mode (ignored: the folder inherits its parent's permissions).
#define mkdir(path, mode) quillora_win_mkdir(path)

#ifdef __cplusplus
extern "C" {
#endif

int quillora_win_mkdir(const char* path);
int quillora_win_lstat(const char* path, struct _stat64* st);
// The errno value for a Windows error code (GetLastError()).
int quillora_win_errno(unsigned long error);
int fsync(int fd);
int fdatasync(int fd);
struct tm* gmtime_r(const time_t* t, struct tm* out);
struct tm* localtime_r(const time_t* t, struct tm* out);
// A mode without permissions for group and others makes the file readable and writable by its
// owner only (a protected access control list); other modes leave the inherited permissions.
int fchmod(int fd, mode_t mode);

#ifdef __cplusplus
}
#endif
