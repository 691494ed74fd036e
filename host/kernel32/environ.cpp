// The Win32 environment over the host's: names match case-insensitively, an
// exact match first. Values are converted from UTF-8.
#include "../internal/layer.h"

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
    for (const char *v : {handover_cmdline, handover_startup, handover_pid}) {
        size_t n = strlen(v);
        if (entry.size() >= n && entry.compare(0, n, v) == 0 && (entry.size() == n || entry[n] == '=')) return true;
    }
    return false;
}

std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> out;
    for (char **e = environ; e && *e; e++) {
        std::string_view entry(*e);
        if (is_handover_variable(entry)) continue;
        bool replaced = false;
        for (const std::string &x : extra) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && entry.size() > eq && entry.compare(0, eq + 1, x, 0, eq + 1) == 0)
                replaced = true;
        }
        if (!replaced) out.emplace_back(entry);
    }
    for (const std::string &x : extra) out.push_back(x);
    return out;
}

std::string encode_units(std::u16string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 4);
    for (char16_t c : s)
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
    return out;
}

std::optional<std::u16string> decode_units(std::string_view s)
{
    if (s.size() % 4) return std::nullopt;
    std::u16string out;
    for (size_t i = 0; i < s.size(); i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; k++) {
            char c = s[i + k];
            unsigned d;
            if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
            else return std::nullopt;
            v = v * 16 + d;
        }
        out += (char16_t)v;
    }
    return out;
}

} // namespace moss

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    if (!name) return moss::fail(ERROR_INVALID_PARAMETER);
    std::string key = moss::utf16_to_utf8(name);
    const char *value = moss::find_entry(key);
    // Windows always defines PATHEXT, the host never does. Without one, Win32
    // callers see the list a search takes by default, so only the errors that
    // name a missing variable change. A view: no child's environment gets it.
    // A value the host does set, an empty one included, is taken as it is.
    if (!value && moss::equal_ignore_case_utf8(key, "PATHEXT")) value = ".bat;.com;.cmd;.exe";
    if (!value || moss::is_handover_variable(key)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string v = moss::utf8_to_utf16(value);
    if (!buffer || v.size() + 1 > size) return (DWORD)(v.size() + 1);
    std::memcpy(buffer, v.c_str(), (v.size() + 1) * sizeof(WCHAR));
    if (v.empty()) SetLastError(ERROR_SUCCESS);
    return (DWORD)v.size();
}
