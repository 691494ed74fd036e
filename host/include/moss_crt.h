// The runtime library's wide-string and start-up functions as the host layer
// provides them. They work on 16-bit WCHAR units and are C++ functions, so they
// can never be mistaken for the C library's 32-bit wide functions.
#pragma once
#include <stdarg.h>
#include <stddef.h>

size_t wcslen(const WCHAR *s);
WCHAR *wcschr(const WCHAR *s, WCHAR c);
WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept);
WCHAR *_wcsdup(const WCHAR *s);
char *_strdup(const char *s);

// Wide formatted output, with %s and %c taking wide arguments and %hs / %S
// narrow ones (the runtime's legacy wide-specifier mode).
int _snwprintf(WCHAR *dst, size_t count, const WCHAR *format, ...);
int _vsnwprintf(WCHAR *dst, size_t count, const WCHAR *format, va_list args);

extern "C" {
int *__p___argc(void);
WCHAR ***__p___wargv(void);
}
