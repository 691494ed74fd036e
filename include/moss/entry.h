// SPDX-License-Identifier: MIT
// The program's own entry, as the process entry (dlls/msvcrt/crt_wmain.cpp)
// calls it: the wide argument count and vector. The program defines it, and
// its exit code is the process's.
#pragma once

#include <windows.h>

extern "C" int wmain(int argc, WCHAR *argv[]);
