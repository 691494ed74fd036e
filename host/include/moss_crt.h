// SPDX-License-Identifier: MIT
// The runtime library's wide-string, formatted-output and start-up functions
// as the host layer provides them. They work on 16-bit WCHAR units and are C++
// functions, so they can never be mistaken for the C library's 32-bit wide ones.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

size_t wcslen(const WCHAR *s);
WCHAR *wcschr(const WCHAR *s, WCHAR c);
WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept);
WCHAR *_wcsdup(const WCHAR *s);
char *_strdup(const char *s);

// Wide formatted output, with %s and %c taking wide arguments and %hs / %S
// narrow ones (the runtime's legacy wide mode). Like the runtime's
// _vsnwprintf, no terminator when the text fills the buffer, -1 when it is cut.
int _snwprintf(WCHAR *dst, size_t count, const WCHAR *format, ...);
int _vsnwprintf(WCHAR *dst, size_t count, const WCHAR *format, va_list args);

extern "C" {
int *__p___argc(void);
WCHAR ***__p___wargv(void);

// The runtime's formatted output into a buffer, by its option bits (0x1 legacy
// termination, 0x2 the C library's snprintf contract, 0x4 the legacy wide
// mode, 0x10 three-digit exponents). `locale` is not used; `args` is a
// Windows x64 argument list, one 8-byte slot for every argument.
int __stdio_common_vswprintf(unsigned long long options, WCHAR *buffer, size_t count, const WCHAR *format, void *locale,
                             const void *args);
int __stdio_common_vsprintf(unsigned long long options, char *buffer, size_t count, const char *format, void *locale,
                            const void *args);
// The standard streams: 0 stdin, 1 stdout, 2 stderr; any other index null.
FILE *__acrt_iob_func(unsigned index);
}
