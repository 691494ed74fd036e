// Console and file output, and code page conversion.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/handles.h"

#include <cerrno>
#include <cstring>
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

BOOL WriteConsoleW(HANDLE console, const void *buffer, DWORD count, LPDWORD written, LPVOID)
{
    int fd = moss::fd_from_handle(console);
    if (fd < 0 || !isatty(fd)) return moss::fail(ERROR_INVALID_HANDLE);
    // Text for a terminal to show, as the code page's conversion gives it.
    std::string bytes = moss::utf16_to_utf8_replacing(std::u16string_view(static_cast<const char16_t *>(buffer), count));
    DWORD n = 0;
    if (!write_all(fd, bytes.data(), bytes.size(), &n)) return FALSE;
    if (written) *written = count;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPVOID)
{
    int fd = moss::fd_from_handle(file);
    if (fd < 0) return moss::fail(ERROR_INVALID_HANDLE);
    return write_all(fd, static_cast<const char *>(buffer), count, written);
}

UINT GetOEMCP(void) { return CP_UTF8; }

static bool known_code_page(UINT cp)
{
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8 || cp == CP_UNIXCP;
}

int WideCharToMultiByte(UINT codepage, DWORD, LPCWSTR src, int srclen, LPSTR dst, int dstlen, LPCSTR,
                        LPBOOL used)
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
