// SPDX-License-Identifier: MIT
// A new console as a terminal window (CreateProcessW with CREATE_NEW_CONSOLE,
// ShellExecuteExW without SEE_MASK_NO_CONSOLE).
#pragma once

#include "process.h"

#include <windows.h>

#include <string_view>

namespace moss {

// Starts the process of `r` as spawn_process does. With new_session, in a
// graphical session where a terminal emulator and the layer's console relay
// are found, it first opens a terminal window titled `title` in the state
// `show` (wShowWindow) asks for, and the process gets the window's
// pseudo-terminal as its console; where no window can be had, it starts in a
// session of its own without one.
HANDLE spawn_in_console(spawn_request &r, std::u16string_view title, WORD show);

} // namespace moss
