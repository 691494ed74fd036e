// SPDX-License-Identifier: MIT
// Formatted output of the runtime library: one engine for every printf-like
// entry point of the layer, generic over the unit it writes (char16_t or char)
// and over where its arguments come from.
//
// Argument sources:
// - host_args: a System V va_list (of the host build's own callers); `long` is
//   64 bits.
// - windows_args: a Windows x64 argument list, consecutive 8-byte slots, one per
//   argument (an int in its slot's low 4 bytes); `long` is 32 bits. Slots are
//   read with memcpy, at any alignment.
//
// Conversions: d i u o x X c C s S p %; flags - + space # 0, width and
// precision (either may be *; a negative * width means -, a negative *
// precision none); sizes hh h l ll L z j t I I32 I64 w. %p is 16 upper-case
// hex digits. %n, an unknown conversion and a format that ends inside one are
// invalid: the call fails. The floating conversions (e E f F g G a A) are
// unknown ones: neither start's image nor the test images format a floating
// value.
//
// Strings and characters: %hs/%hc are narrow and %ls/%lc/%ws/%wc wide, always.
// Otherwise %S/%C take the other width than %s/%c, and %s/%c take the output's
// own width, except that wide output in the legacy wide mode takes wide ones.
// Narrow text is UTF-8; between widths it converts losslessly (text.h). A null
// string is "(null)". A precision counts output units and never splits a
// character that a conversion between widths produced.
//
// Buffer contracts (print_to_buffer), by the option bits:
// - standard_snprintf: at most count-1 units and a terminator (count > 0); the
//   result is the whole output's length.
// - legacy_null_termination: the output of len units; len < count: terminated,
//   len; len == count: unterminated, len; len > count: count units, -1. A count
//   of 0 writes nothing and returns len, the size to ask for.
// - neither: len < count: terminated, len; else count-1 units and a terminator
//   (none for a count of 0), -1 (0 for an empty output with a count of 0).
// A null format, a null buffer with a count, an invalid format, or an output
// longer than INT_MAX: -1 with errno set, and an empty buffer when it has room.
#pragma once

#include "text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace moss::format {

// The option bits of the runtime's __stdio_common_* functions.
enum : unsigned long long {
    legacy_null_termination = 0x1,
    standard_snprintf = 0x2,
    legacy_wide_mode = 0x4,
    legacy_msvcrt = 0x8,
    legacy_three_digit_exponents = 0x10,
    standard_rounding = 0x20,
};

// The host's own va_list, copied, and ended with the source.
struct host_args {
    static constexpr unsigned long_bytes = sizeof(long);
    va_list ap;
    explicit host_args(va_list args) { va_copy(ap, args); }
    ~host_args() { va_end(ap); }
    host_args(const host_args &) = delete;
    host_args &operator=(const host_args &) = delete;

    // An integer of `bytes` bytes, in the low bits (promoted ones are ints).
    uint64_t integer(unsigned bytes) { return bytes > 4 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned); }
    const void *pointer() { return va_arg(ap, const void *); }
};

// A Windows x64 argument list: one 8-byte slot for every argument.
struct windows_args {
    static constexpr unsigned long_bytes = 4;
    const unsigned char *slot;
    explicit windows_args(const void *args) : slot(static_cast<const unsigned char *>(args)) {}

    uint64_t next()
    {
        uint64_t v;
        std::memcpy(&v, slot, 8);
        slot += 8;
        return v;
    }
    uint64_t integer(unsigned) { return next(); }
    const void *pointer() { return reinterpret_cast<const void *>((uintptr_t)next()); }
};

// Output into a bounded buffer, counting all that would have been written.
template <class Char> struct sink {
    Char *dst;
    size_t cap;
    size_t n = 0;

    size_t room(size_t k) const { return n < cap ? std::min(cap - n, k) : 0; }
    void put(Char c)
    {
        if (n < cap) dst[n] = c;
        n++;
    }
    void fill(Char c, size_t k)
    {
        if (const size_t r = room(k)) std::fill_n(dst + n, r, c);
        n += k;
    }
    // Units of either width; a narrow one into wide output is ASCII here.
    template <class From> void write(const From *s, size_t k)
    {
        if (const size_t r = room(k)) {
            if constexpr (std::is_same_v<From, Char>)
                std::memcpy(dst + n, s, r * sizeof(Char));
            else
                for (size_t i = 0; i < r; i++) dst[n + i] = (Char)(unsigned char)s[i];
        }
        n += k;
    }
};

struct settings {
    bool legacy_wide = false;
};

namespace detail {

enum class size_mod { none, hh, h, l, ll, L, z, j, t, I, I32, I64, w };

struct directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    size_t width = 0;
    int precision = -1; // none
    size_mod size = size_mod::none;
    char conv = 0;
};

template <class Char> size_t bounded_length(const Char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

template <class Char> void pad_around(sink<Char> &out, const directive &dir, size_t len, auto &&body)
{
    const size_t pad = dir.width > len ? dir.width - len : 0;
    if (!dir.left) out.fill((Char)' ', pad);
    body();
    if (dir.left) out.fill((Char)' ', pad);
}

// Integers and pointers: sign or prefix, zeros, digits, in the field.
template <class Char>
void put_integer(sink<Char> &out, const directive &dir, uint64_t magnitude, bool negative, bool is_signed)
{
    char digits[24];
    size_t first = sizeof digits;
    const unsigned base = dir.conv == 'o' ? 8 : dir.conv == 'x' || dir.conv == 'X' ? 16 : 10;
    const char *set = dir.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    if (magnitude || dir.precision != 0)
        for (uint64_t v = magnitude;;) {
            digits[--first] = set[v % base];
            if (!(v /= base)) break;
        }
    const size_t nd = sizeof digits - first;
    size_t precision = dir.precision < 0 ? 0 : (size_t)dir.precision;
    // %#o: the first digit is a 0.
    if (dir.conv == 'o' && dir.alt && (nd == 0 || digits[first] != '0')) precision = std::max(precision, nd + 1);
    char prefix[2];
    size_t np = 0;
    if (is_signed) {
        if (negative)
            prefix[np++] = '-';
        else if (dir.plus)
            prefix[np++] = '+';
        else if (dir.space)
            prefix[np++] = ' ';
    }
    if (dir.alt && magnitude && (dir.conv == 'x' || dir.conv == 'X')) prefix[np++] = '0', prefix[np++] = dir.conv;
    size_t zeros = precision > nd ? precision - nd : 0;
    const size_t body = np + zeros + nd;
    if (dir.zero && !dir.left && dir.precision < 0 && dir.width > body) zeros += dir.width - body;
    pad_around(out, dir, np + zeros + nd, [&] {
        out.write(prefix, np);
        out.fill((Char)'0', zeros);
        out.write(digits + first, nd);
    });
}

// The units of the character at s: a surrogate pair or one unit.
inline size_t character_length(const char16_t *s)
{
    return s[0] >= 0xd800 && s[0] <= 0xdbff && s[1] >= 0xdc00 && s[1] <= 0xdfff ? 2 : 1;
}
// The bytes of the character at s: a valid UTF-8 sequence, else one invalid
// byte. No byte is read past those its lead byte announces: the sequence
// grows a byte at a time while it is cut short and a continuation byte
// follows.
inline size_t character_length(const char *s)
{
    char32_t cp;
    bool cut = false;
    size_t n = 1, len;
    while (!(len = moss::utf8_sequence_at(std::string_view(s, n), 0, &cp, false, &cut)) && cut &&
           ((unsigned char)s[n] & 0xc0) == 0x80)
        n++;
    return len ? len : 1;
}
inline std::u16string convert(const char *s, size_t n) { return moss::utf8_to_utf16(std::string_view(s, n)); }
inline std::string convert(const char16_t *s, size_t n) { return moss::utf16_to_utf8(std::u16string_view(s, n)); }

// A string argument of either width, into output of either width.
template <class Char, class Arg> void put_string(sink<Char> &out, const directive &dir, const Arg *s)
{
    static constexpr Arg null_text[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!s) s = null_text;
    const bool limited = dir.precision >= 0;
    const size_t p = limited ? (size_t)dir.precision : 0;
    if constexpr (std::is_same_v<Arg, Char>) {
        const size_t n = limited ? bounded_length(s, p) : std::char_traits<Arg>::length(s);
        pad_around(out, dir, n, [&] { out.write(s, n); });
    } else if (!limited) {
        if constexpr (std::is_same_v<Char, char16_t>) {
            const std::u16string text = moss::utf8_to_utf16(s);
            pad_around(out, dir, text.size(), [&] { out.write(text.data(), text.size()); });
        } else {
            const std::string text = moss::utf16_to_utf8(s);
            pad_around(out, dir, text.size(), [&] { out.write(text.data(), text.size()); });
        }
    } else {
        // Character by character while the precision has room for a whole
        // one, reading no further than that (the argument may be an array
        // with no terminator). Each piece converts as it does in the whole.
        std::basic_string<Char> text;
        for (size_t i = 0; text.size() < p && s[i];) {
            const size_t len = character_length(s + i);
            const auto piece = convert(s + i, len);
            if (text.size() + piece.size() > p) break;
            text += piece;
            i += len;
        }
        pad_around(out, dir, text.size(), [&] { out.write(text.data(), text.size()); });
    }
}

// One character argument: a byte (narrow) or a unit (wide).
template <class Char> void put_character(sink<Char> &out, const directive &dir, uint64_t value, bool wide)
{
    if constexpr (std::is_same_v<Char, char16_t>) {
        const char byte = (char)value;
        const char16_t unit = wide ? (char16_t)value : moss::utf8_to_utf16(std::string_view(&byte, 1))[0];
        pad_around(out, dir, 1, [&] { out.put(unit); });
    } else {
        std::string text;
        if (wide) {
            const char16_t unit = (char16_t)value;
            text = moss::utf16_to_utf8(std::u16string_view(&unit, 1));
        } else
            text.assign(1, (char)value);
        pad_around(out, dir, text.size(), [&] { out.write(text.data(), text.size()); });
    }
}

template <class Char> bool is_digit(Char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at f; false when it does not fit an int.
template <class Char> bool read_number(const Char *&f, size_t &value)
{
    value = 0;
    for (; is_digit(*f); f++) {
        value = value * 10 + (size_t)(*f - '0');
        if (value > INT_MAX) return false;
    }
    return true;
}

} // namespace detail

// Formats `format` with the arguments from `args` into `out`: the length of the
// whole output, or nothing when the format is invalid.
template <class Char, class Args>
std::optional<size_t> format_to(sink<Char> &out, const Char *format, Args &args, settings how)
{
    using namespace detail;
    for (const Char *f = format; *f;) {
        if (*f != '%') {
            const Char *run = f;
            while (*f && *f != '%') f++;
            out.write(run, (size_t)(f - run));
            continue;
        }
        f++;
        directive dir;
        for (;; f++) {
            if (*f == '-')
                dir.left = true;
            else if (*f == '+')
                dir.plus = true;
            else if (*f == ' ')
                dir.space = true;
            else if (*f == '#')
                dir.alt = true;
            else if (*f == '0')
                dir.zero = true;
            else
                break;
        }
        if (*f == '*') {
            f++;
            const int w = (int)(uint32_t)args.integer(4);
            if (w < 0) dir.left = true;
            dir.width = w < 0 ? (size_t)0 - (size_t)(int64_t)w : (size_t)w;
        } else if (!read_number(f, dir.width))
            return std::nullopt;
        if (*f == '.') {
            f++;
            if (*f == '*') {
                f++;
                const int p = (int)(uint32_t)args.integer(4);
                dir.precision = p < 0 ? -1 : p;
            } else {
                size_t p;
                if (!read_number(f, p)) return std::nullopt;
                dir.precision = (int)p;
            }
        }
        switch (*f) {
        case 'h':
            f++;
            dir.size = *f == 'h' ? (f++, size_mod::hh) : size_mod::h;
            break;
        case 'l':
            f++;
            dir.size = *f == 'l' ? (f++, size_mod::ll) : size_mod::l;
            break;
        case 'I':
            f++;
            if (f[0] == '3' && f[1] == '2')
                f += 2, dir.size = size_mod::I32;
            else if (f[0] == '6' && f[1] == '4')
                f += 2, dir.size = size_mod::I64;
            else
                dir.size = size_mod::I;
            break;
        case 'L': f++, dir.size = size_mod::L; break;
        case 'z': f++, dir.size = size_mod::z; break;
        case 'j': f++, dir.size = size_mod::j; break;
        case 't': f++, dir.size = size_mod::t; break;
        case 'w': f++, dir.size = size_mod::w; break;
        default: break;
        }
        const Char conv = *f++;
        if (conv > 0x7f) return std::nullopt;
        dir.conv = (char)conv;
        switch (dir.conv) {
        case '%': out.put((Char)'%'); break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned bytes;
            switch (dir.size) {
            case size_mod::hh: bytes = 1; break;
            case size_mod::h: bytes = 2; break;
            case size_mod::l: bytes = Args::long_bytes; break;
            case size_mod::none:
            case size_mod::w:
            case size_mod::I32: bytes = 4; break;
            default: bytes = 8;
            }
            uint64_t v = args.integer(bytes);
            const bool is_signed = dir.conv == 'd' || dir.conv == 'i';
            if (bytes < 8) {
                const unsigned bits = bytes * 8;
                v &= (uint64_t(1) << bits) - 1;
                if (is_signed && (v >> (bits - 1))) v |= ~uint64_t(0) << bits;
            }
            const bool negative = is_signed && (int64_t)v < 0;
            put_integer(out, dir, negative ? 0 - v : v, negative, is_signed);
            break;
        }
        case 'p': {
            directive hex = dir;
            hex.conv = 'X';
            hex.precision = 16;
            hex.alt = false;
            put_integer(out, hex, (uint64_t)(uintptr_t)args.pointer(), false, false);
            break;
        }
        case 's':
        case 'S':
        case 'c':
        case 'C': {
            bool wide;
            if (dir.size == size_mod::h || dir.size == size_mod::hh)
                wide = false;
            else if (dir.size == size_mod::l || dir.size == size_mod::w)
                wide = true;
            else {
                const bool own_wide = std::is_same_v<Char, char16_t> && how.legacy_wide;
                wide = (dir.conv == 's' || dir.conv == 'c') ? own_wide : !own_wide;
            }
            if (dir.conv == 'c' || dir.conv == 'C')
                put_character(out, dir, args.integer(4), wide);
            else if (wide)
                put_string(out, dir, static_cast<const char16_t *>(args.pointer()));
            else
                put_string(out, dir, static_cast<const char *>(args.pointer()));
            break;
        }
        default: return std::nullopt; // %n, an unknown one, or the format's end
        }
    }
    return out.n;
}

// The runtime's formatted output into a buffer, by its option bits (see the
// head of this file).
template <class Char, class Args>
int print_to_buffer(unsigned long long options, Char *buffer, size_t count, const Char *format, Args &args)
{
    if (!format || (!buffer && count)) {
        if (buffer && count) buffer[0] = 0;
        errno = EINVAL;
        return -1;
    }
    const bool standard = options & standard_snprintf;
    const bool legacy = !standard && (options & legacy_null_termination);
    sink<Char> out{buffer, legacy ? count : count ? count - 1 : 0};
    const settings how{(options & legacy_wide_mode) != 0};
    const std::optional<size_t> length = format_to(out, format, args, how);
    if (!length || *length > INT_MAX) {
        if (count) buffer[0] = 0;
        errno = length ? EOVERFLOW : EINVAL;
        return -1;
    }
    const size_t len = *length;
    if (len < count) {
        buffer[len] = 0;
        return (int)len;
    }
    if (standard) {
        if (count) buffer[count - 1] = 0;
        return (int)len;
    }
    if (legacy) return count == 0 || len == count ? (int)len : -1;
    if (count) buffer[count - 1] = 0;
    return len ? -1 : 0;
}

} // namespace moss::format
