// UTF-8 and UTF-16 conversion and case folding, shared by the layer's modules.
#include "../internal/layer.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace moss {

// Malformed input does not fail: a bad sequence becomes U+FFFD and decoding goes on. The result
// has no more units than s has bytes, since even a four-byte sequence gives two units; the reserve
// below and the block size in _initialize_wide_environment rest on that.
std::u16string utf8_to_utf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        // A run of ASCII, the common case, in one step.
        size_t run = i;
        while (run < n && (unsigned char)s[run] < 0x80) run++;
        if (run > i) {
            size_t at = out.size();
            out.resize(at + (run - i));
            for (; i < run; i++) out[at++] = (char16_t)(unsigned char)s[i];
            continue;
        }
        unsigned char c = (unsigned char)s[i];
        size_t len;
        char32_t cp, min;
        // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 would
        // pass U+10FFFF, so they are replaced singly, like stray continuation bytes. min is the
        // smallest code point that needs the length: E0 80 80 decodes to 0, below 0x800, and is
        // rejected.
        if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; min = 0x80; }
        else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; min = 0x800; }
        else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; min = 0x10000; }
        else { out += u'\xfffd'; i++; continue; }
        size_t k = 1;
        for (; k < len && i + k < n; k++) {
            unsigned char cc = (unsigned char)s[i + k];
            if ((cc & 0xc0) != 0x80) break;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (k < len || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            // One replacement for the invalid sequence's lead byte, then resynchronise.
            out += u'\xfffd';
            // The byte that stopped the loop is not skipped, as it may begin a character: E2 82 41
            // gives U+FFFD, then 'A'.
            i += k > 1 ? k : 1;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xf600 here, whose upper and lower ten bits give D83D DE00.
            cp -= 0x10000;
            out += (char16_t)(0xd800 + (cp >> 10));
            out += (char16_t)(0xdc00 + (cp & 0x3ff));
        } else
            out += (char16_t)cp;
    }
    return out;
}

// An unpaired surrogate is written as U+FFFD, so the output is well-formed UTF-8 but such text
// does not survive a round trip.
std::string utf16_to_utf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char32_t cp = s[i];
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            i++;
        } else if (cp >= 0xd800 && cp <= 0xdfff)
            cp = 0xfffd;
        if (cp < 0x80)
            out += (char)cp;
        else if (cp < 0x800) {
            out += (char)(0xc0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += (char)(0xe0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        } else {
            out += (char)(0xf0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3f));
            out += (char)(0x80 | ((cp >> 6) & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

// Works on single units, so surrogates come back unchanged and letters outside the BMP compare
// case-sensitively.
char16_t fold_case(char16_t c)
{
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? (char16_t)(c + 32) : c;
    // Simple folding of the Basic Multilingual Plane, locale-independent: the
    // C library's "C.UTF-8" tables give the same answer in every locale.
    if (c >= 0xd800 && c <= 0xdfff) return c;
    // Created once, on the first non-ASCII unit, and kept for the process. Without it only ASCII
    // folds.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (!utf8) return c;
    wint_t l = towlower_l((wint_t)c, utf8);
    return l <= 0xffff ? (char16_t)l : c;
}

bool equal_ignore_case(std::u16string_view a, std::u16string_view b)
{
    // Folding maps one unit to one unit, so different lengths cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold_case(a[i]) != fold_case(b[i])) return false;
    return true;
}

bool equal_ignore_case_utf8(std::string_view a, std::string_view b)
{
    if (a == b) return true;
    // Both ASCII: folding the bytes is folding the units. (One ASCII side is
    // not enough: U+212A KELVIN SIGN folds to 'k'.)
    auto ascii = [](std::string_view s) {
        for (char c : s)
            if ((unsigned char)c >= 0x80) return false;
        return true;
    };
    if (ascii(a) && ascii(b)) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (fold_case((char16_t)a[i]) != fold_case((char16_t)b[i])) return false;
        return true;
    }
    // Byte lengths decide nothing here, since a three-byte character can fold to a one-byte one;
    // the units are compared instead.
    return equal_ignore_case(utf8_to_utf16(a), utf8_to_utf16(b));
}

} // namespace moss
