// SPDX-License-Identifier: MIT
// What a creator and the console relay say to each other over the relay's
// socket: the creator sends one message, with the pseudo-terminal's master
// side attached (SCM_RIGHTS), followed by the title's bytes; the relay answers
// with one byte once it has taken the master side, set its size and put its
// own terminal in raw mode. Either side ends the connection after that.
#pragma once

#include <cstdint>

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

} // namespace moss::relay
