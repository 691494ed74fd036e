// SPDX-License-Identifier: MIT
// Console and file output, and code page conversion.
// Described in docs/host-layer.md, "Console and output" and "Code pages".
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/handles.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

HANDLE GetStdHandle(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return moss::handle_from_fd(0);
    case STD_OUTPUT_HANDLE: return moss::handle_from_fd(1);
    case STD_ERROR_HANDLE: return moss::handle_from_fd(2);
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
    }
}

static BOOL write_all(int fd, const char *p, size_t n, LPDWORD written)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (written) *written = (DWORD)done;
            return moss::fail_errno();
        }
        done += (size_t)r;
    }
    if (written) *written = (DWORD)done;
    return TRUE;
}

namespace {

void put_shown(char32_t c, std::string &out)
{
    moss::put_utf8(moss::shown_on_terminal(c), [&out](char b) { out += b; });
}

// The code point of the valid UTF-8 sequence at the start of `s`, with its
// length in `*len`; U+FFFD of length 1 when none is there (a byte that is not
// UTF-8, as the code page's conversion shows it).
char32_t decode_one(std::string_view s, size_t *len)
{
    char32_t cp;
    *len = moss::utf8_sequence_at(s, 0, &cp);
    if (*len) return cp;
    *len = 1;
    return 0xfffd;
}

// Where an incomplete sequence at the end of `s` begins (s.size() when there is
// none): a lead byte among the last three whose sequence the bytes after it,
// all continuation bytes, do not finish. Its rest may come with the next write.
size_t incomplete_tail(std::string_view s)
{
    for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
        const unsigned char b = (unsigned char)s[s.size() - back];
        if ((b & 0xc0) == 0x80) continue;
        char32_t cp;
        bool cut = false;
        moss::utf8_sequence_at(s, s.size() - back, &cp, false, &cut);
        return cut ? s.size() - back : s.size();
    }
    return s.size();
}

// The start of a character that one WriteFile to a terminal ended in the
// middle of, for the next write to the same descriptor; by descriptor, for the
// low ones (the standard streams among them). A higher descriptor's is shown
// at once as not UTF-8.
struct pending_bytes {
    std::mutex lock;
    static constexpr int descriptors = 64;
    char bytes[descriptors][3];
    unsigned char count[descriptors] = {};
};
pending_bytes &pending()
{
    static pending_bytes p;
    return p;
}

} // namespace

BOOL WriteConsoleW(HANDLE console, const void *buffer, DWORD count, LPDWORD written, LPVOID)
{
    int fd = moss::fd_from_handle(console);
    if (fd < 0 || !isatty(fd)) return moss::fail(ERROR_INVALID_HANDLE);
    // Text for a terminal to show, as the code page's conversion gives it,
    // with its controls shown, not acted on.
    const char16_t *units = static_cast<const char16_t *>(buffer);
    std::string bytes;
    bytes.reserve(count);
    for (size_t i = 0; i < count; i++) put_shown(moss::code_point_at(units, count, i), bytes);
    DWORD n = 0;
    if (!write_all(fd, bytes.data(), bytes.size(), &n)) return FALSE;
    if (written) *written = count;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPVOID)
{
    int fd = moss::fd_from_handle(file);
    if (fd < 0) return moss::fail(ERROR_INVALID_HANDLE);
    if (!isatty(fd)) return write_all(fd, static_cast<const char *>(buffer), count, written);

    // A terminal shows text, in the console's code page (UTF-8), by the rule
    // of WriteConsoleW; a character that this write ends in the middle of waits
    // for the rest.
    std::string in;
    pending_bytes &p = pending();
    std::unique_lock<std::mutex> held(p.lock);
    if (fd < pending_bytes::descriptors) {
        in.assign(p.bytes[fd], p.count[fd]);
        p.count[fd] = 0;
    }
    in.append(static_cast<const char *>(buffer), count);
    size_t end = in.size();
    if (fd < pending_bytes::descriptors) {
        end = incomplete_tail(in);
        std::memcpy(p.bytes[fd], in.data() + end, in.size() - end);
        p.count[fd] = (unsigned char)(in.size() - end);
    }
    held.unlock();
    std::string bytes;
    bytes.reserve(end);
    for (size_t i = 0, len; i < end; i += len)
        put_shown(decode_one(std::string_view(in).substr(i, end - i), &len), bytes);
    DWORD n = 0;
    if (!write_all(fd, bytes.data(), bytes.size(), &n)) {
        // What reached the terminal is not this write's bytes one for one.
        if (written) *written = 0;
        return FALSE;
    }
    if (written) *written = count;
    return TRUE;
}

UINT GetOEMCP(void) { return CP_UTF8; }

static bool known_code_page(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8 || cp == CP_UNIXCP; }

int WideCharToMultiByte(UINT codepage, DWORD, LPCWSTR src, int srclen, LPSTR dst, int dstlen, LPCSTR, LPBOOL used)
{
    if (!known_code_page(codepage) || !src || srclen == 0 || dstlen < 0 || (dstlen && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = srclen < 0 ? wcslen(src) + 1 : (size_t)srclen;
    // 65010 is the host's own bytes, lossless; the others convert as Windows does.
    std::u16string_view text(src, n);
    std::string bytes = codepage == CP_UNIXCP ? moss::utf16_to_utf8(text) : moss::utf16_to_utf8_replacing(text);
    if (used) *used = FALSE;
    if (!dstlen) return (int)bytes.size();
    if (bytes.size() > (size_t)dstlen) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dst, bytes.data(), bytes.size());
    return (int)bytes.size();
}

int MultiByteToWideChar(UINT codepage, DWORD, LPCSTR src, int srclen, LPWSTR dst, int dstlen)
{
    if (!known_code_page(codepage) || !src || srclen == 0 || dstlen < 0 || (dstlen && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = srclen < 0 ? strlen(src) + 1 : (size_t)srclen;
    std::string_view bytes(src, n);
    std::u16string units = codepage == CP_UNIXCP ? moss::utf8_to_utf16(bytes) : moss::utf8_to_utf16_replacing(bytes);
    if (!dstlen) return (int)units.size();
    if (units.size() > (size_t)dstlen) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dst, units.data(), units.size() * sizeof(WCHAR));
    return (int)units.size();
}
