// SPDX-License-Identifier: MIT
// Paths: DOS names to host names and back, and directory listings.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace moss {

// The host path that a DOS path names, with case-insensitive matching of each
// missing component. Empty with `*error` set when it names nothing on the host
// (another drive, a UNC name): ERROR_PATH_NOT_FOUND.
// `\\?\C:\...` and `\\.\C:\...` (either slash) name drive C: too; after `\\?\`
// the segments are taken as they stand (trailing dots and blanks kept).
// `probe`, when given, gets what a stat (links followed) of the result gives,
// so that the caller need not look the name up again.
struct host_probe {
    int err = 0;             // 0: `st` holds the stat; else its errno
    struct ::stat st = {};
    bool parent_dir = false; // with ENOENT: the parent is known to be a directory
};
std::optional<std::string> host_path(std::u16string_view dos, DWORD *error, host_probe *probe = nullptr);
// The host path of a DOS path with every component as written, without
// looking at the disk: what host_path gives when the name exists as written.
std::optional<std::string> host_path_as_written(std::u16string_view dos, DWORD *error);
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
    return b < 0x20 || b == ' ' || b == '.' || b == '"' || b == '*' || b == ':' || b == '<' || b == '>' ||
           b == '?' || b == '\\' || b == '|';
}
// The host's current directory, or empty when the host cannot tell it (the
// directory was removed, for instance).
std::string host_cwd();
// Whether `host_dir` is what this thread's last host_cwd gave: a hint only
// (the directory may have changed since), for what to keep.
bool last_seen_cwd(std::string_view host_dir);
// A host path made absolute against the current directory (an absolute one as
// it is), lexically; none when a relative name meets an unknown directory.
std::optional<std::string> absolute_host_path(std::string_view host);
// The entries of a host directory as one read saw them, "." and ".." included,
// in the host's order (dircache.cpp). Immutable once made.
struct dir_listing {
    // The names as the host gave them: getdents64's records, with 8 bytes to
    // spare behind them, in the buffer the read filled. A kept listing owns
    // that buffer; one that is not kept (yet) leaves it to the reading thread,
    // valid until that thread's next read.
    std::unique_ptr<char[]> own;
    const char *records = nullptr;
    size_t records_size = 0;

    dir_listing() = default;
    dir_listing(const dir_listing &) = delete;
    dir_listing &operator=(const dir_listing &) = delete;

    template <class F> void each(F &&f) const
    {
        const char *at = records, *const end = records + records_size;
        while (at < end) {
            const unsigned short reclen = record_length(at);
            f(record_name(at, reclen));
            at += reclen;
        }
    }
    // The same for the names whose first byte is `a` or `b` or not ASCII
    // (what a pattern that starts with the ASCII letter a or b can match) and,
    // unless `a2` is 0, whose second byte is `a2` or `b2` or not ASCII: the
    // others are passed over by those bytes, without being measured. (A name
    // of one byte has its NUL second.)
    template <class F>
    void each_starting(unsigned char a, unsigned char b, unsigned char a2, unsigned char b2, F &&f) const
    {
        const char *at = records, *const end = records + records_size;
        while (at < end) {
            const unsigned short reclen = record_length(at);
            const unsigned char c = (unsigned char)at[19], c2 = (unsigned char)at[20];
            if ((c == a || c == b || c >= 0x80) && (a2 == 0 || c2 == a2 || c2 == b2 || c2 >= 0x80))
                f(record_name(at, reclen));
            at += reclen;
        }
    }

private:
    // A record: inode (8 bytes), offset (8), its length (2), type (1), then the
    // name, its NUL and at most 7 bytes of padding.
    static unsigned short record_length(const char *at)
    {
        unsigned short reclen;
        memcpy(&reclen, at + 16, sizeof reclen);
        return reclen;
    }
    static std::string_view record_name(const char *at, unsigned short reclen)
    {
        // The NUL is among the 8 bytes from `from` on (which may reach past a
        // short record's end, into the next record or the spare bytes).
        const char *const name = at + 19;
        const size_t room = (size_t)reclen - 19;
        const size_t from = room > 8 ? room - 8 : 0;
        uint64_t word;
        memcpy(&word, name + from, 8);
        // The lowest byte that is zero sets the lowest bit here.
        const uint64_t zero = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
        return std::string_view(name, zero ? from + (size_t)__builtin_ctzll(zero) / 8 : strlen(name));
    }
};
// The listing of directory `dir` (a host path, links followed): kept from an
// earlier read while the directory's stat shows no change, else read now.
// `known`, when given, is a stat of `dir` the caller has just made. Null with
// errno set (as open or the read left it) when it cannot be read.
// A listing read now is kept for later lookups as the rules allow; with
// `deferred`, only once done_with_listing asks for it, so that a lookup that found
// nothing leaves nothing behind (and the names need no copy). Such a listing
// lies in the thread's buffer, valid until the thread's next read.
std::shared_ptr<const dir_listing> read_listing(const std::string &dir, const struct ::stat *known = nullptr,
                                                bool deferred = false);
// The listing kept for `dir` (a host path without a trailing slash), without a
// look at the disk: it may be out of date, so it is only a hint until
// still_current, given a stat of `dir` made after it, confirms it.
std::shared_ptr<const dir_listing> kept_listing(const std::string &dir);
bool still_current(const std::string &dir, const dir_listing *l, const struct ::stat &now);
// Ends a lookup in `l`, the thread's last listing read with `deferred`: with
// `keep`, keeps it as a listing read without `deferred` would have been kept,
// and makes `l` the kept one (the same names, now owned by it). Nothing for
// any other listing.
void done_with_listing(std::shared_ptr<const dir_listing> &l, bool keep);
// No Win32 file name holds a double quote; a host name may, and its DOS name
// carries it as U+F022, which is no quote. Process creation, the binary type
// and the shell refuse a name that holds a quote itself with
// ERROR_INVALID_NAME, as a command line made from it would split differently.
inline bool quote_in_name(std::u16string_view name) { return name.find(u'"') != std::u16string_view::npos; }

} // namespace moss
