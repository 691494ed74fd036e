// SPDX-License-Identifier: MIT
// The mapping between DOS paths and host paths, without looking at the disk
// (docs/host-layer.md, "Device and verbatim prefixes" and "Host names and
// their DOS names"): a DOS path's host components as written, and a host
// name's DOS component, each the other's inverse.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/paths.h"

#include <vector>

namespace moss {

namespace {

// The segments of `s` with the empty ones and "." dropped and each ".."
// taking the one before, as the host takes them.
template <class Char, class Sep>
std::vector<std::basic_string_view<Char>> resolve_dot_segments(std::basic_string_view<Char> s, Sep is_sep)
{
    std::vector<std::basic_string_view<Char>> segs;
    each_segment(s, is_sep, [&](std::basic_string_view<Char> seg) {
        if (seg.size() == 2 && seg[0] == '.' && seg[1] == '.') {
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && !(seg.size() == 1 && seg[0] == '.'))
            segs.push_back(seg);
    });
    return segs;
}

} // namespace

std::string lexically_normal_host_path(std::string_view path)
{
    // Most paths (the current directory as the host gives it) are normal
    // already: an absolute path of segments that are not empty, "." or "..".
    bool normal = !path.empty() && path[0] == '/' && (path.size() == 1 || path.back() != '/');
    for (size_t i = 1; normal && i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        // A segment ends at i; it began after the previous slash.
        const size_t start = path.rfind('/', i - 1) + 1;
        const std::string_view seg = path.substr(start, i - start);
        if (path.size() > 1 && (seg.empty() || seg == "." || seg == "..")) normal = false;
    }
    if (normal) return std::string(path);
    const std::vector<std::string_view> parts = resolve_dot_segments(path, [](char c) { return c == '/'; });
    std::string out;
    for (std::string_view p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? std::string("/") : out;
}

namespace {

bool separator(char16_t c) { return c == u'\\' || c == u'/'; }

// The drive path behind a device or verbatim prefix ("\\.\" or "\\?\", in
// either slash), which names drive C: as the plain form does. `*verbatim` for
// "\\?\" written with backslashes, whose segments Win32 takes as they stand.
// Null when the name has no such prefix; empty when the prefix is not followed
// by a drive (a device, a UNC name), which names nothing on the host.
std::optional<std::u16string> after_prefix(std::u16string_view n, bool *verbatim)
{
    if (n.size() < 4 || !separator(n[0]) || !separator(n[1]) || (n[2] != u'?' && n[2] != u'.') || !separator(n[3]))
        return std::nullopt;
    *verbatim = n.substr(0, 4) == u"\\\\?\\";
    std::u16string_view rest = n.substr(4);
    if (rest.size() < 2 || !is_drive_letter(rest[0]) || rest[1] != u':' || (rest.size() > 2 && !separator(rest[2])))
        return std::u16string();
    return std::u16string(rest);
}

// A verbatim drive path: its segments as they stand (trailing dots and blanks
// kept), only empty and "." segments dropped and ".." taking the one before,
// as the host would take them anyway.
std::u16string verbatim_path(std::u16string_view drive_path)
{
    std::u16string out(drive_path.substr(0, 2));
    const std::vector<std::u16string_view> segs = resolve_dot_segments(drive_path.substr(2), separator);
    out += u'\\';
    for (size_t k = 0; k < segs.size(); k++) {
        if (k) out += u'\\';
        out += segs[k];
    }
    if (!segs.empty() && separator(drive_path.back())) out += u'\\';
    return out;
}

// The host path components of a DOS path, as written (UTF-8); `*trailing_sep`
// when it ends in a separator. Null with `*error` set when it names nothing on
// the host.
std::optional<std::vector<std::string>> host_parts(std::u16string_view dos, DWORD *error, bool *trailing_sep)
{
    std::optional<std::u16string> full;
    bool verbatim = false;
    if (std::optional<std::u16string> drive = after_prefix(dos, &verbatim)) {
        if (!drive->empty()) full = verbatim ? verbatim_path(*drive) : full_path_name(*drive);
    } else
        full = full_path_name(dos);
    if (!full || full->size() < 3 || ascii_upper((*full)[0]) != u'C' || (*full)[1] != u':' || (*full)[2] != u'\\') {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    std::u16string_view rest = std::u16string_view(*full).substr(3);
    *trailing_sep = !rest.empty() && rest.back() == u'\\';

    std::vector<std::string> parts;
    each_segment(
        rest, [](char16_t c) { return c == u'\\'; },
        [&](std::u16string_view seg) {
            if (!seg.empty()) parts.push_back(host_component(seg));
        });
    return parts;
}

} // namespace

std::optional<std::string> exact_host_path(std::u16string_view dos, DWORD *error, bool *trailing_sep)
{
    std::optional<std::vector<std::string>> parts = host_parts(dos, error, trailing_sep);
    if (!parts) return std::nullopt;
    if (parts->empty()) return std::string("/");
    std::string exact;
    for (const std::string &p : *parts) (exact += '/') += p;
    return exact;
}

std::optional<std::string> host_path_as_written(std::u16string_view dos, DWORD *error)
{
    bool trailing_sep = false;
    std::optional<std::string> exact = exact_host_path(dos, error, &trailing_sep);
    if (!exact || *exact == "/") return exact;
    if (trailing_sep) *exact += '/';
    return exact;
}

namespace {

constexpr char16_t reserved_base = 0xf000;

// A byte that no Win32 name holds anywhere in it (a dot or a blank only at
// the end, which the encoder sees to separately).
bool forbidden_byte(unsigned char b)
{
    return b != ' ' && b != '.' && reserved_name_unit((char16_t)(reserved_base + b));
}

} // namespace

void append_dos_component(std::string_view name, std::u16string &out)
{
    const size_t start = out.size();
    if (name == "." || name == "..") {
        out.append(name.begin(), name.end());
        return;
    }
    if (is_ascii(name)) {
        for (unsigned char c : name) out += forbidden_byte(c) ? (char16_t)(reserved_base + c) : (char16_t)c;
    } else {
        for (char16_t u : utf8_to_utf16(name)) {
            if (u < 0x80 && forbidden_byte((unsigned char)u))
                out += (char16_t)(reserved_base + u);
            else if (reserved_name_unit(u)) {
                // The character's own UTF-8 bytes, each as the byte rule's
                // escape: they turn back into those bytes, not into a byte
                // the code stands for.
                out += (char16_t)(0xdc00 + 0xe0 + (u >> 12));
                out += (char16_t)(0xdc00 + 0x80 + ((u >> 6) & 0x3f));
                out += (char16_t)(0xdc00 + 0x80 + (u & 0x3f));
            } else
                out += u;
        }
    }
    for (size_t i = out.size(); i > start && (out[i - 1] == u'.' || out[i - 1] == u' '); i--)
        out[i - 1] = (char16_t)(reserved_base + out[i - 1]);
}

std::string host_component(std::u16string_view name)
{
    std::string out;
    size_t run = 0;
    for (size_t i = 0; i < name.size(); i++) {
        if (!reserved_name_unit(name[i])) continue;
        out += utf16_to_utf8(name.substr(run, i - run));
        out += (char)(name[i] - reserved_base);
        run = i + 1;
    }
    if (run == 0) return utf16_to_utf8(name);
    out += utf16_to_utf8(name.substr(run));
    // Codes never make a "." or ".." (no host name is one: those are the
    // directory's own entries), which would lead elsewhere.
    if (out == "." || out == "..") return utf16_to_utf8(name);
    return out;
}

std::u16string dos_path_from_host(std::string_view host)
{
    const std::string normal = lexically_normal_host_path(host);
    std::u16string out = u"C:";
    if (normal == "/") return out + u'\\';
    // Each component on its own: a backslash in one is not a separator.
    each_segment(
        std::string_view(normal).substr(1), [](char c) { return c == '/'; },
        [&](std::string_view seg) {
            out += u'\\';
            append_dos_component(seg, out);
        });
    return out;
}

} // namespace moss
