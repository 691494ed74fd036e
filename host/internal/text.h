// SPDX-License-Identifier: MIT
// Text inside the layer: host bytes and UTF-16, UTF-8 writing, case folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace moss {

// Host bytes <-> UTF-16, lossless both ways: valid UTF-8 as usual, each byte
// not part of valid UTF-8 as one lone low surrogate U+DC80..U+DCFF, which turns
// back into that byte. Every place the layer meets the host uses these. On the
// way out, an unpaired surrogate other than those (text no host gave) becomes
// U+FFFD's bytes: no byte string stands for it.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
// The code page's UTF-8 (65001, and ANSI and OEM), as Windows converts it:
// each invalid sequence, and each unpaired surrogate, becomes U+FFFD.
std::u16string utf8_to_utf16_replacing(std::string_view s);
std::string utf16_to_utf8_replacing(std::u16string_view s);
// The valid UTF-8 sequence at s[i] (i < s.size()): its length, 1 to 4, with
// its code point in *cp; 0 when none begins there (a byte that is not UTF-8,
// an overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
// With `surrogates`, the 3-byte form of a surrogate's value counts too (the
// form UTF-8 would give it, which valid UTF-8 never holds). `*cut`, when
// given, tells whether s[i] is a lead byte whose sequence the end of `s` cuts
// short: the bytes after it, all continuation bytes, are fewer than it
// announces. The one reader of UTF-8 lead bytes in the layer.
size_t utf8_sequence_at(std::string_view s, size_t i, char32_t *cp, bool surrogates = false, bool *cut = nullptr);
// What a terminal is given for a character: the console without
// virtual-terminal processing acts on BEL, BS, TAB, LF and CR only and shows
// every other control as a glyph, so that no text can drive it. Here the other
// C0 controls show as their Control Pictures (U+2400 + the code), DEL as
// U+2421, and the C1 controls (U+0080..U+009F), which have no pictures, as
// U+FFFD, the mark of a character not shown; so does an unpaired surrogate,
// as the code page's conversion gives it.
char32_t shown_on_terminal(char32_t c);
// A console's title as a terminal is to show it, in UTF-8: a title is a line
// that is only shown, so BEL, BS, TAB, LF and CR show as their Control
// Pictures too, and every other character as shown_on_terminal gives it. No
// byte of it is a control (C0, DEL or C1), so it can neither drive a terminal
// nor end the control sequence that carries it.
std::string shown_as_title(std::u16string_view title);
// Case folding of one unit by the built-in simple upper-case mapping (the same
// in every locale). No unit outside ASCII folds into ASCII, and surrogates,
// the escapes of host bytes among them, fold only to themselves.
char16_t fold_case(char16_t c);
bool equal_ignore_case(std::u16string_view a, std::u16string_view b);
bool equal_ignore_case_utf8(std::string_view a, std::string_view b);
// An ASCII letter in upper case; any other value as it is.
inline constexpr char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
// The two bytes an ASCII character matches without regard to case: its lower
// and upper case (the character twice when it is not a letter).
inline void ascii_cases(char32_t c, unsigned char *low, unsigned char *up)
{
    *up = (unsigned char)ascii_upper(c);
    *low = *up >= 'A' && *up <= 'Z' ? (unsigned char)(*up + 32) : *up;
}
// True when every byte of `s` is ASCII; eight bytes at a time.
inline bool is_ascii(std::string_view s)
{
    const char *p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080u) return false;
    }
    for (; n; p++, n--)
        if ((unsigned char)*p >= 0x80) return false;
    return true;
}
// Widens the ASCII bytes that `s` begins with into `out`, unit for unit, up
// to its first byte outside ASCII, and returns how many it widened: what it
// wrote is their UTF-16 form. `out` has room for s.size() units. Sixteen
// bytes at a time; every widening of ASCII in the layer is this one.
inline size_t widen_ascii(std::string_view s, char16_t *out)
{
    typedef unsigned char bytes16 __attribute__((vector_size(16)));
    typedef unsigned short units16 __attribute__((vector_size(32)));
    const char *p = s.data();
    size_t i = 0;
    for (; s.size() - i >= 16; i += 16) {
        uint64_t w[2];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1]) & 0x8080808080808080u) break;
        bytes16 b;
        std::memcpy(&b, p + i, sizeof b);
        const units16 u = __builtin_convertvector(b, units16);
        std::memcpy(out + i, &u, sizeof u);
    }
    for (; i < s.size() && (unsigned char)p[i] < 0x80; i++) out[i] = (char16_t)(unsigned char)p[i];
    return i;
}
// The code point at s[i]: a surrogate pair's, with `i` moved onto its second
// unit, else the unit itself (a lone surrogate stays one, for the caller).
inline char32_t code_point_at(const char16_t *s, size_t n, size_t &i)
{
    const char32_t u = s[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff)
        return 0x10000 + ((u - 0xd800) << 10) + (s[++i] - 0xdc00);
    return u;
}
// Writes code point `cp` as UTF-16 (one unit, or a surrogate pair), one unit
// at a time to `put`; or appends it to a string.
template <class Put> void put_utf16(char32_t cp, Put &&put)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        put((char16_t)(0xd800 + (cp >> 10)));
        put((char16_t)(0xdc00 + (cp & 0x3ff)));
    } else
        put((char16_t)cp);
}
inline void put_utf16(char32_t cp, std::u16string &out)
{
    put_utf16(cp, [&out](char16_t u) { out += u; });
}
// Writes code point `cp` as UTF-8 (1 to 4 bytes), one byte at a time to `put`.
// Every UTF-8 writer of the layer uses this, each with its own sink.
template <class Put> void put_utf8(char32_t cp, Put &&put)
{
    if (cp < 0x80)
        put((char)cp);
    else if (cp < 0x800) {
        put((char)(0xc0 | (cp >> 6)));
        put((char)(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        put((char)(0xe0 | (cp >> 12)));
        put((char)(0x80 | ((cp >> 6) & 0x3f)));
        put((char)(0x80 | (cp & 0x3f)));
    } else {
        put((char)(0xf0 | (cp >> 18)));
        put((char)(0x80 | ((cp >> 12) & 0x3f)));
        put((char)(0x80 | ((cp >> 6) & 0x3f)));
        put((char)(0x80 | (cp & 0x3f)));
    }
}

} // namespace moss
