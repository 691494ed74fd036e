// SPDX-License-Identifier: MIT
// Paths: the Win32 full-path rules, the current directory, and the mapping
// between DOS paths and host paths. Drive C: is the host's root; no other
// drive and no UNC name names anything on the host.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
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

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t upper(char16_t c) { return (char16_t)ascii_upper(c); }

// The segments of `s` with the empty ones and "." dropped and each ".."
// taking the one before, as the host takes them.
template <class Char, class Sep>
std::vector<std::basic_string_view<Char>> folded_segments(std::basic_string_view<Char> s, Sep is_sep)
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

// Folds ".", ".." and repeated slashes of a host path lexically; the result
// is absolute ("/" for the root) and has no trailing slash.
std::string fold_host(std::string_view path)
{
    // Most paths (the current directory as the host gives it) are folded
    // already: an absolute path of segments that are not empty, "." or "..".
    bool folded = !path.empty() && path[0] == '/' && (path.size() == 1 || path.back() != '/');
    for (size_t i = 1; folded && i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        // A segment ends at i; it began after the previous slash.
        const size_t start = path.rfind('/', i - 1) + 1;
        const std::string_view seg = path.substr(start, i - start);
        if (path.size() > 1 && (seg.empty() || seg == "." || seg == "..")) folded = false;
    }
    if (folded) return std::string(path);
    const std::vector<std::string_view> parts = folded_segments(path, [](char c) { return c == '/'; });
    std::string out;
    for (std::string_view p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? std::string("/") : out;
}

// The segments of `rest` folded by the Win32 rules, joined behind `root`.
// `root` has no trailing separator ("C:" or "\\server\share"); a drive root
// always keeps its backslash.
std::u16string fold_segments(std::u16string root, std::u16string_view rest, bool drive)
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

// The entry of listing `l` that matches `name` case-insensitively: the name
// itself when it is there, else of several the first in byte order.
std::optional<std::string_view> best_entry(const dir_listing &l, std::string_view name)
{
    // Compared as equal_ignore_case of the two in UTF-16; two ASCII names
    // byte by byte, without converting them.
    // An ASCII name matches only an ASCII entry of its own length (no unit
    // outside ASCII folds into it), so other entries are passed over by their
    // length alone; the name is converted only when it is not ASCII.
    const bool name_ascii = is_ascii(name);
    const std::u16string wanted = name_ascii ? std::u16string() : utf8_to_utf16(name);
    std::optional<std::string_view> best;
    auto consider = [&](std::string_view entry) __attribute__((always_inline))
    {
        if (name_ascii && entry.size() != name.size()) return;
        if (entry == "." || entry == ".." || (best && *best == name)) return;
        if (entry == name) {
            best = entry; // the name as written wins
            return;
        }
        if (name_ascii) {
            for (size_t i = 0; i < entry.size(); i++)
                if ((unsigned char)entry[i] >= 0x80 ||
                    ascii_upper((unsigned char)entry[i]) != ascii_upper((unsigned char)name[i]))
                    return;
        } else if (!equal_ignore_case(utf8_to_utf16(entry), wanted))
            return;
        if (!best || entry < *best) best = entry;
    };
    // Nor can an entry whose first two bytes are other ASCII characters.
    if (name_ascii)
        l.each_starting(std::u16string(name.begin(), name.begin() + (ptrdiff_t)std::min<size_t>(name.size(), 2)),
                        consider);
    else
        l.each(consider);
    return best;
}

// The same in directory `dir`. `known`: a stat of `dir` just made.
std::optional<std::string> match_entry(const std::string &dir, std::string_view name,
                                       const struct stat *known = nullptr)
{
    std::shared_ptr<const dir_listing> l = read_listing(dir.empty() ? "/" : dir, known);
    if (!l) return std::nullopt;
    std::optional<std::string_view> best = best_entry(*l, name);
    if (!best) return std::nullopt;
    return std::string(*best);
}

// The full path of `name` by the Win32 rules, without looking at the disk;
// empty for an empty name, or a relative one when the current directory is
// not known.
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
        if (server_end == std::u16string::npos) return fold_segments(n, u"", false);
        size_t share_end = n.find(u'\\', server_end + 1);
        if (share_end == std::u16string::npos) return fold_segments(n, u"", false);
        return fold_segments(n.substr(0, share_end), std::u16string_view(n).substr(share_end + 1), false);
    }
    if (n.size() >= 2 && is_letter(n[0]) && n[1] == u':') {
        if (n.size() >= 3 && n[2] == u'\\')
            return fold_segments(n.substr(0, 2), std::u16string_view(n).substr(3), true);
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
            return fold_segments(u"C:", rest, true);
        }
        return fold_segments(std::u16string{upper(n[0]), u':'}, std::u16string_view(n).substr(2), true);
    }
    if (n[0] == u'\\') return fold_segments(u"C:", std::u16string_view(n).substr(1), true);

    std::string cwd = host_cwd();
    if (cwd.empty()) return std::nullopt;
    std::u16string base = dos_path_from_host(cwd);
    return fold_segments(u"C:", base.substr(3) + u"\\" + n, true);
}

} // namespace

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
    if (rest.size() < 2 || !is_letter(rest[0]) || rest[1] != u':' || (rest.size() > 2 && !separator(rest[2])))
        return std::u16string();
    return std::u16string(rest);
}

// A verbatim drive path: its segments as they stand (trailing dots and blanks
// kept), only empty and "." segments dropped and ".." taking the one before,
// as the host would take them anyway.
std::u16string verbatim_path(std::u16string_view drive_path)
{
    std::u16string out(drive_path.substr(0, 2));
    const std::vector<std::u16string_view> segs = folded_segments(drive_path.substr(2), separator);
    out += u'\\';
    for (size_t k = 0; k < segs.size(); k++) {
        if (k) out += u'\\';
        out += segs[k];
    }
    if (!segs.empty() && separator(drive_path.back())) out += u'\\';
    return out;
}

void stat_path(const std::string &path, lookup_stat *seen)
{
    if (!seen) return;
    *seen = lookup_stat();
    if (::stat(path.c_str(), &seen->st) != 0) seen->err = errno;
}

} // namespace

namespace {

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
    if (!full || full->size() < 3 || upper((*full)[0]) != u'C' || (*full)[1] != u':' || (*full)[2] != u'\\') {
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

// The host path of `dos` with every component as written, with no trailing
// slash ("/" for the root), and `*trailing_sep`. None with `*error` set when it
// names nothing on the host.
std::optional<std::string> exact_host_path(std::u16string_view dos, DWORD *error, bool *trailing_sep)
{
    std::optional<std::vector<std::string>> parts = host_parts(dos, error, trailing_sep);
    if (!parts) return std::nullopt;
    if (parts->empty()) return std::string("/");
    std::string exact;
    for (const std::string &p : *parts) (exact += '/') += p;
    return exact;
}

} // namespace

std::optional<std::string> host_path_as_written(std::u16string_view dos, DWORD *error)
{
    bool trailing_sep = false;
    std::optional<std::string> exact = exact_host_path(dos, error, &trailing_sep);
    if (!exact || *exact == "/") return exact;
    if (trailing_sep) *exact += '/';
    return exact;
}

namespace {

// `exact`, a host path whose name is missing as written, with each component
// that is missing as written matched in its directory (best_entry); from the
// first component that has no match on, the rest stays as written. Mostly
// only the last one is missing: when its parent exists as written, the match
// starts there, on the parent's stat. `*seen` gets what a stat of the result
// gives; a component that is not there in any case fails the whole path as
// its own lookup failed, the components before it leading where they led.
std::string matched_host_path(const std::string &exact, const std::string &tail, lookup_stat *seen)
{
    std::vector<std::string_view> parts;
    each_segment(
        std::string_view(exact), [](char c) { return c == '/'; },
        [&](std::string_view seg) {
            if (!seg.empty()) parts.push_back(seg);
        });
    const std::string parent = exact.substr(0, exact.rfind('/'));
    struct stat pst;
    const bool from_parent = ::stat(parent.empty() ? "/" : parent.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode);
    std::string cur = from_parent ? parent : std::string();
    size_t k = from_parent ? parts.size() - 1 : 0;
    int missing = ENOENT;
    for (; k < parts.size(); k++) {
        const bool at_parent = from_parent && k + 1 == parts.size();
        std::string cand = cur + "/" + std::string(parts[k]);
        struct stat lst;
        if (!at_parent && ::lstat(cand.c_str(), &lst) == 0) {
            cur = std::move(cand);
            continue;
        }
        if (!at_parent) missing = errno;
        std::optional<std::string> m = match_entry(cur, parts[k], at_parent ? &pst : nullptr);
        if (!m) break;
        cur += "/" + *m;
    }
    const bool unmatched = k < parts.size();
    // With ENOENT, the directories before the component exist.
    const bool in_directory = missing == ENOENT && k + 1 == parts.size();
    for (; k < parts.size(); k++) (cur += "/") += parts[k];
    if (unmatched && seen)
        *seen = lookup_stat{missing, {}, in_directory};
    else
        stat_path(cur + tail, seen);
    return cur + tail;
}

} // namespace

std::optional<std::string> host_path(std::u16string_view dos, DWORD *error, lookup_stat *seen)
{
    bool trailing_sep = false;
    std::optional<std::string> exact = exact_host_path(dos, error, &trailing_sep);
    if (!exact) return std::nullopt;
    if (*exact == "/") {
        stat_path("/", seen);
        return exact;
    }
    const std::string tail = trailing_sep ? "/" : "";
    // One stat of the name as written settles the common cases: it exists
    // (links followed), or it cannot be reached for another reason than a
    // missing name. The caller gets that stat and need not make its own.
    struct stat st;
    if (::stat(exact->c_str(), &st) == 0) {
        if (seen) *seen = lookup_stat{0, st, false};
        return *exact + tail;
    }
    if (errno != ENOENT) {
        if (seen) *seen = lookup_stat{errno, {}, false};
        return *exact + tail;
    }
    return matched_host_path(*exact, tail, seen);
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
    const std::string folded = fold_host(host);
    std::u16string out = u"C:";
    if (folded == "/") return out + u'\\';
    // Each component on its own: a backslash in one is not a separator.
    each_segment(
        std::string_view(folded).substr(1), [](char c) { return c == '/'; },
        [&](std::string_view seg) {
            out += u'\\';
            append_dos_component(seg, out);
        });
    return out;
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

namespace moss {
namespace {

// The host path that an absolute host name leads to, as the kernel takes
// it: through the last ".." the name is resolved on the disk (after a link,
// ".." is the parent of its target), the rest is folded lexically, so links
// in it stay as they are. None when the part up to that ".." leads nowhere.
std::optional<std::string> kernel_folded(const std::string &abs)
{
    size_t cut = std::string::npos;
    for (size_t i = 0; i + 1 < abs.size(); i++)
        if (abs[i] == '.' && abs[i + 1] == '.' && (i == 0 || abs[i - 1] == '/') &&
            (i + 2 == abs.size() || abs[i + 2] == '/'))
            cut = i + 2;
    if (cut == std::string::npos) return fold_host(abs);
    std::unique_ptr<char, decltype(&free)> real(realpath(abs.substr(0, cut).c_str(), nullptr), &free);
    if (!real) return std::nullopt;
    return fold_host(std::string(real.get()) + "/" + abs.substr(cut));
}

} // namespace

} // namespace moss

// The DOS path of a host file name (UTF-8), in process-heap memory the caller
// may hold on to; null when the name is empty, or its directory does not exist.
WCHAR *moss_get_dos_file_name(const char *unix_name)
{
    if (!unix_name || !*unix_name) return nullptr;
    std::optional<std::string> abs = moss::absolute_host_path(unix_name);
    if (!abs) return nullptr;
    std::optional<std::string> folded = moss::kernel_folded(*abs);
    if (!folded) return nullptr;
    std::string dir = folded->substr(0, std::max<size_t>(folded->rfind('/'), 1));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;

    // Bytes that are not UTF-8 convert losslessly (65010), and what a Win32
    // name cannot hold is carried by the name mapping.
    std::u16string dos = moss::dos_path_from_host(*folded);
    auto *out = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, (dos.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::copy(dos.begin(), dos.end(), out);
    out[dos.size()] = 0;
    return out;
}
