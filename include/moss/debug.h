// SPDX-License-Identifier: MIT
// Diagnostic channels: per-channel class switches, log lines on standard error
// and rendering of wide strings for them.
//
// A caller tests the class bit of its channel record first (the quick test)
// and only then calls moss_dbg_log, so that a disabled line costs one byte test.
#pragma once

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>

enum __moss_debug_class {
    __MOSS_DBCL_FIXME = 0,
    __MOSS_DBCL_ERR = 1,
    __MOSS_DBCL_WARN = 2,
    __MOSS_DBCL_TRACE = 3,
    __MOSS_DBCL_INIT = 7,
};

struct __moss_debug_channel {
    unsigned char flags;
    char name[15];
};

// The four process-wide routines, bound at first use to the host's ntdll
// exports of the same names or to the local fallbacks.
unsigned char __moss_dbg_get_channel_flags(struct __moss_debug_channel *channel);
const char *__moss_dbg_strdup(const char *str);
int __moss_dbg_output(const char *str);
int __moss_dbg_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function);

// The local versions, used when the host's ntdll does not export a routine.
unsigned char fallback__moss_dbg_get_channel_flags(struct __moss_debug_channel *channel);
const char *fallback__moss_dbg_strdup(const char *str);
int fallback__moss_dbg_output(const char *str);
int fallback__moss_dbg_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function);

// Switches read by the header writer: class trace on "timestamp" adds the
// ticks since system start, on "pid" the process id.
extern struct __moss_debug_channel __moss_dbch_timestamp;
extern struct __moss_debug_channel __moss_dbch_pid;

// A channel's flags byte, read by any thread while the first query of the
// channel may store it: a relaxed atomic load, which costs what a plain load
// of a byte costs (the compiler's built-in, in both builds).
#define MOSS_DBG_FLAGS(channel) __atomic_load_n(&(channel)->flags, __ATOMIC_RELAXED)

// The quick class test: reads the channel's own flags byte, no call. A line
// is expected off, so that the compiler lays the call out of the way and a
// disabled line falls through with no jump taken.
#if defined(__GNUC__)
#define MOSS_DBG_ON(cls, channel) __builtin_expect((MOSS_DBG_FLAGS(channel) & (1u << (cls))) != 0, 0)
#else
#define MOSS_DBG_ON(cls, channel) ((MOSS_DBG_FLAGS(channel) & (1u << (cls))) != 0)
#endif

#if defined(__GNUC__)
#define MOSS_DBG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define MOSS_DBG_PRINTF(f, a)
#endif

// Writes one line: the header when one is due, then the text formatted from
// format. Returns -1 when the class is off (nothing is formatted), otherwise
// the text writer's count. The header and text of the local writers leave in
// one write.
int moss_dbg_write_line(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function,
                        const char *format, va_list args);

static inline int moss_dbg_vprintf(const char *format, va_list args)
{
    char buffer[1024];
    if (vsnprintf(buffer, sizeof(buffer), format, args) < 0) buffer[0] = 0;
    return __moss_dbg_output(buffer);
}

static inline int moss_dbg_vlog(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function,
                                const char *format, va_list args)
{
    if (*format == '\1') {
        format++;
        function = NULL;
    }
    return moss_dbg_write_line(cls, channel, function, format, args);
}

static inline int moss_dbg_log(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function,
                               const char *format, ...) MOSS_DBG_PRINTF(4, 5);
static inline int moss_dbg_log(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function,
                               const char *format, ...)
{
    va_list args;
    int ret;
    va_start(args, format);
    ret = moss_dbg_vlog(cls, channel, function, format, args);
    va_end(args);
    return ret;
}

static inline const char *moss_dbg_vsprintf(const char *format, va_list args)
{
    char buffer[200];
    if (vsnprintf(buffer, sizeof(buffer), format, args) < 0) buffer[0] = 0;
    return __moss_dbg_strdup(buffer);
}

static inline const char *moss_dbg_sprintf(const char *format, ...) MOSS_DBG_PRINTF(1, 2);
static inline const char *moss_dbg_sprintf(const char *format, ...)
{
    va_list args;
    const char *ret;
    va_start(args, format);
    ret = moss_dbg_vsprintf(format, args);
    va_end(args);
    return ret;
}

// Readability changes only from one page to the next, and every page size is
// a multiple of 4 KiB: a unit found readable vouches for its 4 KiB block.
#define MOSS_DBG_PROBE_BLOCK ((ULONG_PTR)4096)

// Exactly the units that are read are probed, and each before it is read. A
// negative count (callers pass -1) reads, to count them, every unit up to the
// terminator, which is probed first. A count is read as it is, zeros
// included, and only as far as the buffer has room: each 4 KiB block is probed
// before its first unit is read (IsBadStringPtrW of one unit checks just that
// unit, whatever its value). An unreadable unit on the way gives "(invalid)".
static inline const char *moss_dbgstr_wn(const WCHAR *str, int n)
{
    static const char hex[] = "0123456789abcdef";
    char buffer[300], *dst = buffer;
    ULONG_PTR readable_end; // every byte below it is known to be readable

    if (!str) return "(null)";
    if ((ULONG_PTR)str <= 0xffff) return moss_dbg_sprintf("#%04x", (unsigned int)(ULONG_PTR)str);
    if (n < 0) {
        if (IsBadStringPtrW(str, ~(ULONG_PTR)0)) return "(invalid)";
        for (n = 0; str[n]; n++) {}
        readable_end = (ULONG_PTR)(str + n);
    } else
        readable_end = (ULONG_PTR)str;
    *dst++ = 'L';
    *dst++ = '"';
    while (n > 0 && dst <= buffer + 290) {
        WCHAR c;
        if ((ULONG_PTR)(str + 1) > readable_end) {
            if (IsBadStringPtrW(str, 1)) return "(invalid)";
            readable_end = (((ULONG_PTR)str + sizeof(WCHAR) - 1) | (MOSS_DBG_PROBE_BLOCK - 1)) + 1;
        }
        c = *str++;
        n--;
        switch (c) {
        case '\t':
            *dst++ = '\\';
            *dst++ = 't';
            break;
        case '\n':
            *dst++ = '\\';
            *dst++ = 'n';
            break;
        case '\r':
            *dst++ = '\\';
            *dst++ = 'r';
            break;
        case '"':
            *dst++ = '\\';
            *dst++ = '"';
            break;
        case '\\':
            *dst++ = '\\';
            *dst++ = '\\';
            break;
        default:
            if (c >= ' ' && c <= 126)
                *dst++ = (char)c;
            else {
                *dst++ = '\\';
                *dst++ = hex[(c >> 12) & 0x0f];
                *dst++ = hex[(c >> 8) & 0x0f];
                *dst++ = hex[(c >> 4) & 0x0f];
                *dst++ = hex[c & 0x0f];
            }
        }
    }
    *dst++ = '"';
    if (n > 0) {
        *dst++ = '.';
        *dst++ = '.';
        *dst++ = '.';
    }
    *dst = 0;
    return __moss_dbg_strdup(buffer);
}

static inline const char *moss_dbgstr_w(const WCHAR *s) { return moss_dbgstr_wn(s, -1); }
static inline const char *debugstr_w(const WCHAR *s) { return moss_dbgstr_wn(s, -1); }
