// flock() of the Windows build: declared in posix.h, which every source file includes first.
#pragma once
#include "../../posix.h"
