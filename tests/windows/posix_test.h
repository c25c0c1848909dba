// What the unit tests take from POSIX beyond the program's own needs (platform/windows/posix.h),
// on the Windows API; included ahead of every unit test file of the Windows build.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <random>

#include "../../platform/windows/posix.h"

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

// Not the administrator: permission checks apply.
inline unsigned geteuid() { return 1000; }

inline char* mkdtemp(char* tmpl) {
  std::size_t len = strlen(tmpl);
  if (len < 6) return nullptr;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = len - 6; i < len; ++i) tmpl[i] = kChars[rd() % (sizeof kChars - 1)];
    if (mkdir(tmpl, 0700) == 0) return tmpl;
  }
  return nullptr;
}
