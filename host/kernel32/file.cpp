// SPDX-License-Identifier: MIT
// File queries: attributes, and the first match of a wildcard search.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/paths.h"
#include "../internal/handles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moss {

namespace {

// Attributes of a file that exists, as Win32 reports them.
DWORD attributes_of(const std::string &path, const struct stat &st)
{
    DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (::access(path.c_str(), W_OK) != 0) a |= FILE_ATTRIBUTE_READONLY;
    return a;
}

// Win32 reports a missing leaf as "file not found" and a missing directory on
// the way as "path not found".
DWORD missing_error(const std::string &path, int err)
{
    if (err != ENOENT) return err == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(err);
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string dir = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Matches `name` against the glob `pat` (`*` any run, `?` one unit), ignoring case.
bool glob_match(std::u16string_view pat, std::u16string_view name)
{
    size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == u'*') {
            star = p++;
            resume = n;
        } else if (p < pat.size() && (pat[p] == u'?' || fold_case(pat[p]) == fold_case(name[n]))) {
            p++;
            n++;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else
            return false;
    }
    while (p < pat.size() && pat[p] == u'*') p++;
    return p == pat.size();
}

// The Win32 rules on top of the glob: a pattern ending in ".*" also matches a
// name without any dot by what stands before the ".*" ("*.*" thus matches
// every name, "name.*" matches "name").
bool pattern_match(std::u16string_view pat, std::u16string_view name)
{
    if (glob_match(pat, name)) return true;
    if (pat.size() >= 2 && pat.substr(pat.size() - 2) == u".*" && name.find(u'.') == std::u16string_view::npos)
        return glob_match(pat.substr(0, pat.size() - 2), name);
    return false;
}

// Whether `name` (host bytes) may match `pat` at all, judged before it is
// converted: the pattern's literal start against the name's, as long as both
// are ASCII (no unit outside ASCII folds into it, nor one inside out of it).
bool may_match(std::u16string_view pat, std::string_view name)
{
    for (size_t i = 0; i < pat.size() && i < name.size(); i++) {
        const unsigned p = pat[i], c = (unsigned char)name[i];
        if (p == u'*' || p == u'?' || p >= 0x80 || c >= 0x80) return true;
        if (ascii_upper(p) != ascii_upper(c)) return false;
    }
    return true;
}

// `out` = the DOS name of host name `s`, reusing out's storage.
void widen(std::string_view s, std::u16string &out)
{
    out.clear();
    append_dos_component(s, out);
}

FILETIME filetime(const struct timespec &ts)
{
    // 100-nanosecond intervals since 1601-01-01.
    const int64_t epoch_diff = 11644473600LL;
    int64_t t = ((int64_t)ts.tv_sec + epoch_diff) * 10000000LL + ts.tv_nsec / 100;
    if (t < 0) t = 0;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)((uint64_t)t & 0xffffffffu);
    ft.dwHighDateTime = (DWORD)((uint64_t)t >> 32);
    return ft;
}

struct timespec timespec_of(const struct statx_timestamp &t)
{
    struct timespec ts;
    ts.tv_sec = (time_t)t.tv_sec;
    ts.tv_nsec = (long)t.tv_nsec;
    return ts;
}

struct find_search : object_header {
    find_search() : object_header(object_kind::find) {}
};

} // namespace

} // namespace moss

DWORD GetFileAttributesW(LPCWSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD error = 0;
    // The lookup's own stat is the answer: the name is probed once.
    moss::host_probe probe;
    std::optional<std::string> path = moss::host_path(std::u16string_view(name, wcslen(name)), &error, &probe);
    if (!path) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (probe.err) {
        SetLastError(probe.err == ENOENT && probe.parent_dir ? ERROR_FILE_NOT_FOUND
                                                             : moss::missing_error(*path, probe.err));
        return INVALID_FILE_ATTRIBUTES;
    }
    return moss::attributes_of(*path, probe.st);
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
{
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The directory part names a directory; the last component is the pattern.
    std::u16string_view full(pattern, wcslen(pattern));
    size_t sep = full.find_last_of(u"\\/");
    std::u16string dir, pat;
    if (sep != std::u16string_view::npos) {
        dir = full.substr(0, sep + 1);
        pat = full.substr(sep + 1);
    } else if (full.size() >= 2 && full[1] == u':') {
        dir = full.substr(0, 2);
        pat = full.substr(2);
    } else {
        dir = u".";
        pat = full;
    }
    DWORD error = 0;
    // The directory as written is read straight away (its open is the lookup);
    // only when it is missing as written is it looked for without regard to
    // case, and the lookup's stat is the one a kept listing is checked against.
    std::optional<std::string> host_dir = moss::host_path_as_written(dir, &error);
    if (!host_dir) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // A directory read now is kept for the lookups that follow only when
    // the pattern matches in it, or it is the current directory (below).
    std::shared_ptr<const moss::dir_listing> l = moss::read_listing(*host_dir, nullptr, true);
    if (!l && errno == ENOENT) {
        moss::host_probe probe;
        host_dir = moss::host_path(dir, &error, &probe);
        if (!host_dir) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        const bool is_dir = probe.err == 0 && S_ISDIR(probe.st.st_mode);
        // A directory the lookup found missing is not read for it again.
        if (probe.err == ENOENT || probe.err == ENOTDIR) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        l = moss::read_listing(*host_dir, is_dir ? &probe.st : nullptr, true);
    }
    if (!l) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : moss::error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }

    // "." and ".." come first, as on Windows; a drive's root has neither.
    // The rest in case-folded order, so the first match does not depend on
    // the order the host lists them in.
    const bool root = host_dir->find_first_not_of('/') == std::string::npos;
    std::vector<std::pair<std::u16string, std::string>> names; // (folded key, name)
    std::u16string wide;
    // The few names that may match are looked at out of the walk's way,
    // which stays a tight loop.
    auto consider = [&](std::string_view n) __attribute__((noinline)) {
        if (root && (n == "." || n == "..")) return;
        moss::widen(n, wide);
        if (wide.size() >= MAX_PATH || !moss::pattern_match(pat, wide)) return;
        std::u16string key = n == "." ? u"\x01" : n == ".." ? u"\x02" : u"\x03";
        for (char16_t c : wide) key += moss::fold_case(c);
        names.emplace_back(std::move(key), std::string(n));
    };
    auto walk = [&](std::string_view n) __attribute__((always_inline)) {
        if (moss::may_match(pat, n)) consider(n);
    };
    // A pattern that starts with an ASCII literal passes over most names by
    // their first byte alone: a byte that folds to another letter, or
    // another ASCII character, cannot match it. So does a second ASCII
    // letter or digit (not a dot: "x.*" matches "x" too).
    const char16_t p0 = pat.empty() ? u'*' : pat[0];
    if (p0 != u'*' && p0 != u'?' && p0 < 0x80) {
        unsigned char low = 0, up = 0, low2 = 0, up2 = 0;
        moss::ascii_cases(p0, &low, &up);
        const char16_t p1 = pat.size() > 1 ? pat[1] : u'*';
        if ((p1 >= u'0' && p1 <= u'9') || (p1 >= u'a' && p1 <= u'z') || (p1 >= u'A' && p1 <= u'Z')) moss::ascii_cases(p1, &low2, &up2);
        l->each_starting(low, up, low2, up2, walk);
    } else
        l->each(walk);
    // A caller that found a name here tends to ask about others next to it
    // (the launcher's search tries each extension after its probe). The
    // current directory is where a bare name is looked up next, found or not
    // (the launcher's search starts there; a name it does not find there is
    // looked for there again by the binary type and the shell).
    moss::done_with_listing(l, !names.empty() || moss::last_seen_cwd(*host_dir));
    if (names.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::sort(names.begin(), names.end());

    for (auto &[key, n] : names) {
        std::string path = *host_dir;
        if (path.back() != '/') path += '/';
        path += n;
        // One statx gives the type, size, times and the birth time where the
        // file system records one. A link that leads nowhere is still an
        // entry of the directory.
        struct statx stx;
        const unsigned want = STATX_BASIC_STATS | STATX_BTIME;
        if (::statx(AT_FDCWD, path.c_str(), 0, want, &stx) != 0 &&
            ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, want, &stx) != 0)
            continue;
        struct stat st = {};
        st.st_mode = stx.stx_mode;
        *data = WIN32_FIND_DATAW{};
        data->dwFileAttributes = moss::attributes_of(path, st);
        const FILETIME mtime = moss::filetime(moss::timespec_of(stx.stx_mtime));
        data->ftCreationTime = stx.stx_mask & STATX_BTIME ? moss::filetime(moss::timespec_of(stx.stx_btime)) : mtime;
        data->ftLastAccessTime = moss::filetime(moss::timespec_of(stx.stx_atime));
        data->ftLastWriteTime = mtime;
        uint64_t size = S_ISDIR(stx.stx_mode) ? 0 : (uint64_t)stx.stx_size;
        data->nFileSizeHigh = (DWORD)(size >> 32);
        data->nFileSizeLow = (DWORD)(size & 0xffffffffu);
        // The name as the pattern saw it: one that leads back to this entry.
        std::u16string w;
        moss::widen(n, w);
        std::copy(w.begin(), w.end(), data->cFileName);
        return moss::handle_from_object(new moss::find_search());
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL FindClose(HANDLE find)
{
    if (auto *s = moss::object_as<moss::find_search>(find, moss::object_kind::find)) {
        delete s;
        return TRUE;
    }
    return moss::fail(ERROR_INVALID_HANDLE);
}
