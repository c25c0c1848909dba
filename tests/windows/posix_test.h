// What the unit tests take from POSIX beyond the program's own needs (platform/windows/posix.h),
// on the Windows API; included ahead of every unit test file of the Windows build.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "../../platform/windows/posix.h"

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

// Not the administrator: permission checks apply.
inline unsigned geteuid() { return 1000; }
