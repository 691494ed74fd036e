// SPDX-License-Identifier: MIT
// Diagnostic support linked into the program: the option table built once from
// MOSSDEBUG, the four routines bound at first use to the host's ntdll exports or
// to the local versions below, the header and text writers, the writer of a
// whole line, and the ring that keeps rendered strings alive for the log call
// that prints them.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "moss/debug.h"

struct __moss_debug_channel __moss_dbch_timestamp = {0xff, "timestamp"};
struct __moss_debug_channel __moss_dbch_pid = {0xff, "pid"};

// The class names, each padded with zeros to eight bytes so that the header
// writer can copy one whole, and their lengths.
static const char debug_classes[][8] = {"fixme", "err", "warn", "trace"};
static const unsigned char class_lengths[] = {5, 3, 4, 5};

#define CLASS_BIT(cls) ((unsigned char)(1u << (cls)))

// ---- the option table ---------------------------------------------------------

// The options are parsed once, by the first thread that queries; any other
// thread that queries meanwhile waits until the table is complete. The parser
// publishes the table with a release store of OPTIONS_READY, and a query that
// finds the state ready by an acquire load sees everything the parse wrote:
// the table and its count, and the default flags. After that a query costs
// that one acquire load (a plain load on x86-64, a load-acquire on AArch64).
// The compiler's atomic built-ins serve both builds alike.
enum { OPTIONS_UNREAD, OPTIONS_READING, OPTIONS_READY };
static LONG options_state = OPTIONS_UNREAD;

#define OPTIONS_STATE() __atomic_load_n(&options_state, __ATOMIC_ACQUIRE)

static int nb_debug_options = -1;
static unsigned char default_flags = 3;
static struct __moss_debug_channel *debug_options;
static int options_size;

static void *heap_realloc(void *mem, size_t len)
{
    if (!mem) return HeapAlloc(GetProcessHeap(), 0, len);
    return HeapReAlloc(GetProcessHeap(), 0, mem, len);
}

// Binary search of the table by strcmp. Returns the entry, or NULL with *place
// set to where an entry of that name belongs.
static struct __moss_debug_channel *find_option(const char *name, int *place)
{
    struct __moss_debug_channel *table = debug_options;
    int lo = 0, hi = nb_debug_options - 1;

    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int r = strcmp(name, table[mid].name);
        if (!r) return &table[mid];
        if (r < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    if (place) *place = lo;
    return NULL;
}

static void add_option(const char *name, unsigned char set, unsigned char clear)
{
    struct __moss_debug_channel *entry;
    int place = 0, count = nb_debug_options;

    if (strlen(name) >= sizeof(entry->name)) return;

    if ((entry = find_option(name, &place))) {
        entry->flags = (unsigned char)((entry->flags & ~clear) | set);
        return;
    }
    if (count >= options_size) {
        int size = options_size * 2 > 16 ? options_size * 2 : 16;
        void *table;

        // A table that cannot grow keeps what it has; only this item is lost.
        if (options_size > 0x3fffffff) return;
        table = heap_realloc(debug_options, (size_t)size * sizeof(struct __moss_debug_channel));
        if (!table) return;
        debug_options = (struct __moss_debug_channel *)table;
        options_size = size;
    }
    entry = &debug_options[place];
    memmove(entry + 1, entry, (size_t)(count - place) * sizeof(*entry));
    strcpy(entry->name, name);
    entry->flags = (unsigned char)((default_flags & ~clear) | set);
    nb_debug_options = count + 1;
}

// Items separated by ',': [class]+name, [class]-name, or name; "all" names the
// flags of every channel that no item names.
static void parse_options(const char *str)
{
    char *options, *item, *next;

    if (!(options = _strdup(str))) return;

    for (item = options; item; item = next) {
        char *sign, *name = item;
        unsigned char set = 0xff, clear = 0;

        if ((next = strchr(item, ','))) *next++ = 0;

        sign = strpbrk(item, "+-");
        if (sign && sign != item) {
            size_t len = (size_t)(sign - item);
            int cls;

            for (cls = 0; cls <= __MOSS_DBCL_TRACE; cls++)
                if (strlen(debug_classes[cls]) == len && !memcmp(item, debug_classes[cls], len)) break;
            if (cls > __MOSS_DBCL_TRACE) continue;
            if (*sign == '+') {
                set = CLASS_BIT(cls);
                clear = 0;
            } else {
                set = 0;
                clear = CLASS_BIT(cls);
            }
            name = sign;
        } else if (*item == '-') {
            set = 0;
            clear = 0xff;
        }
        if (*name == '+' || *name == '-') name++;
        if (!*name) continue;

        if (!strcmp(name, "all"))
            default_flags = (unsigned char)((default_flags & ~clear) | set);
        else
            add_option(name, set, clear);
    }
    free(options);
}

static void init_options(void)
{
    const char *value = getenv("MOSSDEBUG");

    nb_debug_options = 0;
    if (value) parse_options(value);
}

static void read_options_once(void)
{
    if (InterlockedCompareExchange(&options_state, OPTIONS_READING, OPTIONS_UNREAD) == OPTIONS_UNREAD) {
        init_options();
        __atomic_store_n(&options_state, OPTIONS_READY, __ATOMIC_RELEASE);
        return;
    }
    while (OPTIONS_STATE() != OPTIONS_READY) {}
}

unsigned char fallback__moss_dbg_get_channel_flags(struct __moss_debug_channel *channel)
{
    const struct __moss_debug_channel *entry;
    unsigned char flags;

    if (OPTIONS_STATE() != OPTIONS_READY) read_options_once();

    if ((entry = find_option(channel->name, NULL))) return entry->flags;

    // Not named: the byte is resolved here, unless the defaults themselves
    // keep the unresolved bit. Other threads read the byte at any time (the
    // quick class test): it is a relaxed atomic, and racing stores store the
    // same value.
    flags = default_flags;
    if (MOSS_DBG_FLAGS(channel) & CLASS_BIT(__MOSS_DBCL_INIT))
        __atomic_store_n(&channel->flags, flags, __ATOMIC_RELAXED);
    return flags;
}

// ---- the writers ----------------------------------------------------------------

enum { HEADER_SIZE = 200, TEXT_SIZE = 1024 };

// Thread whose last text left its line open; 0 when the last text ended one.
static volatile LONG partial_line_tid;

// The header is put together by hand: it is on the path of every line, and the
// formatter takes six times as long for it. Every piece but the function name
// has a bounded length, 52 bytes at most in all (ticks 12, two ids of 9, class
// 6, channel 16), so only the function name needs to be cut to the room left.

// An id as "%04x:": lowercase hexadecimal, at least four digits.
static char *put_id(char *at, DWORD id)
{
    static const char hex[] = "0123456789abcdef";
    int shift = 12;

    if (id <= 0xffff) {
        at[0] = hex[id >> 12];
        at[1] = hex[(id >> 8) & 15];
        at[2] = hex[(id >> 4) & 15];
        at[3] = hex[id & 15];
        at[4] = ':';
        return at + 5;
    }
    while (shift < 28 && id >> (shift + 4)) shift += 4;
    for (; shift >= 0; shift -= 4) *at++ = hex[(id >> shift) & 15];
    *at++ = ':';
    return at;
}

// Milliseconds as "%3u.%03u:", the seconds right-aligned in three places.
static char *put_ticks(char *at, DWORD ticks)
{
    char text[16], *digit = text + sizeof(text);
    unsigned seconds = ticks / 1000, millis = ticks % 1000;
    int count;

    *--digit = ':';
    for (count = 0; count < 3; count++, millis /= 10) *--digit = (char)('0' + millis % 10);
    *--digit = '.';
    count = 0;
    do {
        *--digit = (char)('0' + seconds % 10);
        seconds /= 10;
        count++;
    } while (seconds);
    for (; count < 3; count++) *--digit = ' ';
    memcpy(at, digit, (size_t)(text + sizeof(text) - digit));
    return at + (text + sizeof(text) - digit);
}

// A name of at most size bytes, ended by its terminator or by the size. All
// size bytes are copied; those past the name are overwritten afterwards.
static char *put_name(char *at, const char *name, size_t size)
{
    size_t len = 0;

    while (len < size && name[len]) len++;
    memcpy(at, name, size);
    return at + len;
}

static BOOL trace_on(struct __moss_debug_channel *channel)
{
    return MOSS_DBG_ON(__MOSS_DBCL_TRACE, channel) &&
           (__moss_dbg_get_channel_flags(channel) & CLASS_BIT(__MOSS_DBCL_TRACE));
}

// Puts the header of a line into buffer (HEADER_SIZE bytes, terminated) and
// returns its length: -1 when the class is off, 0 when no header is due.
static int format_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function,
                         char *buffer)
{
    char *at = buffer, *end = buffer + HEADER_SIZE - 1;
    unsigned char flags = __moss_dbg_get_channel_flags(channel);
    DWORD tid;

    // The flags byte has a bit for classes 0 to 7 only.
    if ((unsigned)cls > (unsigned)__MOSS_DBCL_INIT || !(flags & CLASS_BIT(cls))) return -1;

    // This thread's previous text left the line open: the new text continues it.
    tid = GetCurrentThreadId();
    if ((DWORD)__atomic_load_n(&partial_line_tid, __ATOMIC_RELAXED) == tid) return 0;

    if (trace_on(&__moss_dbch_timestamp)) at = put_ticks(at, GetTickCount());
    if (trace_on(&__moss_dbch_pid)) at = put_id(at, GetCurrentProcessId());
    at = put_id(at, tid);
    if ((unsigned)cls <= (unsigned)__MOSS_DBCL_TRACE && function) {
        size_t len = strlen(function);

        memcpy(at, debug_classes[cls], sizeof(debug_classes[cls]));
        at += class_lengths[cls];
        *at++ = ':';
        at = put_name(at, channel->name, sizeof(channel->name));
        *at++ = ':';
        if (len > (size_t)(end - at)) len = (size_t)(end - at);
        memcpy(at, function, len);
        at += len;
        if (at < end) *at++ = ' ';
    }
    *at = 0;
    return (int)(at - buffer);
}

// Appends len bytes of str at *at, cut to the room before end.
static void put_text(char **at, char *end, const char *str, size_t len)
{
    if (len > (size_t)(end - *at)) len = (size_t)(end - *at);
    memcpy(*at, str, len);
    *at += len;
}

// Formats the text of a line into text (TEXT_SIZE bytes, terminated) and
// returns its length. A format of plain text, "%s" conversions without flags,
// width or precision, and "%%", which most lines have, is put together here,
// byte for byte as vsnprintf puts it and without its set-up; at any other
// conversion the whole format goes to vsnprintf instead.
static size_t format_text(char *text, const char *format, va_list args)
{
    char *at = text, *end = text + TEXT_SIZE - 1;
    const char *f = format, *percent, *str;
    va_list copy;

    va_copy(copy, args);
    while ((percent = strchr(f, '%'))) {
        put_text(&at, end, f, (size_t)(percent - f));
        f = percent + 2;
        if (percent[1] == '%')
            put_text(&at, end, "%", 1);
        else if (percent[1] == 's') {
            if (!(str = va_arg(copy, const char *))) str = "(null)";
            put_text(&at, end, str, strlen(str));
        } else {
            if (vsnprintf(text, TEXT_SIZE, format, args) < 0) *text = 0;
            va_end(copy);
            return strlen(text);
        }
    }
    put_text(&at, end, f, strlen(f));
    va_end(copy);
    *at = 0;
    return (size_t)(at - text);
}

// Records whether a non-empty text leaves its thread's line open.
static void mark_line(const char *str, size_t len)
{
    InterlockedExchange(&partial_line_tid, str[len - 1] == '\n' ? 0 : (LONG)GetCurrentThreadId());
}

int fallback__moss_dbg_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function)
{
    char buffer[HEADER_SIZE];
    int len = format_header(cls, channel, function, buffer);

    if (len <= 0) return len;
    return (int)fwrite(buffer, 1, (size_t)len, stderr);
}

int fallback__moss_dbg_output(const char *str)
{
    size_t len = strlen(str);

    if (!len) return 0;
    mark_line(str, len);
    return (int)fwrite(str, 1, len, stderr);
}

// ---- the ring of rendered strings -----------------------------------------------

static char *volatile list[32];
static volatile LONG pos;

const char *fallback__moss_dbg_strdup(const char *str)
{
    char *copy = _strdup(str);
    LONG slot = InterlockedIncrement(&pos) & 31;
    char *old = (char *)InterlockedExchangePointer((PVOID volatile *)&list[slot], copy);

    free(old);
    return copy;
}

// ---- the binder and the four routines ---------------------------------------------

typedef unsigned char (*get_channel_flags_func)(struct __moss_debug_channel *);
typedef const char *(*strdup_func)(const char *);
typedef int (*output_func)(const char *);
typedef int (*header_func)(enum __moss_debug_class, struct __moss_debug_channel *, const char *);

static void *volatile p__moss_dbg_get_channel_flags;
static void *volatile p__moss_dbg_strdup;
static void *volatile p__moss_dbg_output;
static void *volatile p__moss_dbg_header;

// A routine bound by one thread is read by others: an acquire load pairs with
// the interlocked exchange that stored it.
static void *load_func(void *volatile *func, const char *name, void *def)
{
    if (!__atomic_load_n(func, __ATOMIC_ACQUIRE)) {
        DWORD error = GetLastError();
        HMODULE ntdll = GetModuleHandleW(TEXT("ntdll.dll"));
        void *proc = ntdll ? (void *)GetProcAddress(ntdll, name) : NULL;

        InterlockedExchangePointer(func, proc ? proc : def);
        SetLastError(error);
    }
    return __atomic_load_n(func, __ATOMIC_ACQUIRE);
}

unsigned char __moss_dbg_get_channel_flags(struct __moss_debug_channel *channel)
{
    get_channel_flags_func func = (get_channel_flags_func)load_func(
        &p__moss_dbg_get_channel_flags, "__moss_dbg_get_channel_flags", (void *)fallback__moss_dbg_get_channel_flags);
    return func(channel);
}

const char *__moss_dbg_strdup(const char *str)
{
    strdup_func func = (strdup_func)load_func(&p__moss_dbg_strdup, "__moss_dbg_strdup",
                                              (void *)fallback__moss_dbg_strdup);
    return func(str);
}

int __moss_dbg_output(const char *str)
{
    output_func func = (output_func)load_func(&p__moss_dbg_output, "__moss_dbg_output",
                                              (void *)fallback__moss_dbg_output);
    return func(str);
}

int __moss_dbg_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function)
{
    header_func func = (header_func)load_func(&p__moss_dbg_header, "__moss_dbg_header",
                                              (void *)fallback__moss_dbg_header);
    return func(cls, channel, function);
}

// ---- a whole line -------------------------------------------------------------------

// When both writers are the local ones, the header and the text go into one
// buffer and out with one write, so that another thread's line cannot come
// between them. When either is a host routine, the header writer is called and
// the text handed to the text writer, each of them bound as it is.
int moss_dbg_write_line(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function,
                        const char *format, va_list args)
{
    char line[HEADER_SIZE - 1 + TEXT_SIZE], *text;
    header_func header;
    int head;
    size_t len, written;

    // With the local header writer, the text writer is bound here, before its
    // first call, since its binding decides where the header goes.
    header = (header_func)load_func(&p__moss_dbg_header, "__moss_dbg_header", (void *)fallback__moss_dbg_header);
    if (header != fallback__moss_dbg_header ||
        load_func(&p__moss_dbg_output, "__moss_dbg_output", (void *)fallback__moss_dbg_output) !=
            (void *)fallback__moss_dbg_output) {
        if (header(cls, channel, function) == -1) return -1;
        return moss_dbg_vprintf(format, args);
    }

    if ((head = format_header(cls, channel, function, line)) == -1) return -1;
    text = line + head;
    if ((len = format_text(text, format, args))) mark_line(text, len);
    if (!head && !len) return 0;
    written = fwrite(line, 1, (size_t)head + len, stderr);
    return written > (size_t)head ? (int)(written - (size_t)head) : 0;
}
