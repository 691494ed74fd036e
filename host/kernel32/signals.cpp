// SPDX-License-Identifier: MIT
// Signal dispositions recorded at entry, for the children the process creates,
// and Ctrl+C: the terminal's SIGINT.
// Described in docs/host-layer.md, "Signals at start-up", "Signals of the child" and "Ctrl+C".
#include <windows.h>

#include "../internal/errors.h"
#include "../internal/process.h"

#include <csignal>

namespace moss {

namespace {

bool recorded = false;
bool entry_ignored[NSIG]; // for the signals the layer changes
constexpr int changed_by_layer[] = {SIGPIPE, SIGXFSZ, SIGCHLD, SIGINT};

} // namespace

signal_disposition current_disposition(int s)
{
    struct sigaction sa;
    if (::sigaction(s, nullptr, &sa) != 0) return {};
    const bool plain = !(sa.sa_flags & SA_SIGINFO);
    return {plain && sa.sa_handler == SIG_IGN, !plain || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)};
}

// Idempotent: the first call records. It runs before main (below), so that
// what the layer itself changes later (SIGPIPE, SIGXFSZ) is never taken for
// the entry state, also in programs that never call the host entry. Only the
// signals the layer changes are read here: no other disposition changes in a
// process on the layer after main, so the rest are read when they are first
// asked about.
void record_entry_signals()
{
    if (recorded) return;
    recorded = true;
    for (int s : changed_by_layer) entry_ignored[s] = current_disposition(s).ignored;
    // An ignored SIGCHLD would have the host discard the exit status of every
    // child, and a process handle must give it. The children still get the
    // disposition of the entry.
    if (entry_ignored[SIGCHLD]) ::signal(SIGCHLD, SIG_DFL);
}

bool ignored_at_entry(int sig)
{
    for (int s : changed_by_layer)
        if (s == sig) return entry_ignored[s];
    return sig > 0 && sig < NSIG && current_disposition(sig).ignored;
}

// Every sanitizer runtime has this entry point; a program without one has no
// reference to resolve, and the weak one stays null.
extern "C" void __sanitizer_set_report_path(const char *path) __attribute__((weak));

// A handler comes only from code run before main, and only a sanitizer's
// runtime installs any there: exec resets every handler, and neither the C
// library, the C++ runtime nor the layer installs one. So without a sanitizer
// runtime no signal has a handler; with one, the handlers seen at the first
// question are those of the entry, and the first question (a child's or a
// watcher's plan) reads them once for the process.
bool handled_at_entry(int sig)
{
    if (!__sanitizer_set_report_path) return false;
    static const struct handlers {
        bool at[NSIG] = {};
        handlers()
        {
            for (int s = 1; s < NSIG; s++) at[s] = current_disposition(s).handled;
        }
    } entry;
    return sig > 0 && sig < NSIG && entry.at[sig];
}

namespace {
[[gnu::constructor]] void record_before_main() { record_entry_signals(); }
} // namespace

} // namespace moss

// Only the null handler: TRUE ignores the terminal's Ctrl+C (SIGINT) from now
// on, FALSE restores its default. Handler routines are not supported.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (handler) return moss::fail(ERROR_INVALID_PARAMETER);
    struct sigaction sa = {};
    sa.sa_handler = add ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGINT, &sa, nullptr) == 0 ? TRUE : moss::fail_errno();
}
