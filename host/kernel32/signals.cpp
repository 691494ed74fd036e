// Signal dispositions recorded at entry, for the children the process creates,
// and Ctrl+C: the terminal's SIGINT.
#include <windows.h>

#include "../internal/errors.h"
#include "../internal/process.h"

#include <csignal>

namespace moss {

namespace {

bool recorded = false;
bool entry_ignored[NSIG];
bool entry_handled[NSIG];

} // namespace

// Idempotent: the first call records. It runs before main (below), so that
// what the layer itself changes later (SIGPIPE) is never taken for the entry
// state, also in programs that never call the host entry.
void record_entry_signals()
{
    if (recorded) return;
    recorded = true;
    for (int s = 1; s < NSIG; s++) {
        struct sigaction sa;
        if (::sigaction(s, nullptr, &sa) != 0) continue;
        const bool plain = !(sa.sa_flags & SA_SIGINFO);
        entry_ignored[s] = plain && sa.sa_handler == SIG_IGN;
        entry_handled[s] = !plain || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL);
    }
    // An ignored SIGCHLD would have the host discard the exit status of every
    // child, and a process handle must give it. The children still get the
    // disposition of the entry.
    if (entry_ignored[SIGCHLD]) ::signal(SIGCHLD, SIG_DFL);
}

bool ignored_at_entry(int sig) { return sig > 0 && sig < NSIG && entry_ignored[sig]; }
bool handled_at_entry(int sig) { return sig > 0 && sig < NSIG && entry_handled[sig]; }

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
