// SPDX-License-Identifier: MIT
// The Win32 full-path rules and the current directory (docs/host-layer.md,
// "Drive C: and the current directory" and "GetFullPathNameW"). Drive C: is
// the host's root; no other drive and no UNC name names anything on the host.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/paths.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

namespace moss {

std::string host_cwd()
{
    std::unique_ptr<char, decltype(&free)> p(getcwd(nullptr, 0), &free);
    return p ? std::string(p.get()) : std::string();
}

std::optional<std::string> absolute_host_path(std::string_view host)
{
    if (!host.empty() && host[0] == '/') return std::string(host);
    std::string cwd = host_cwd();
    if (cwd.empty()) return std::nullopt;
    if (cwd != "/") cwd += '/';
    return cwd.append(host);
}

namespace {

char16_t upper(char16_t c) { return (char16_t)ascii_upper(c); }

// The segments of `rest` by the Win32 rules, joined behind `root`: empty and
// "." segments go, ".." takes the one before, a segment loses a single
// trailing dot, and a name without a final separator loses its trailing dots
// and blanks. `root` has no trailing separator ("C:" or "\\server\share"); a
// drive root always keeps its backslash.
std::u16string win32_normal_path(std::u16string root, std::u16string_view rest, bool drive)
{
    const bool trailing_sep = !rest.empty() && rest.back() == u'\\';
    // The segments are views of `rest`, which outlives them.
    std::vector<std::u16string_view> segs;
    each_segment(
        rest, [](char16_t c) { return c == u'\\'; },
        [&](std::u16string_view seg) {
            if (seg.empty() || seg == u".") return;
            if (seg == u"..") {
                if (!segs.empty()) segs.pop_back();
                return;
            }
            // A single trailing dot goes; a run of two or more dots stays.
            if (seg.size() >= 2 && seg.back() == u'.' && seg[seg.size() - 2] != u'.') seg.remove_suffix(1);
            segs.push_back(seg);
        });
    std::u16string out = std::move(root);
    if (drive || !segs.empty() || trailing_sep) out += u'\\';
    const size_t root_len = out.size();
    for (size_t k = 0; k < segs.size(); k++) {
        if (k) out += u'\\';
        out += segs[k];
    }
    if (trailing_sep && !segs.empty()) out += u'\\';
    // Without a final separator, trailing dots and blanks of the name go.
    if (!trailing_sep)
        while (out.size() > root_len && (out.back() == u'.' || out.back() == u' ')) out.pop_back();
    return out;
}

} // namespace

std::optional<std::u16string> full_path_name(std::u16string_view name)
{
    if (name.empty()) return std::nullopt;
    // A verbatim name is taken as it stands.
    if (name.size() >= 4 && name.substr(0, 4) == u"\\\\?\\") return std::u16string(name);

    std::u16string n(name);
    std::replace(n.begin(), n.end(), u'/', u'\\');

    if (n.size() >= 2 && n[0] == u'\\' && n[1] == u'\\') {
        // \\server\share\rest: the share is the root.
        size_t server_end = n.find(u'\\', 2);
        if (server_end == std::u16string::npos) return win32_normal_path(n, u"", false);
        size_t share_end = n.find(u'\\', server_end + 1);
        if (share_end == std::u16string::npos) return win32_normal_path(n, u"", false);
        return win32_normal_path(n.substr(0, share_end), std::u16string_view(n).substr(share_end + 1), false);
    }
    if (n.size() >= 2 && is_drive_letter(n[0]) && n[1] == u':') {
        if (n.size() >= 3 && n[2] == u'\\')
            return win32_normal_path(n.substr(0, 2), std::u16string_view(n).substr(3), true);
        // C:x is relative to the current directory of the drive. Only C: has
        // one; any other drive's is its root.
        if (upper(n[0]) == u'C') {
            std::string cwd = host_cwd();
            if (cwd.empty()) return std::nullopt;
            std::u16string rest = dos_path_from_host(cwd).substr(3);
            if (n.size() > 2) {
                rest += u'\\';
                rest.append(n, 2);
            }
            return win32_normal_path(u"C:", rest, true);
        }
        return win32_normal_path(std::u16string{upper(n[0]), u':'}, std::u16string_view(n).substr(2), true);
    }
    if (n[0] == u'\\') return win32_normal_path(u"C:", std::u16string_view(n).substr(1), true);

    std::string cwd = host_cwd();
    if (cwd.empty()) return std::nullopt;
    std::u16string base = dos_path_from_host(cwd);
    return win32_normal_path(u"C:", base.substr(3) + u"\\" + n, true);
}

} // namespace moss

namespace {

// Copies `s` out by the Win32 convention: the length without the terminator
// when it fits, else the size needed with it (and the buffer is not touched).
DWORD copy_out(const std::u16string &s, DWORD size, LPWSTR buffer)
{
    if (!buffer || size <= s.size()) return (DWORD)(s.size() + 1);
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = 0;
    return (DWORD)s.size();
}

} // namespace

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view n(name, wcslen(name));
    std::optional<std::u16string> full = moss::full_path_name(n);
    if (!full) {
        // An empty name, or a relative one when the host cannot tell the
        // current directory.
        SetLastError(n.empty() ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return 0;
    }
    DWORD r = copy_out(*full, size, buffer);
    if (r == full->size() && file_part) {
        size_t last = full->rfind(u'\\');
        *file_part = (last == std::u16string::npos || last + 1 == full->size()) ? nullptr : buffer + last + 1;
    }
    return r;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer)
{
    std::string cwd = moss::host_cwd();
    if (cwd.empty()) {
        moss::fail_errno();
        return 0;
    }
    return copy_out(moss::dos_path_from_host(cwd), size, buffer);
}
