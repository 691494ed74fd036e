// SPDX-License-Identifier: MIT
// Paths: the Win32 full-path rules, DOS names to host names and back, and
// directory listings.
//
// What gives a host path, and what it looks at:
//   host_path             a DOS path, each component missing as written
//                         matched without regard to case (stats, listings)
//   host_path_as_written  a DOS path, every component as written (no disk)
//   exact_host_path       the same without a trailing slash (no disk)
//   host_component        one DOS path component (no disk)
//   absolute_host_path    a host path, against the current directory (no disk)
//   lexically_normal_host_path
//                         an absolute host path, "." and ".." resolved
//                         lexically (no disk)
//   kernel_resolved_path  an absolute host path, ".." resolved as the kernel
//                         resolves it (realpath up to the last "..")
//   dos_file_name         the DOS name of a host name, resolved so (stats)
//   host_cwd              the current directory
// And the other way, a DOS path: full_path_name by the Win32 rules (no disk),
// dos_path_from_host for a whole host path, append_dos_component and
// dos_component for one host name.
//
// Defined by concern in host/kernel32/: full_path.cpp (the Win32 full-path
// rules, the current directory), name_mapping.cpp (DOS and host names, no
// disk), case_lookup.cpp (host_path), dos_file_name.cpp
// (kernel_resolved_path, dos_file_name), dircache.cpp (read_listing).
#pragma once

#include <windows.h>

#include "dirents.h"
#include "text.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace moss {

// Calls `f` with each run of `s` between separators (`is_sep`), in order,
// the empty ones before, between and after separators included.
template <class Char, class Sep, class F> void each_segment(std::basic_string_view<Char> s, Sep is_sep, F &&f)
{
    for (size_t i = 0;;) {
        size_t j = i;
        while (j < s.size() && !is_sep(s[j])) j++;
        f(s.substr(i, j - i));
        if (j == s.size()) return;
        i = j + 1;
    }
}

// An ASCII letter of either case, as a drive letter is.
inline bool is_drive_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
// The full path of `name` by the Win32 rules (GetFullPathNameW's), without
// looking at the disk; none for an empty name, or a relative one when the
// current directory is not known.
std::optional<std::u16string> full_path_name(std::u16string_view name);

// The host path that a DOS path names, with case-insensitive matching of each
// missing component. Empty with `*error` set when it names nothing on the host
// (another drive, a UNC name): ERROR_PATH_NOT_FOUND.
// `\\?\C:\...` and `\\.\C:\...` (either slash) name drive C: too; after `\\?\`
// the segments are taken as they stand (trailing dots and blanks kept).
// `seen`, when given, gets what a stat (links followed) of the result gives,
// so that the caller need not look the name up again.
struct lookup_stat {
    int err = 0; // 0: `st` holds the stat; else its errno
    struct ::stat st = {};
    bool parent_dir = false; // with ENOENT: the parent is known to be a directory
};
std::optional<std::string> host_path(std::u16string_view dos, DWORD *error, lookup_stat *seen = nullptr);
// The host path of a DOS path with every component as written, without
// looking at the disk: what host_path gives when the name exists as written.
std::optional<std::string> host_path_as_written(std::u16string_view dos, DWORD *error);
// The same with no trailing slash ("/" for the root), and `*trailing_sep`
// when the DOS path ends in a separator.
std::optional<std::string> exact_host_path(std::u16string_view dos, DWORD *error, bool *trailing_sep);
// The DOS path (C:\...) of an absolute host path, lexically, each component
// as dos_component gives it.
std::u16string dos_path_from_host(std::string_view host);
// One host name (bytes, no slash) as one DOS path component, and back: the
// only conversion between the two, so that every host name has a DOS name
// that leads back to it and only to it. A byte that no Win32 name may hold
// (`\`, `: * ? " < > |`, 1 to 31) and each of the trailing dots and blanks
// (which the full-path rules strip) becomes U+F000 plus the byte; a host
// character that is itself one of those codes is written as its three UTF-8
// bytes, by the byte rule's escapes; the rest converts by the byte rule.
// "." and ".." stay. host_component turns each such code back into its
// byte, and takes the rest by the byte rule, so that a DOS name typed by
// hand means what it always meant.
void append_dos_component(std::string_view host_name, std::u16string &out);
inline std::u16string dos_component(std::string_view host_name)
{
    std::u16string out;
    append_dos_component(host_name, out);
    return out;
}
std::string host_component(std::u16string_view dos_name);
// Whether `unit` is one of the codes that host_component turns into a byte.
inline bool reserved_name_unit(char16_t unit)
{
    if (unit <= 0xf000 || unit > 0xf07f) return false;
    const unsigned b = unit - 0xf000u;
    return b < 0x20 || b == ' ' || b == '.' || b == '"' || b == '*' || b == ':' || b == '<' || b == '>' || b == '?' ||
           b == '\\' || b == '|';
}
// The host's current directory, or empty when the host cannot tell it (the
// directory was removed, for instance).
std::string host_cwd();
// A host path made absolute against the current directory (an absolute one as
// it is), lexically; none when a relative name meets an unknown directory.
std::optional<std::string> absolute_host_path(std::string_view host);
// An absolute host path with ".", ".." and repeated slashes resolved
// lexically, as the host would take them if no component were a link: the
// result is absolute ("/" for the root) and has no trailing slash.
std::string lexically_normal_host_path(std::string_view path);
// The host path that an absolute host name leads to, as the kernel takes
// it: through the last ".." the name is resolved on the disk (after a link,
// ".." is the parent of its target), the rest lexically, so links in it stay
// as they are. None when the part up to that ".." leads nowhere.
std::optional<std::string> kernel_resolved_path(const std::string &abs);
// Where the last ".." component of a host path ends (just past its dots), or
// npos when it has none.
size_t end_of_last_dot_dot(std::string_view path);
// The DOS name of a host file name (moss_get_dos_file_name): made absolute,
// resolved as the kernel resolves it, and converted; none when the name is
// empty or its directory does not exist.
std::optional<std::u16string> dos_file_name(std::string_view host);
// The entries of a host directory as one read saw them, "." and ".." included,
// in the host's order (dircache.cpp). Immutable once made.
struct dir_listing {
    // getdents64's records, with 8 zero bytes behind them so that a name can
    // be measured a word at a time.
    std::unique_ptr<char[]> records;
    size_t records_size = 0;
    size_t capacity = 0; // the bytes `records` has room for

    template <class F> void each(F &&f) const
    {
        each_dirent(records.get(), records_size, [&](const char *at) { f(name_of(at)); });
    }
    // The same for the names that may begin with `start` without regard to
    // case, passed over by their first two bytes where `start` allows: a
    // byte that is ASCII and no case of the unit there cannot match it. Each
    // of the first two units of `start` counts while it is ASCII and no `*`,
    // `?` or `.` (a pattern's ".*" also matches a name without the dot).
    // Most names are passed over unmeasured and unconverted: without it a
    // walk of ten directories of 500 names costs 1.10x, a bare host program
    // along the host's PATH 1.05x (`bench/run.sh --only search,bare
    // --variant BUILD-WITHOUT-IT`).
    template <class F> void each_starting(std::u16string_view start, F &&f) const
    {
        unsigned char cases[2][2] = {};
        size_t filtered = 0;
        for (; filtered < 2 && filtered < start.size(); filtered++) {
            const char16_t u = start[filtered];
            if (u >= 0x80 || u == u'*' || u == u'?' || u == u'.') break;
            ascii_cases(u, &cases[filtered][0], &cases[filtered][1]);
        }
        each_dirent(records.get(), records_size, [&](const char *at) {
            for (size_t i = 0; i < filtered; i++) {
                const unsigned char c = (unsigned char)dirent_name(at)[i];
                if (c != cases[i][0] && c != cases[i][1] && c < 0x80) return;
            }
            f(name_of(at));
        });
    }

private:
    static std::string_view name_of(const char *at)
    {
        // The NUL is among the 8 bytes from `from` on (which may reach past a
        // short record's end, into the next record or the spare bytes).
        const char *const name = dirent_name(at);
        const size_t room = (size_t)dirent_length(at) - dirent_name_offset;
        const size_t from = room > 8 ? room - 8 : 0;
        uint64_t word;
        memcpy(&word, name + from, 8);
        // The lowest byte that is zero sets the lowest bit here.
        const uint64_t zero = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
        return std::string_view(name, zero ? from + (size_t)__builtin_ctzll(zero) / 8 : strlen(name));
    }
};
// The listing of directory `dir` (a host path, links followed), or null with
// errno set (as open or the read left it) when it cannot be read. `known`,
// when given, is a stat of `dir` the caller has just made.
//
// A Win32 caller that looks names up without regard to case asks about
// several names of one directory in a row (a wildcard lookup, then each name
// it suggests), and each such lookup of a missing name reads the directory.
// So the listing read last is cached, and used again only while a fresh stat
// of the directory shows the same identity. Along the host's
// standard PATH this halves a launch by a bare name:
// `bench/run.sh --only bare --variant BUILD-WITHOUT-IT` measured 1.74x
// without it.
std::shared_ptr<const dir_listing> read_listing(const std::string &dir, const struct ::stat *known = nullptr);
// No Win32 file name holds a double quote; a host name may, and its DOS name
// carries it as U+F022, which is no quote. Process creation, the binary type
// and the shell refuse a name that holds a quote itself with
// ERROR_INVALID_NAME, as a command line made from it would split differently.
inline bool quote_in_name(std::u16string_view name) { return name.find(u'"') != std::u16string_view::npos; }

} // namespace moss

// The DOS path of a host name, `..` resolved as the kernel resolves it, in
// process-heap memory; null when it names nothing (kernel32's export, in
// dos_file_name.cpp).
WCHAR *moss_get_dos_file_name(const char *unix_name);
