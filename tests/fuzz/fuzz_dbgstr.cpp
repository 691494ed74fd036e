// SPDX-License-Identifier: MIT
// moss_dbgstr_wn on random units and lengths, against a model of the
// rendering. Readable strings sit in heap blocks of exactly their size, so
// that the sanitizer sees any read outside them; strings that run into
// memory the process may not read sit at the end of a page followed by an
// inaccessible one, and must render as "(invalid)" without a fault.
#include "fuzz_support.h"
#include "start.h"

#include <sys/mman.h>

namespace {

// The rendering of `count` units of `memory` (a negative count: the units
// before the first zero), where `memory` holds every unit that can be read:
// reading one more gives "(invalid)". Units are read only while the buffer
// has room, so a count past the readable units is fine when the rendering is
// full before it gets there.
std::string render(std::u16string_view memory, long count)
{
    static const char hex[] = "0123456789abcdef";
    if (count < 0) {
        size_t zero = memory.find(u'\0');
        if (zero == std::u16string_view::npos) return "(invalid)";
        count = (long)zero;
    }
    std::string out = "L\"";
    size_t i = 0;
    for (; i < (size_t)count && out.size() <= 290; i++) {
        if (i >= memory.size()) return "(invalid)";
        char16_t c = memory[i];
        switch (c) {
        case u'\t': out += "\\t"; break;
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        default:
            if (c >= 0x20 && c <= 0x7e)
                out += (char)c;
            else {
                out += '\\';
                for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
            }
        }
    }
    out += '"';
    if (i < (size_t)count) out += "...";
    return out;
}

// Two pages, the second inaccessible: the end of the first is the last
// readable byte.
WCHAR *page_end()
{
    static char *pages = nullptr;
    static long page = sysconf(_SC_PAGESIZE);
    if (!pages) {
        void *m = mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED || mprotect(static_cast<char *>(m) + page, (size_t)page, PROT_NONE)) abort();
        pages = static_cast<char *>(m);
    }
    return reinterpret_cast<WCHAR *>(pages + page);
}

void expect(const char *got, const std::string &want, const std::string &input)
{
    if (!got || want != got)
        fuzz::fail("%s: rendered %s, the model has %s", input.c_str(), got ? fuzz::show_bytes(got).c_str() : "null",
                   fuzz::show_bytes(want).c_str());
    // The result stays readable while fewer than 32 further texts are kept.
    if (strlen(got) > 299) fuzz::fail("%s: %zu bytes rendered", input.c_str(), strlen(got));
}

} // namespace

// The first byte chooses the case; the rest are the units (two bytes each,
// little-endian, any value, zeros too: a count runs past them).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const int mode = data[0] % 6;
    std::u16string units;
    for (size_t i = 1; i + 1 < size; i += 2) units += (char16_t)(data[i] | data[i + 1] << 8);
    const size_t n = units.size();
    const unsigned pick = size > 1 ? data[1] : 0;
    const std::string input = "mode " + std::to_string(mode) + " " + fuzz::show(units);
    const std::u16string terminated = units + u'\0';

    switch (mode) {
    case 0: { // to the terminator, which ends the block (or a zero before it)
        WCHAR *s = static_cast<WCHAR *>(malloc((n + 1) * sizeof(WCHAR)));
        memcpy(s, terminated.data(), (n + 1) * sizeof(WCHAR));
        expect(moss_dbgstr_wn(s, -1), render(terminated, -1), input);
        expect(moss_dbgstr_w(s), render(terminated, -1), input);
        free(s);
        break;
    }
    case 1: { // exactly n units, no terminator after them
        WCHAR *s = static_cast<WCHAR *>(malloc(n ? n * sizeof(WCHAR) : 1));
        memcpy(s, units.data(), n * sizeof(WCHAR));
        expect(moss_dbgstr_wn(s, (int)n), render(units, (long)n), input);
        free(s);
        break;
    }
    case 2: { // a count up to n over a longer block; units past the count are never shown
        size_t count = n ? pick % (n + 1) : 0;
        WCHAR *s = static_cast<WCHAR *>(malloc(n ? n * sizeof(WCHAR) : 1));
        memcpy(s, units.data(), n * sizeof(WCHAR));
        expect(moss_dbgstr_wn(s, (int)count), render(units, (long)count), input);
        free(s);
        break;
    }
    case 3: { // n units that end exactly where readable memory ends
        if (n * sizeof(WCHAR) > 4096) return 0;
        WCHAR *s = page_end() - n;
        memcpy(s, units.data(), n * sizeof(WCHAR));
        expect(moss_dbgstr_wn(s, (int)n), render(units, (long)n), input);
        // To a terminator that may not be there, and a count beyond the end.
        expect(moss_dbgstr_wn(s, -1), render(units, -1), input);
        const long beyond = (long)n + 1 + pick % 64;
        expect(moss_dbgstr_wn(s, (int)beyond), render(units, beyond), input);
        break;
    }
    case 4: { // the string and its terminator end where readable memory ends
        if ((n + 1) * sizeof(WCHAR) > 4096) return 0;
        WCHAR *s = page_end() - n - 1;
        memcpy(s, terminated.data(), (n + 1) * sizeof(WCHAR));
        expect(moss_dbgstr_wn(s, -1), render(terminated, -1), input);
        const long beyond = (long)n + pick % 4;
        expect(moss_dbgstr_wn(s, (int)beyond), render(terminated, beyond), input);
        break;
    }
    case 5: { // values that are not pointers to text
        unsigned v = size > 2 ? (unsigned)(data[1] | data[2] << 8) : 0;
        char want[16];
        snprintf(want, sizeof want, "#%04x", v);
        expect(moss_dbgstr_wn(reinterpret_cast<const WCHAR *>((uintptr_t)v), pick % 2 ? -1 : (int)n),
               v ? want : "(null)", input);
        break;
    }
    }
    return 0;
}
