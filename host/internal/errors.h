// SPDX-License-Identifier: MIT
// Errors: Win32 codes for errno values, the last error, system texts, and the
// end of a process that runs out of memory.
#pragma once

#include <windows.h>

namespace moss {

// Win32 codes that only the errno map gives (the rest are in windows.h).
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_BAD_UNIT = 20;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
// The Win32 error for an errno value.
DWORD error_from_errno(int err);
// Sets the thread's last error from errno and returns FALSE, for `return fail_errno();`.
BOOL fail_errno();
BOOL fail(DWORD error);
// The system's text for an error code, as FormatMessageW gives it without
// inserts, or null when it has none. Static: reading it needs no memory.
const char16_t *system_message(DWORD code);
// Ends the process when memory cannot be had, with exit code 1 and on standard
// output the string the program states for it (its RCDATA resource
// MOSS_OUT_OF_MEMORY holds the string's id) and ": ", the system's text for
// ERROR_OUTOFMEMORY, and an empty line. Needs no heap. The host entry makes it
// the handler of every failed operator new, and the runtime's start-up calls it
// when its own allocations fail (ucrt/startup.cpp).
[[noreturn]] void out_of_memory();

} // namespace moss
