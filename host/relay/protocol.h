// SPDX-License-Identifier: MIT
// What a creator and the console relay say to each other over the relay's
// socket: the creator sends one message, with the pseudo-terminal's master
// side attached (SCM_RIGHTS), followed by the title's bytes; the relay answers
// with one byte once it has taken the master side, set its size and put its
// own terminal in raw mode. Either side ends the connection after that.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace moss::relay {

// The program's name, beside the running program or along the host's PATH.
inline constexpr const char *program_name = "moss-console";

inline constexpr uint32_t message_magic = 0x4d43574e; // "MCWN"
inline constexpr uint32_t message_version = 1;

// The window's state, as wShowWindow asks for it.
enum class window_state : uint32_t { normal = 0, minimized = 1, maximized = 2 };

struct message {
    uint32_t magic;
    uint32_t version;
    uint32_t state;        // window_state
    uint32_t title_length; // the bytes that follow: the title as shown, UTF-8
};

// The longest title sent; a longer one is cut at a character's start.
inline constexpr uint32_t max_title = 4096;

// The relay's answer: it has the master side and the terminal is ready.
inline constexpr char ready = 'R';

// The relay's side of the message: waits for it on the socket `s` and gives
// the descriptor that came with it, close-on-exec, or -1 (errno EPROTO) where
// the message came short, cut, or without one descriptor. What the message
// says is for the caller to check.
inline int receive_message(int s, message &m)
{
    iovec iov = {&m, sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(s, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    while (n < 0 && errno == EINTR);
    int fd = -1;
    if (n > 0)
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (n == (ssize_t)sizeof m && !(msg.msg_flags & MSG_CTRUNC) && fd >= 0) return fd;
    if (fd >= 0) ::close(fd);
    errno = EPROTO;
    return -1;
}

} // namespace moss::relay
