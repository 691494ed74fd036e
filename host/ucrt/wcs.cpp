// The runtime library's wide-string functions on 16-bit units, and its wide
// formatted output in the legacy wide-specifier mode.
#include <windows.h>

#include "../internal/text.h"

#include <cstdlib>
#include <cstring>

size_t wcslen(const WCHAR *s)
{
    const WCHAR *p = s;
    while (*p) p++;
    return (size_t)(p - s);
}

WCHAR *wcschr(const WCHAR *s, WCHAR c)
{
    for (;; s++) {
        if (*s == c) return const_cast<WCHAR *>(s);
        if (!*s) return nullptr;
    }
}

WCHAR *wcsrchr(const WCHAR *s, WCHAR c)
{
    const WCHAR *last = nullptr;
    for (;; s++) {
        if (*s == c) last = s;
        if (!*s) return const_cast<WCHAR *>(last);
    }
}

WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept)
{
    for (; *s; s++)
        for (const WCHAR *a = accept; *a; a++)
            if (*s == *a) return const_cast<WCHAR *>(s);
    return nullptr;
}

WCHAR *_wcsdup(const WCHAR *s)
{
    size_t n = wcslen(s) + 1;
    WCHAR *r = static_cast<WCHAR *>(malloc(n * sizeof(WCHAR)));
    if (r) memcpy(r, s, n * sizeof(WCHAR));
    return r;
}

char *_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *r = static_cast<char *>(malloc(n));
    if (r) memcpy(r, s, n);
    return r;
}

namespace {

// Output into a bounded buffer, counting what would have been written.
struct sink {
    WCHAR *dst;
    size_t cap;
    size_t n = 0;
    void put(char16_t c)
    {
        if (n < cap) dst[n] = c;
        n++;
    }
};

void put_padded(sink &out, std::u16string_view s, bool left, int width)
{
    int pad = width > (int)s.size() ? width - (int)s.size() : 0;
    if (!left) while (pad-- > 0) out.put(u' ');
    for (char16_t c : s) out.put(c);
    if (left) while (pad-- > 0) out.put(u' ');
}

} // namespace

// The legacy wide mode: %s and %c take wide arguments, %hs/%hc narrow ones,
// %ls/%lc/%S/%C wide (as %s). Integer conversions follow printf.
int _vsnwprintf(WCHAR *dst, size_t count, const WCHAR *format, va_list args)
{
    sink out{dst, count};
    for (const WCHAR *f = format; *f; f++) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        f++;
        if (*f == '%') {
            out.put(u'%');
            continue;
        }
        bool left = false, zero = false;
        for (;; f++) {
            if (*f == '-') left = true;
            else if (*f == '0') zero = true;
            else break;
        }
        int width = 0, precision = -1;
        if (*f == '*') {
            width = va_arg(args, int);
            f++;
        } else
            while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        if (*f == '.') {
            f++;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(args, int);
                f++;
            } else
                while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
        }
        enum { none, h, l, ll, z } size = none;
        if (*f == 'h') size = h, f++;
        else if (*f == 'l') {
            f++;
            size = l;
            if (*f == 'l') size = ll, f++;
        } else if (*f == 'z' || *f == 'I') size = z, f++;
        WCHAR conv = *f;
        if (!conv) break;
        switch (conv) {
        case 's':
        case 'S': {
            std::u16string text;
            if (size == h || (conv == 'S' && size != l)) {
                const char *s = va_arg(args, const char *);
                text = moss::utf8_to_utf16(s ? s : "(null)");
            } else {
                const WCHAR *s = va_arg(args, const WCHAR *);
                text = s ? std::u16string(s) : std::u16string(u"(null)");
            }
            if (precision >= 0 && (size_t)precision < text.size()) text.resize((size_t)precision);
            put_padded(out, text, left, width);
            break;
        }
        case 'c':
        case 'C': {
            char16_t c = size == h ? (char16_t)(unsigned char)va_arg(args, int) : (char16_t)va_arg(args, int);
            put_padded(out, std::u16string_view(&c, 1), left, width);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            char conv_format[16], buf[64];
            char *p = conv_format;
            *p++ = '%';
            if (left) *p++ = '-';
            if (zero) *p++ = '0';
            *p++ = '*';
            if (precision >= 0) *p++ = '.', *p++ = '*';
            *p++ = 'l', *p++ = 'l';
            *p++ = (char)conv;
            *p = 0;
            long long v;
            bool is_signed = conv == 'd' || conv == 'i';
            if (size == ll || size == z || size == l)
                v = va_arg(args, long long);
            else
                v = is_signed ? (long long)va_arg(args, int) : (long long)va_arg(args, unsigned int);
            if (precision >= 0)
                snprintf(buf, sizeof buf, conv_format, width, precision, v);
            else
                snprintf(buf, sizeof buf, conv_format, width, v);
            for (char *b = buf; *b; b++) out.put((char16_t)*b);
            break;
        }
        default:
            // Unknown conversion: written as it stands.
            out.put(u'%');
            out.put(conv);
        }
    }
    if (count) {
        if (out.n < count) {
            dst[out.n] = 0;
            return (int)out.n;
        }
        // The runtime's _snwprintf: no terminator when the text fills the buffer.
        return -1;
    }
    return (int)out.n;
}

int _snwprintf(WCHAR *dst, size_t count, const WCHAR *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = _vsnwprintf(dst, count, format, args);
    va_end(args);
    return r;
}
