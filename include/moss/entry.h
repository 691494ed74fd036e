// SPDX-License-Identifier: MIT
// The program's own entry, as the process entry (dlls/msvcrt/crt_wmain.cpp)
// calls it: the wide argument count and vector. The program defines it, and
// its exit code is the process's.
//
// The process entry also passes the environment, as a third argument, as
// Windows' entry does; a program that does not use it declares two
// parameters, as this one does, and the calling convention lets it (the
// process entry's comment says how the call stays outside the language's
// rules on types).
#pragma once

#include <windows.h>

extern "C" int wmain(int argc, WCHAR *argv[]);
