// SPDX-License-Identifier: MIT
// File queries: attributes, and the first match of a wildcard search.
// Described in docs/host-layer.md, "Files".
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

// `out` = the DOS name of host name `s`, reusing out's storage.
void assign_dos_component(std::string_view s, std::u16string &out)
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

// A wildcard search's directory part and its last component, the pattern.
void split_pattern(std::u16string_view full, std::u16string &dir, std::u16string &pat)
{
    const size_t sep = full.find_last_of(u"\\/");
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
}

// The listing of the directory that `dir` names, and its host path. The
// directory as written is read straight away (its open is the lookup); only
// when it is missing as written is it looked for without regard to case.
// Null with the Win32 error set when there is none.
std::shared_ptr<const dir_listing> listing_of(const std::u16string &dir, std::string *host_dir)
{
    DWORD error = 0;
    std::optional<std::string> as_written = host_path_as_written(dir, &error);
    if (!as_written) {
        SetLastError(error);
        return nullptr;
    }
    *host_dir = *as_written;
    std::shared_ptr<const dir_listing> l = read_listing(*host_dir);
    if (!l && errno == ENOENT) {
        lookup_stat seen;
        std::optional<std::string> found = host_path(dir, &error, &seen);
        if (!found) {
            SetLastError(error);
            return nullptr;
        }
        // A directory the lookup found missing is not read for it again.
        if (seen.err == ENOENT || seen.err == ENOTDIR) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return nullptr;
        }
        *host_dir = *found;
        l = read_listing(*host_dir, seen.err == 0 && S_ISDIR(seen.st.st_mode) ? &seen.st : nullptr);
    }
    if (!l) SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
    return l;
}

// The names of `l` that match `pat`, in the order Windows gives them: "."
// and ".." first (a drive's root has neither), the rest in case-folded order,
// so that the first match does not depend on the order the host lists them in.
std::vector<std::string> matching_names(const dir_listing &l, std::u16string_view pat, bool root)
{
    std::vector<std::pair<std::u16string, std::string>> names; // (folded key, name)
    std::u16string dos_name;
    l.each_starting(pat, [&](std::string_view n) {
        if (root && (n == "." || n == "..")) return;
        assign_dos_component(n, dos_name);
        if (dos_name.size() >= MAX_PATH || !pattern_match(pat, dos_name)) return;
        std::u16string key = n == "." ? u"\x01" : n == ".." ? u"\x02" : u"\x03";
        for (char16_t c : dos_name) key += fold_case(c);
        names.emplace_back(std::move(key), std::string(n));
    });
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto &entry : names) out.push_back(std::move(entry.second));
    return out;
}

// Fills `data` for entry `name` of `host_dir`: one statx gives the type,
// size, times and the birth time where the file system records one. A link
// that leads nowhere is still an entry of the directory. False when the
// entry has gone since the directory was read.
bool fill_find_data(const std::string &host_dir, const std::string &name, WIN32_FIND_DATAW *data)
{
    std::string path = host_dir;
    if (path.back() != '/') path += '/';
    path += name;
    struct statx stx;
    const unsigned want = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(AT_FDCWD, path.c_str(), 0, want, &stx) != 0 &&
        ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, want, &stx) != 0)
        return false;
    struct stat st = {};
    st.st_mode = stx.stx_mode;
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = attributes_of(path, st);
    const FILETIME mtime = filetime(timespec_of(stx.stx_mtime));
    data->ftCreationTime = stx.stx_mask & STATX_BTIME ? filetime(timespec_of(stx.stx_btime)) : mtime;
    data->ftLastAccessTime = filetime(timespec_of(stx.stx_atime));
    data->ftLastWriteTime = mtime;
    const uint64_t size = S_ISDIR(stx.stx_mode) ? 0 : (uint64_t)stx.stx_size;
    data->nFileSizeHigh = (DWORD)(size >> 32);
    data->nFileSizeLow = (DWORD)(size & 0xffffffffu);
    // The name as the pattern saw it: one that leads back to this entry.
    std::u16string w;
    assign_dos_component(name, w);
    std::copy(w.begin(), w.end(), data->cFileName);
    return true;
}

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
    moss::lookup_stat seen;
    std::optional<std::string> path = moss::host_path(std::u16string_view(name, wcslen(name)), &error, &seen);
    if (!path) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (seen.err) {
        SetLastError(seen.err == ENOENT && seen.parent_dir ? ERROR_FILE_NOT_FOUND
                                                           : moss::missing_error(*path, seen.err));
        return INVALID_FILE_ATTRIBUTES;
    }
    return moss::attributes_of(*path, seen.st);
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
{
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string dir, pat;
    moss::split_pattern(std::u16string_view(pattern, wcslen(pattern)), dir, pat);
    std::string host_dir;
    std::shared_ptr<const moss::dir_listing> l = moss::listing_of(dir, &host_dir);
    if (!l) return INVALID_HANDLE_VALUE;
    const bool root = host_dir.find_first_not_of('/') == std::string::npos;
    for (const std::string &name : moss::matching_names(*l, pat, root))
        if (moss::fill_find_data(host_dir, name, data)) return moss::handle_from_object(new moss::find_search());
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
