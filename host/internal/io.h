// SPDX-License-Identifier: MIT
// Reading a file's bytes at an offset, whole, sending a message with a
// descriptor, and little-endian numbers from bytes in memory.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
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

// Sends the `n` bytes at `data` on the socket `s` as one message, with the
// descriptor `fd` attached (SCM_RIGHTS) unless it is -1, going on after
// interrupts and never raising SIGPIPE; true when the whole message went.
inline bool send_with_descriptor(int s, const void *data, size_t n, int fd)
{
    iovec iov = {const_cast<void *>(data), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr h = {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    if (fd >= 0) {
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t r;
    do r = ::sendmsg(s, &h, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r == (ssize_t)n;
}

// The little-endian number at `p`, whatever the host's byte order and `p`'s
// alignment.
inline uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t le32(const unsigned char *p) { return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16; }
inline uint64_t le64(const unsigned char *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

} // namespace moss
