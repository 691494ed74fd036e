// SPDX-License-Identifier: MIT
// The records that getdents64 fills a buffer with, read in place. No
// allocation, no library call beyond an inlined copy and no sanitizer
// bookkeeping: the child side of a spawn reads its descriptor list with it
// between clone and exec.
#pragma once

#include <cstddef>
#include <cstring>

namespace moss {

// A record: inode (8 bytes), offset (8), its length (2), type (1), then the
// name, its NUL and padding up to a multiple of 8.
inline constexpr size_t dirent_name_offset = 19;

__attribute__((no_sanitize("address", "undefined"))) inline unsigned short dirent_length(const char *record)
{
    unsigned short n;
    __builtin_memcpy(&n, record + 16, sizeof n);
    return n;
}

__attribute__((no_sanitize("address", "undefined"))) inline const char *dirent_name(const char *record)
{
    return record + dirent_name_offset;
}

// Calls `f` with each record of `records`, `size` bytes as getdents64 gave them.
template <class F> inline void each_dirent(const char *records, size_t size, F &&f)
{
    for (const char *at = records, *const end = records + size; at < end; at += dirent_length(at)) f(at);
}

} // namespace moss
