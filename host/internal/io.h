// SPDX-License-Identifier: MIT
// Reading a file's bytes at an offset, whole, and little-endian numbers
// from bytes in memory.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace moss {

// Reads the `n` bytes at `offset` of the file at `fd` into `to`, going on
// after short reads and interrupts; false at an error or the file's end first.
inline bool read_exactly(int fd, void *to, uint64_t offset, size_t n)
{
    for (size_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd, static_cast<char *>(to) + done, n - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += (size_t)got;
    }
    return true;
}

// The little-endian number at `p`, whatever the host's byte order and `p`'s
// alignment.
inline uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t le32(const unsigned char *p) { return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16; }
inline uint64_t le64(const unsigned char *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

} // namespace moss
