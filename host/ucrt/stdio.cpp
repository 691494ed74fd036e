// SPDX-License-Identifier: MIT
// The runtime library's formatted output into a buffer as the Windows image
// calls it: its option bits and a Windows x64 argument list (format.h), and
// its standard streams.
#include <windows.h>

#include "../internal/format.h"

#include <cstdio>

extern "C" {

int __stdio_common_vswprintf(unsigned long long options, WCHAR *buffer, size_t count, const WCHAR *format, void *,
                             const void *args)
{
    moss::format::windows_args source(args);
    return moss::format::print_to_buffer(options, buffer, count, format, source);
}

int __stdio_common_vsprintf(unsigned long long options, char *buffer, size_t count, const char *format, void *,
                            const void *args)
{
    moss::format::windows_args source(args);
    return moss::format::print_to_buffer(options, buffer, count, format, source);
}

FILE *__acrt_iob_func(unsigned index)
{
    switch (index) {
    case 0: return stdin;
    case 1: return stdout;
    case 2: return stderr;
    default: return nullptr;
    }
}

} // extern "C"
