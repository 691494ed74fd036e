// SPDX-License-Identifier: MIT
// The environment: what a child gets, and the hand-over a program on the layer
// passes to a child on the layer in private variables.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moss {

// Names of the layer's private hand-over variables; never seen by a child.
inline constexpr const char *handover_cmdline = "__MOSS_HANDOVER_CMDLINE";
inline constexpr const char *handover_startup = "__MOSS_HANDOVER_STARTUP";
// The pid of the process a hand-over is meant for: a host program between two
// programs on the layer must not pass its own hand-over on to the second.
inline constexpr const char *handover_pid = "__MOSS_HANDOVER_PID";
// The descriptor of the image a runner of Windows images is to run: the very
// file its creator inspected, left open across the exec.
inline constexpr const char *handover_image = "__MOSS_HANDOVER_IMAGE";
// Set to 1 when the command line is the application name alone, as Win32
// makes it for a creator that gives none: it is not split into arguments.
inline constexpr const char *handover_name_only = "__MOSS_HANDOVER_NAME_ONLY";
// What every one of them starts with.
inline constexpr std::string_view handover_prefix = "__MOSS_HANDOVER_";
// Every variable of the hand-over: the one list that says which entries of an
// environment are the layer's own (is_handover_variable).
inline constexpr const char *handover_variables[] = {handover_cmdline, handover_startup, handover_pid, handover_image,
                                                     handover_name_only};
static_assert([] {
    for (const char *v : handover_variables)
        if (!std::string_view(v).starts_with(handover_prefix)) return false;
    return true;
}());
// Whether `entry` (a name, or a name=value entry) is one of handover_variables.
bool is_handover_variable(std::string_view entry);
// The environment a child gets: the host's entries, less the hand-over
// variables, those an entry of `extra` replaces (same name) and those that
// start with one of `dropped`, then `extra`. The host's entries are passed as
// they are, not copied: the pointers are into the host's environment and into
// `extra`, which must outlive them.
std::vector<char *> child_environment(const std::vector<std::string> &extra = {},
                                      const std::vector<std::string_view> &dropped = {});
// PATH as Win32 callers see it. A list in the host's form (separated by
// colons, no ';' or '\\', not starting with a drive) becomes the same
// directories as a ';' list of DOS paths: an absolute entry as
// dos_path_from_host gives it, a relative one name by name by the DOS-name
// rules. An entry with a ".." is resolved as the kernel resolves it (after a
// link, ".." is its target's parent), made absolute, and left out when it
// leads nowhere (dos_file_name). Empty entries (the current
// directory, which a Win32 search looks in first anyway) are left out. A list
// in Win32 form is taken as it is.
bool is_win32_path_list(std::string_view list);
std::u16string win32_path_list(std::string_view list);
// Encoding of UTF-16 text for the hand-over, exact for any unit and at most 3
// bytes a unit: UTF-8, with each unpaired surrogate in the 3-byte form UTF-8
// would give its value (which valid UTF-8 never holds) and a NUL unit as C0 80.
// Decoding refuses anything else.
std::string encode_units(std::u16string_view s);
std::optional<std::u16string> decode_units(std::string_view s);
// The startup fields of the hand-over ("flags,show,title"), and back.
std::string encode_startup(DWORD flags, WORD show, const WCHAR *title);

// What the creator handed over for GetStartupInfoW, when it was a layer program.
struct startup_handover {
    DWORD flags = 0;
    WORD show = 0;
    std::optional<std::u16string> title;
};
std::optional<startup_handover> decode_startup(std::string_view s);
const startup_handover &inherited_startup();

} // namespace moss
