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
#ifdef __cplusplus
// Before the macros below: <cstdio> undefines a macro named rename.
#include <cstdio>
#endif

// Files are bytes: no line-end translation, whatever the C library's default mode.
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#define O_RDONLY (_O_RDONLY | _O_BINARY)
#define O_WRONLY (_O_WRONLY | _O_BINARY)
#define O_RDWR (_O_RDWR | _O_BINARY)
// Not inherited by child processes.
#define O_CLOEXEC _O_NOINHERIT
// Windows does not follow links when it opens a file the program created itself.
#define O_NOFOLLOW 0

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

// Links are not followed: a link is treated as what it names. The device number is 0, as
// fstat() gives for a file (stat() gives the drive's), so that the two can be compared.
#define lstat quillora_win_lstat
#define S_ISLNK(m) 0

// Closing the console window.
#ifndef SIGHUP
#define SIGHUP 1
#endif

#define AT_FDCWD (-100)
#define RENAME_NOREPLACE 1

// rename() replaces an existing file, as on POSIX (MSVCRT's refuses).
#define rename quillora_win_rename
// mkdir() takes the POSIX mode (ignored: the folder inherits its parent's permissions).
#define mkdir(path, mode) quillora_win_mkdir(path)

#ifdef __cplusplus
extern "C" {
#endif

int quillora_win_rename(const char* from, const char* to);
int quillora_win_mkdir(const char* path);
int quillora_win_lstat(const char* path, struct _stat64* st);
// Renames `from` to `to` only when `to` does not exist yet (EEXIST otherwise).
int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags);
int link(const char* from, const char* to);
// A whole-file lock (LockFileEx), held until unlocked or the descriptor is closed.
int flock(int fd, int op);
// Creates and opens a new file from a template ending in XXXXXX plus `suffixlen` characters.
int mkstemps(char* tmpl, int suffixlen);
int fsync(int fd);
int fdatasync(int fd);
struct tm* gmtime_r(const time_t* t, struct tm* out);
// A mode without permissions for group and others makes the file readable and writable by its
// owner only (a protected access control list); other modes leave the inherited permissions.
int fchmod(int fd, mode_t mode);
// Links are not read (EINVAL, as for a file that is no link).
ssize_t readlink(const char* path, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
