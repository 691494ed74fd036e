// Diagnostic support linked into the program: the option table built once from
// MOSSDEBUG, the four routines bound at first use to the host's ntdll exports or
// to the local versions below, the header and text writers, and the ring that
// keeps rendered strings alive for the log call that prints them.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "moss/debug.h"

struct __moss_debug_channel __moss_dbch_timestamp = {0xff, "timestamp"};
struct __moss_debug_channel __moss_dbch_pid = {0xff, "pid"};

static const char *const debug_classes[] = {"fixme", "err", "warn", "trace"};

#define CLASS_BIT(cls) ((unsigned char)(1u << (cls)))

// ---- the option table ---------------------------------------------------------

// The options are parsed once, by the first thread that queries; any other
// thread that queries meanwhile waits until the table is complete. After that
// a query costs one plain load of options_state. The table is published by the
// interlocked store of OPTIONS_READY, a full barrier; its variables are
// volatile so that the compiler moves no read of them ahead of the load that
// found the state ready, and x86-64 keeps loads in their order.
enum { OPTIONS_UNREAD, OPTIONS_READING, OPTIONS_READY };
static volatile LONG options_state = OPTIONS_UNREAD;

static volatile int nb_debug_options = -1;
static volatile unsigned char default_flags = 3;
static struct __moss_debug_channel *volatile debug_options;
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
        InterlockedExchange(&options_state, OPTIONS_READY);
        return;
    }
    while (InterlockedCompareExchange(&options_state, OPTIONS_READY, OPTIONS_READY) != OPTIONS_READY) {}
}

unsigned char fallback__moss_dbg_get_channel_flags(struct __moss_debug_channel *channel)
{
    const struct __moss_debug_channel *entry;
    unsigned char flags;

    if (options_state != OPTIONS_READY) read_options_once();

    if ((entry = find_option(channel->name, NULL))) return entry->flags;

    // Not named: the byte is resolved here, unless the defaults themselves
    // keep the unresolved bit.
    flags = default_flags;
    if (channel->flags & CLASS_BIT(__MOSS_DBCL_INIT)) channel->flags = flags;
    return flags;
}

// ---- the writers ----------------------------------------------------------------

// Thread whose last text left its line open; 0 when the last text ended one.
static volatile LONG partial_line_tid;

// Appends formatted text at *at, cut to the room before end, always terminated.
static void append(char **at, char *end, const char *format, ...) MOSS_DBG_PRINTF(3, 4);
static void append(char **at, char *end, const char *format, ...)
{
    va_list args;
    int len;

    if (end - *at < 1) return;
    va_start(args, format);
    len = vsnprintf(*at, (size_t)(end - *at), format, args);
    va_end(args);
    if (len < 0) {
        **at = 0;
        return;
    }
    *at += len < end - *at ? len : end - *at - 1;
}

static BOOL trace_on(struct __moss_debug_channel *channel)
{
    return MOSS_DBG_ON(__MOSS_DBCL_TRACE, channel) &&
           (__moss_dbg_get_channel_flags(channel) & CLASS_BIT(__MOSS_DBCL_TRACE));
}

int fallback__moss_dbg_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel,
                              const char *function)
{
    char buffer[200], *at = buffer, *end = buffer + sizeof(buffer);
    unsigned char flags = __moss_dbg_get_channel_flags(channel);

    // The flags byte has a bit for classes 0 to 7 only.
    if ((unsigned)cls > (unsigned)__MOSS_DBCL_INIT || !(flags & CLASS_BIT(cls))) return -1;

    // This thread's previous text left the line open: the new text continues it.
    if ((DWORD)partial_line_tid == GetCurrentThreadId()) return 0;

    buffer[0] = 0;
    if (trace_on(&__moss_dbch_timestamp)) {
        DWORD ticks = GetTickCount();
        append(&at, end, "%3u.%03u:", (unsigned)(ticks / 1000), (unsigned)(ticks % 1000));
    }
    if (trace_on(&__moss_dbch_pid)) append(&at, end, "%04x:", (unsigned)GetCurrentProcessId());
    append(&at, end, "%04x:", (unsigned)GetCurrentThreadId());
    if ((unsigned)cls <= (unsigned)__MOSS_DBCL_TRACE && function)
        append(&at, end, "%s:%s:%s ", debug_classes[cls], channel->name, function);

    return (int)fwrite(buffer, 1, strlen(buffer), stderr);
}

int fallback__moss_dbg_output(const char *str)
{
    size_t len = strlen(str);

    if (!len) return 0;
    InterlockedExchange(&partial_line_tid, str[len - 1] == '\n' ? 0 : (LONG)GetCurrentThreadId());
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

static void *load_func(void *volatile *func, const char *name, void *def)
{
    if (!*func) {
        DWORD error = GetLastError();
        HMODULE ntdll = GetModuleHandleW(TEXT("ntdll.dll"));
        void *proc = ntdll ? (void *)GetProcAddress(ntdll, name) : NULL;

        InterlockedExchangePointer(func, proc ? proc : def);
        SetLastError(error);
    }
    return *func;
}

unsigned char __moss_dbg_get_channel_flags(struct __moss_debug_channel *channel)
{
    get_channel_flags_func func = (get_channel_flags_func)load_func(
        &p__moss_dbg_get_channel_flags, "__moss_dbg_get_channel_flags", (void *)fallback__moss_dbg_get_channel_flags);
    return func(channel);
}

const char *__moss_dbg_strdup(const char *str)
{
    strdup_func func = (strdup_func)load_func(&p__moss_dbg_strdup, "__moss_dbg_strdup", (void *)fallback__moss_dbg_strdup);
    return func(str);
}

int __moss_dbg_output(const char *str)
{
    output_func func = (output_func)load_func(&p__moss_dbg_output, "__moss_dbg_output", (void *)fallback__moss_dbg_output);
    return func(str);
}

int __moss_dbg_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *function)
{
    header_func func = (header_func)load_func(&p__moss_dbg_header, "__moss_dbg_header", (void *)fallback__moss_dbg_header);
    return func(cls, channel, function);
}
