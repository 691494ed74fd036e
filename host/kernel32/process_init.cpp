// SPDX-License-Identifier: MIT
// What a process on the layer knows about its own start: the host's arguments,
// the Win32 command line (handed over by a creator on the layer, or built from
// the host's arguments) and the startup information handed over with it.
// Described in docs/host-layer.md, "The command line" and "Hand-over".
#include <windows.h>

#include "../internal/text.h"
#include "../internal/cmdline.h"
#include "../internal/environment.h"
#include "../internal/process.h"
#include "moss_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>

namespace moss {
namespace {

std::vector<std::string> recorded_argv;
std::u16string command_line;
startup_handover startup;
int image_descriptor = -1;

// Whether `cmdline`, split by the runtime's rules, gives argv[1..] as words
// 1..: each as the creator converts it into the child's argument (host bytes,
// by the byte rule), so that a command line the creator made is never refused.
bool splits_into(std::u16string_view cmdline, int argc, char **argv)
{
    const std::vector<std::u16string> words = split_command_line(cmdline);
    const size_t args = argc > 1 ? (size_t)argc - 1 : 0;
    if (words.size() != args + 1) return false;
    for (size_t i = 1; i < words.size(); i++)
        if (utf16_to_utf8(words[i]) != argv[i]) return false;
    return true;
}

// Whether `cmdline`, handed over as the program's name alone (its creator was
// given no command line), agrees with the arguments: the kernel gave none
// but the name, and the line holds no quote, as no Win32 name does.
bool is_name_alone(std::u16string_view cmdline, const char *flag, int argc)
{
    return std::strcmp(flag, "1") == 0 && argc <= 1 && !cmdline.empty() &&
           cmdline.find(u'"') == std::u16string_view::npos;
}

// A hand-over's number: decimal digits only, at most `digits` of them.
std::optional<long long> handed_number(const char *s, size_t digits)
{
    const size_t n = std::strlen(s);
    if (n == 0 || n > digits || std::strspn(s, "0123456789") != n) return std::nullopt;
    return std::strtoll(s, nullptr, 10);
}

// Takes the hand-over when it is this process's: its command line (into
// `command_line`), its startup information and its image descriptor. Whether
// it was taken.
bool take_handover(int argc, char **argv)
{
    // A hand-over is for the process its creator started, whose pid the
    // creator's layer wrote into it. Creators give one only to programs on the
    // layer; should one reach us through a host program in between all the
    // same, it names another pid and is not ours. Without a pid it is not ours.
    const char *for_pid = getenv(handover_pid);
    if (!for_pid || handed_number(for_pid, 18) != (long long)getpid()) return false;
    const char *handed = getenv(handover_cmdline);
    std::optional<std::u16string> cmd = handed ? decode_units(handed) : std::nullopt;
    // A pid is kept across exec, so a program may name its own and exec one
    // on the layer with a command line of its choosing. The one a creator
    // hands over is the one it split into the child's arguments (or, given
    // none, the name alone, with no arguments), so it is taken only when it
    // agrees with the very arguments the kernel gave, the program's name
    // aside; the startup fields and the image ride with it.
    const char *name_only = getenv(handover_name_only);
    if (cmd && !(name_only ? is_name_alone(*cmd, name_only, argc) : splits_into(*cmd, argc, argv))) cmd.reset();
    const bool ours = cmd.has_value();
    if (ours) command_line = std::move(*cmd);
    if (const char *s = ours ? getenv(handover_startup) : nullptr)
        if (std::optional<startup_handover> st = decode_startup(s)) startup = std::move(*st);
    // A descriptor handed over is kept from the program's children whether
    // the hand-over is taken or not; only one taken gives it to the runner.
    if (const char *s = getenv(handover_image))
        if (std::optional<long long> n = handed_number(s, 9))
            if (fcntl((int)*n, F_SETFD, FD_CLOEXEC) == 0 && ours) image_descriptor = (int)*n;
    return ours;
}

// The Win32 command line made from the host's arguments: the program's name
// by its own rule, each argument quoted for the runtime's splitting rules.
std::u16string command_line_from_argv(int argc, char **argv)
{
    std::u16string line;
    for (int i = 0; i < argc; i++) {
        if (i) line += u' ';
        std::u16string arg = utf8_to_utf16(argv[i]);
        if (i == 0) {
            // argv[0] is split by its own rule: quotes only, no escapes. A
            // Win32 program name holds no quote, and one left in would
            // change how every other argument splits.
            arg.erase(std::remove(arg.begin(), arg.end(), u'"'), arg.end());
            line += arg.find_first_of(u" \t") != std::u16string::npos || arg.empty() ? u"\"" + arg + u"\"" : arg;
        } else
            line += quote_argument(arg);
    }
    return line;
}

// Removes the hand-over's variables from the environment, whether the
// hand-over was taken or not, so that no child sees them; a look for their
// common prefix saves the searches when there is none.
void remove_handover_variables()
{
    bool any = false;
    for (char **e = environ; e && *e && !any; e++)
        any = std::strncmp(*e, handover_prefix.data(), handover_prefix.size()) == 0;
    if (any)
        for (const char *v : handover_variables) unsetenv(v);
}

} // namespace

const std::vector<std::string> &host_argv() { return recorded_argv; }
const startup_handover &inherited_startup() { return startup; }
int handed_image_descriptor() { return std::exchange(image_descriptor, -1); }

} // namespace moss

void moss_host_init(int argc, char **argv)
{
    using namespace moss;
    recorded_argv.assign(argv, argv + argc);
    record_entry_signals();
    if (!take_handover(argc, argv)) command_line = command_line_from_argv(argc, argv);
    remove_handover_variables();

    // A write to a closed pipe, or past the file-size limit, fails (EPIPE,
    // EFBIG) instead of ending the writer: Windows has neither signal.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

LPWSTR GetCommandLineW(void) { return moss::command_line.data(); }

void GetStartupInfoW(LPSTARTUPINFOW info)
{
    std::memset(info, 0, sizeof(*info));
    info->cb = sizeof(*info);
    const moss::startup_handover &s = moss::inherited_startup();
    info->dwFlags = s.flags;
    info->wShowWindow = s.show;
    static std::u16string title;
    if (s.title) {
        title = *s.title;
        info->lpTitle = title.data();
    }
    info->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info->hStdError = GetStdHandle(STD_ERROR_HANDLE);
}
