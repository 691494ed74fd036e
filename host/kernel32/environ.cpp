// SPDX-License-Identifier: MIT
// The Win32 environment over the host's: names match case-insensitively, an
// exact match first. Names and values convert losslessly from the host's bytes.
// Described in docs/host-layer.md, "Environment".
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/environment.h"
#include "../internal/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace moss {

namespace {

// The environment entry named `name`, exact match first.
const char *find_entry(const std::string &name)
{
    if (name.empty() || name.find('=') != std::string::npos) return nullptr;
    const char *fallback = nullptr;
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        if (!eq) continue;
        std::string_view entry_name(*e, (size_t)(eq - *e));
        if (entry_name == name) return eq + 1;
        if (!fallback && equal_ignore_case_utf8(entry_name, name)) fallback = eq + 1;
    }
    return fallback;
}

} // namespace

bool is_handover_variable(std::string_view entry)
{
    for (const char *v : handover_variables) {
        size_t n = strlen(v);
        if (entry.size() >= n && entry.compare(0, n, v) == 0 && (entry.size() == n || entry[n] == '=')) return true;
    }
    return false;
}

std::vector<char *> child_environment(const std::vector<std::string> &extra,
                                      const std::vector<std::string_view> &dropped)
{
    size_t n = 0;
    for (char **e = environ; e && *e; e++) n++;
    std::vector<char *> out;
    out.reserve(n + extra.size() + 1);
    for (char **e = environ; e && *e; e++) {
        const char *entry = *e;
        // Only what starts like a hand-over variable is asked about further.
        if (entry[0] == handover_prefix[0] && is_handover_variable(entry)) continue;
        bool passed = true;
        for (const std::string &x : extra) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && std::strncmp(entry, x.c_str(), eq + 1) == 0) passed = false;
        }
        for (std::string_view d : dropped)
            if (std::strncmp(entry, d.data(), d.size()) == 0) passed = false;
        if (passed) out.push_back(*e);
    }
    for (const std::string &x : extra) out.push_back(const_cast<char *>(x.c_str()));
    out.push_back(nullptr);
    return out;
}

std::string encode_units(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        const char32_t u = code_point_at(s.data(), s.size(), i);
        // The NUL unit in its two-byte form; an unpaired surrogate takes the
        // three-byte form of any other unit.
        if (u == 0)
            out += "\xc0\x80";
        else
            put_utf8(u, [&](char c) { out += c; });
    }
    return out;
}

std::optional<std::u16string> decode_units(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        // C0 80 is the NUL unit and nothing else; no other overlong form.
        if (c == 0xc0 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0x80) {
            out += u'\0';
            i += 2;
            continue;
        }
        char32_t v;
        const size_t len = c ? utf8_sequence_at(s, i, &v, true) : 0;
        if (!len) return std::nullopt;
        i += len;
        put_utf16(v, out);
    }
    return out;
}

std::string encode_startup(DWORD flags, WORD show, const WCHAR *title)
{
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%x,%x", (unsigned)flags, (unsigned)show);
    std::string out = numbers;
    // Without a title the third field is absent; an empty title is an empty one.
    if (title) {
        out += ',';
        out += encode_units(std::u16string_view(title));
    }
    return out;
}

std::optional<startup_handover> decode_startup(std::string_view s)
{
    auto number = [](std::string_view f) -> std::optional<unsigned long> {
        if (f.empty() || f.size() > 8) return std::nullopt;
        unsigned long v = 0;
        for (char c : f) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + (unsigned long)d;
        }
        return v;
    };
    const size_t a = s.find(',');
    if (a == std::string_view::npos) return std::nullopt;
    const size_t b = s.find(',', a + 1);
    std::optional<unsigned long> flags = number(s.substr(0, a));
    std::optional<unsigned long> show = number(s.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
    if (!flags || !show || *show > 0xffff) return std::nullopt;
    startup_handover out;
    out.flags = (DWORD)*flags;
    out.show = (WORD)*show;
    if (b != std::string_view::npos) {
        out.title = decode_units(s.substr(b + 1));
        if (!out.title) return std::nullopt;
    }
    return out;
}

bool is_win32_path_list(std::string_view list)
{
    if (list.find_first_of(";\\") != std::string_view::npos) return true;
    return list.size() >= 2 && ((list[0] | 0x20) >= 'a' && (list[0] | 0x20) <= 'z') && list[1] == ':' &&
           (list.size() == 2 || list[2] == '/');
}

std::u16string win32_path_list(std::string_view list)
{
    if (is_win32_path_list(list)) return utf8_to_utf16(list);
    std::u16string out;
    auto next = [&out] {
        if (!out.empty()) out += u';';
    };
    auto is_slash = [](char c) { return c == '/'; };
    each_segment(
        list, [](char c) { return c == ':'; },
        [&](std::string_view dir) {
            if (dir.empty()) return;
            // After a link, ".." is its target's parent: the entry is resolved
            // as the kernel resolves it (a relative one against the current
            // directory), and one that leads nowhere names no directory.
            if (end_of_last_dot_dot(dir) != std::string_view::npos) {
                std::optional<std::u16string> dos = dos_file_name(dir);
                if (!dos) return;
                next();
                out += *dos;
                return;
            }
            next();
            if (dir[0] == '/') {
                out += dos_path_from_host(dir);
                return;
            }
            bool first = true;
            each_segment(dir, is_slash, [&](std::string_view name) {
                if (name.empty()) return;
                if (!first) out += u'\\';
                append_dos_component(name, out);
                first = false;
            });
        });
    return out;
}

} // namespace moss

// PATH and PATHEXT are views for Win32 callers; the process's environment,
// and so every child's, has the host's values (see moss::win32_path_list).
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    if (!name) return moss::fail(ERROR_INVALID_PARAMETER);
    std::string key = moss::utf16_to_utf8(name);
    const char *value = moss::find_entry(key);
    // Windows always defines PATHEXT, the host never does. Without one, Win32
    // callers see the list a search takes by default, then an empty entry:
    // host programs have no extension, so a search tries the bare name last.
    // Windows has no empty variables, so an empty one is as unset; any other
    // value the host sets is taken as it is.
    if ((!value || !*value) && moss::equal_ignore_case_utf8(key, "PATHEXT")) value = ".bat;.com;.cmd;.exe;";
    if (!value || moss::is_handover_variable(key)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string v = moss::equal_ignore_case_utf8(key, "PATH") ? moss::win32_path_list(value)
                                                                 : moss::utf8_to_utf16(value);
    if (!buffer || v.size() + 1 > size) return (DWORD)(v.size() + 1);
    std::memcpy(buffer, v.c_str(), (v.size() + 1) * sizeof(WCHAR));
    if (v.empty()) SetLastError(ERROR_SUCCESS);
    return (DWORD)v.size();
}
