// SPDX-License-Identifier: MIT
// Reading a file's bytes at an offset, whole.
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

} // namespace moss
