// SPDX-License-Identifier: MIT
// Conversions between host bytes and UTF-16, the Windows code page's UTF-8,
// and case folding, shared by the layer's modules.
//
// Host bytes and UTF-16 convert losslessly: valid UTF-8 as usual, and each byte
// that is not part of valid UTF-8 becomes one lone low surrogate U+DC80 to
// U+DCFF, which valid text never yields, and turns back into that byte. The
// code page (65001) conversions are Windows': invalid input becomes U+FFFD.
#include <windows.h>

#include "text.h"

#include <algorithm>

namespace moss {

namespace {

#include "case_table.inc"

constexpr char16_t replacement = u'\xfffd';
constexpr char16_t escape_first = 0xdc80, escape_last = 0xdcff;

bool is_surrogate(char32_t u) { return u >= 0xd800 && u <= 0xdfff; }

// The valid UTF-8 sequence at s[i]: its length, with its code point in *cp;
// else 0 and in *bad the length of the invalid sequence's maximal part (at
// least 1), which the code page's conversion replaces by one U+FFFD. `*cut`
// as utf8_sequence_at gives it.
size_t decode_at(std::string_view s, size_t i, char32_t *cp, size_t *bad, bool surrogates = false, bool *cut = nullptr)
{
    const unsigned char c = (unsigned char)s[i];
    size_t len;
    char32_t v, min;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        v = c & 0x1f;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        v = c & 0x0f;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        v = c & 0x07;
        min = 0x10000;
    } else {
        if (cut) *cut = false;
        *bad = 1;
        return 0;
    }
    size_t k = 1;
    for (; k < len && i + k < s.size(); k++) {
        const unsigned char cc = (unsigned char)s[i + k];
        if ((cc & 0xc0) != 0x80) break;
        v = (v << 6) | (cc & 0x3f);
    }
    if (cut) *cut = k < len && i + k == s.size();
    if (k < len || v < min || v > 0x10ffff || (is_surrogate(v) && !surrogates)) {
        *bad = k;
        return 0;
    }
    *cp = v;
    return len;
}

// `lossless`: each invalid byte is its escape unit; else each invalid
// sequence is one U+FFFD.
// No byte gives more than one unit (a sequence of four gives two), so the
// result is written into room for s.size() units and cut to its length.
std::u16string to_utf16(std::string_view s, bool lossless)
{
    std::u16string out(s.size(), u'\0');
    size_t i = 0, at = 0;
    const size_t n = s.size();
    const auto put = [&out, &at](char16_t u) { out[at++] = u; };
    while (i < n) {
        // A run of ASCII, the common case, in one step.
        const size_t run = widen_ascii(s.substr(i), &out[at]);
        i += run;
        at += run;
        if (i == n) break;
        char32_t cp = 0;
        size_t bad = 0;
        if (size_t len = decode_at(s, i, &cp, &bad)) {
            put_utf16(cp, put);
            i += len;
        } else if (lossless) {
            put((char16_t)(escape_first - 0x80 + (unsigned char)s[i]));
            i++;
        } else {
            put(replacement);
            i += bad;
        }
    }
    out.resize(at);
    return out;
}

// `lossless`: an escape unit is its byte again. Any other unpaired surrogate
// is U+FFFD's bytes either way.
std::string to_utf8(std::u16string_view s, bool lossless)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        // A run of ASCII, the common case, in one step.
        size_t run = i;
        while (run < s.size() && s[run] < 0x80) run++;
        if (run > i) {
            size_t at = out.size();
            out.resize(at + (run - i));
            for (; i < run; i++) out[at++] = (char)s[i];
            if (i == s.size()) break;
        }
        char32_t cp = code_point_at(s.data(), s.size(), i);
        if (lossless && cp >= escape_first && cp <= escape_last) {
            out += (char)(cp - escape_first + 0x80);
            continue;
        }
        if (is_surrogate(cp)) cp = replacement; // a lone one
        put_utf8(cp, [&](char c) { out += c; });
    }
    return out;
}

} // namespace

std::u16string utf8_to_utf16(std::string_view s) { return to_utf16(s, true); }
std::string utf16_to_utf8(std::u16string_view s) { return to_utf8(s, true); }
std::u16string utf8_to_utf16_replacing(std::string_view s) { return to_utf16(s, false); }
std::string utf16_to_utf8_replacing(std::u16string_view s) { return to_utf8(s, false); }

char16_t fold_case(char16_t c)
{
    if (c < 0x80) return (char16_t)ascii_upper(c);
    // The last row that starts at or before c.
    const case_run *end = case_runs + sizeof case_runs / sizeof case_runs[0];
    const case_run *r = std::upper_bound(case_runs, end, c, [](char16_t v, const case_run &x) { return v < x.first; });
    if (r == case_runs) return c;
    --r;
    if (c > r->last || (c - r->first) % r->step) return c;
    return (char16_t)(c + r->delta);
}

bool equal_ignore_case(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold_case(a[i]) != fold_case(b[i])) return false;
    return true;
}

bool equal_ignore_case_utf8(std::string_view a, std::string_view b)
{
    if (a == b) return true;
    // An ASCII byte is a unit of its own: two first bytes of ASCII that fold
    // apart decide at once (an environment lookup asks this of every entry).
    if (a.empty() || b.empty()) return false;
    const auto a0 = (unsigned char)a[0], b0 = (unsigned char)b[0];
    if (a0 < 0x80 && b0 < 0x80 && ascii_upper(a0) != ascii_upper(b0)) return false;
    // Both ASCII: folding the bytes is folding the units.
    if (is_ascii(a) && is_ascii(b)) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (fold_case((char16_t)a[i]) != fold_case((char16_t)b[i])) return false;
        return true;
    }
    return equal_ignore_case(utf8_to_utf16(a), utf8_to_utf16(b));
}

size_t utf8_sequence_at(std::string_view s, size_t i, char32_t *cp, bool surrogates, bool *cut)
{
    if ((unsigned char)s[i] < 0x80) {
        *cp = (unsigned char)s[i];
        if (cut) *cut = false;
        return 1;
    }
    size_t bad;
    return decode_at(s, i, cp, &bad, surrogates, cut);
}

char32_t shown_on_terminal(char32_t c)
{
    if (c < 0x20) return c == 0x07 || c == 0x08 || c == 0x09 || c == 0x0a || c == 0x0d ? c : 0x2400 + c;
    if (c == 0x7f) return 0x2421;
    if ((c >= 0x80 && c <= 0x9f) || is_surrogate(c)) return 0xfffd;
    return c;
}

std::string shown_as_title(std::u16string_view title)
{
    std::string out;
    out.reserve(title.size());
    for (size_t i = 0; i < title.size(); i++) {
        const char32_t c = code_point_at(title.data(), title.size(), i);
        put_utf8(c < 0x20 ? 0x2400 + c : shown_on_terminal(c), [&out](char b) { out += b; });
    }
    return out;
}

} // namespace moss
