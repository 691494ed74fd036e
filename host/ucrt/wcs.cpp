// SPDX-License-Identifier: MIT
// The runtime library's wide-string functions on 16-bit units, and its wide
// formatted output in the legacy wide mode (the engine of format.h).
#include <windows.h>

#include "../internal/format.h"

#include <cstdlib>
#include <cstring>

size_t wcslen(const WCHAR *s)
{
    const WCHAR *p = s;
    while (*p) p++;
    return (size_t)(p - s);
}

WCHAR *wcschr(const WCHAR *s, WCHAR c)
{
    for (;; s++) {
        if (*s == c) return const_cast<WCHAR *>(s);
        if (!*s) return nullptr;
    }
}

WCHAR *wcsrchr(const WCHAR *s, WCHAR c)
{
    const WCHAR *last = nullptr;
    for (;; s++) {
        if (*s == c) last = s;
        if (!*s) return const_cast<WCHAR *>(last);
    }
}

WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept)
{
    for (; *s; s++)
        for (const WCHAR *a = accept; *a; a++)
            if (*s == *a) return const_cast<WCHAR *>(s);
    return nullptr;
}

WCHAR *_wcsdup(const WCHAR *s)
{
    size_t n = wcslen(s) + 1;
    WCHAR *r = static_cast<WCHAR *>(malloc(n * sizeof(WCHAR)));
    if (r) memcpy(r, s, n * sizeof(WCHAR));
    return r;
}

char *_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *r = static_cast<char *>(malloc(n));
    if (r) memcpy(r, s, n);
    return r;
}

// The runtime's legacy _vsnwprintf: the legacy wide mode, and no terminator
// when the text fills the buffer (format.h).
int _vsnwprintf(WCHAR *dst, size_t count, const WCHAR *format, va_list args)
{
    moss::format::host_args source(args);
    return moss::format::print_to_buffer(moss::format::legacy_null_termination | moss::format::legacy_wide_mode, dst,
                                         count, format, source);
}

int _snwprintf(WCHAR *dst, size_t count, const WCHAR *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = _vsnwprintf(dst, count, format, args);
    va_end(args);
    return r;
}
