// SPDX-License-Identifier: MIT
// The MOSSDEBUG parser against a model of its grammar. The diagnostic support
// reads the variable once per process, so this target compiles the support's
// source into itself and, for each input, puts its option state back to
// "unread" (releasing the table the previous input built), sets MOSSDEBUG to
// the input and queries through the real flag query, which reads and parses
// the variable exactly as the first query of a process does. Every channel
// that the model names must have the model's flags; one that it does not name
// must have the default flags, and the query must resolve its record.
#include "fuzz_support.h"

#include "../../dlls/mosscrt0/debug.cpp"

#include <map>

namespace {

struct grammar {
    unsigned char defaults = 3;
    std::map<std::string, unsigned char> channels;
};

grammar model(const std::string &value)
{
    static const char *const classes[] = {"fixme", "err", "warn", "trace"};
    grammar g;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned set = 0xff, clear = 0;
        std::string name = item;
        size_t sign = item.find_first_of("+-");
        bool ignored = false;
        if (sign != std::string::npos && sign != 0) {
            std::string cls = item.substr(0, sign);
            int c = -1;
            for (int k = 0; k < 4; k++)
                if (cls == classes[k]) c = k;
            if (c < 0)
                ignored = true;
            else if (item[sign] == '+')
                set = 1u << c;
            else
                set = 0, clear = 1u << c;
            name = item.substr(sign + 1);
        } else if (!item.empty() && (item[0] == '-' || item[0] == '+')) {
            if (item[0] == '-') set = 0, clear = 0xff;
            name = item.substr(1);
        }
        if (!ignored && !name.empty()) {
            if (name == "all")
                g.defaults = (unsigned char)((g.defaults & ~clear) | set);
            else if (name.size() <= 14) {
                auto it = g.channels.find(name);
                unsigned char old = it == g.channels.end() ? g.defaults : it->second;
                g.channels[name] = (unsigned char)((old & ~clear) | set);
            }
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return g;
}

// The flags the real query gives a fresh record of `name`, and what it leaves
// in the record.
unsigned char query(const std::string &name, unsigned char *record_after)
{
    struct __moss_debug_channel channel;
    memset(&channel, 0, sizeof(channel));
    channel.flags = 0xff;
    memcpy(channel.name, name.data(), name.size());
    unsigned char flags = fallback__moss_dbg_get_channel_flags(&channel);
    *record_after = channel.flags;
    return flags;
}

void reset_options()
{
    if (debug_options) HeapFree(GetProcessHeap(), 0, (void *)debug_options);
    debug_options = NULL;
    options_size = 0;
    nb_debug_options = -1;
    default_flags = 3;
    options_state = OPTIONS_UNREAD;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A variable's value ends at its first zero byte.
    std::string value(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    grammar g = model(value);

    reset_options();
    setenv("MOSSDEBUG", value.c_str(), 1);
    unsigned char after = 0;
    unsigned char got = query("start", &after);
    const std::string shown = fuzz::show_bytes(value);

    if (nb_debug_options != (int)g.channels.size())
        fuzz::fail("%s: %d entries, the model has %zu", shown.c_str(), (int)nb_debug_options, g.channels.size());
    for (int k = 1; k < nb_debug_options; k++)
        if (strcmp(debug_options[k - 1].name, debug_options[k].name) >= 0)
            fuzz::fail("%s: the table is not sorted at entry %d", shown.c_str(), k);
    if (default_flags != g.defaults)
        fuzz::fail("%s: default flags 0x%x, the model has 0x%x", shown.c_str(), default_flags, g.defaults);

    auto expect = [&](const std::string &name, unsigned char flags, unsigned char record) {
        unsigned char rec = 0;
        unsigned char f = name == "start" ? (rec = after, got) : query(name, &rec);
        if (f != flags || rec != record)
            fuzz::fail("%s: channel %s has flags 0x%x and record 0x%x; the model has 0x%x and 0x%x", shown.c_str(),
                       fuzz::show_bytes(name).c_str(), f, rec, flags, record);
    };
    // A named channel keeps its unresolved record; an unnamed one is resolved
    // to the defaults (which may themselves keep the unresolved bit).
    for (auto &[name, flags] : g.channels) expect(name, flags, 0xff);
    for (const char *name : {"start", "timestamp", "pid", "all", "x"})
        if (!g.channels.count(name)) expect(name, g.defaults, g.defaults);
    return 0;
}
