// SPDX-License-Identifier: MIT
// The object behind a process handle, for every user of a child (process
// creation, the waits, jobs): its reaping, by pidfd, pid or wait4, and the
// orphans, children whose handles were closed before they were waited for
// (docs/host-layer.md, "Process handles, waits and exit codes").
#include <windows.h>

#include "../internal/handles.h"
#include "../internal/process.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <utility>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace moss {

namespace {

// The exit code GetExitCodeProcess gives: the status of an exit (`exited`), or
// 128 + the signal that ended the child.
DWORD exit_code(bool exited, int value) { return exited ? (DWORD)(value & 0xff) : 128 + (DWORD)value; }

int waitid_retrying(idtype_t type, id_t id, siginfo_t *si, int flags)
{
    int r;
    do r = ::waitid(type, id, si, flags);
    while (r < 0 && errno == EINTR);
    return r;
}

// Children whose handles were closed before they were waited for: reaped as
// they end, at the next chance, so they do not stay behind as zombies.
struct orphan {
    fd pidfd;
    pid_t pid;
    std::shared_ptr<void> in_use; // released with the orphan, once reaped
};
std::mutex orphans_lock;
std::vector<orphan> orphans;

} // namespace

reaped reap_child(int pidfd, pid_t pid, bool block)
{
    const int flags = WEXITED | (block ? 0 : WNOHANG);
    siginfo_t si = {};
    // By the pidfd; where waitid(P_PIDFD) is refused (before Linux 5.4, or a
    // filter), by the pid, which stays the child's while it is unreaped; and
    // where waitid is refused altogether, by wait4.
    bool done = pidfd >= 0 && waitid_retrying((idtype_t)P_PIDFD, (id_t)pidfd, &si, flags) == 0;
    if (!done && (pidfd < 0 || errno != ECHILD) && pid > 0) done = waitid_retrying(P_PID, (id_t)pid, &si, flags) == 0;
    if (done && !si.si_pid) return {reap_state::running, 0};
    if (done) return {reap_state::ended, exit_code(si.si_code == CLD_EXITED, si.si_status)};
    if (errno == ECHILD || pid <= 0) return {reap_state::failed, 0};
    int status = 0;
    pid_t r;
    do r = ::wait4(pid, &status, block ? 0 : WNOHANG, nullptr);
    while (r < 0 && errno == EINTR);
    if (r < 0) return {reap_state::failed, 0};
    if (r == 0) return {reap_state::running, 0};
    const bool exited = WIFEXITED(status);
    return {reap_state::ended, exit_code(exited, exited ? WEXITSTATUS(status) : WTERMSIG(status))};
}

void reap_orphans()
{
    std::lock_guard<std::mutex> g(orphans_lock);
    for (size_t i = 0; i < orphans.size();) {
        if (reap_child(orphans[i].pidfd.get(), orphans[i].pid, false).state == reap_state::running) {
            i++;
            continue;
        }
        orphans.erase(orphans.begin() + (std::ptrdiff_t)i);
    }
}

void adopt_orphan(fd pidfd, pid_t pid, std::shared_ptr<void> in_use)
{
    std::lock_guard<std::mutex> g(orphans_lock);
    orphans.push_back({std::move(pidfd), pid, std::move(in_use)});
}

process_object::process_object(pid_t p, int f) : object_header(object_kind::process), pid(p), pidfd(f) {}

process_object::~process_object()
{
    if (exit_code) return;
    adopt_orphan(std::move(pidfd), pid);
}

reap_state process_object::collect(bool block)
{
    std::lock_guard<std::mutex> g(lock);
    if (exit_code) return reap_state::ended;
    reaped r = reap_child(pidfd.get(), pid, block);
    if (r.state == reap_state::ended) exit_code = r.code;
    return r.state;
}

bool process_object::await_end()
{
    siginfo_t si = {};
    if (waitid_retrying((idtype_t)P_PIDFD, (id_t)pidfd.get(), &si, WEXITED | WNOWAIT) == 0) return true;
    if (errno == ECHILD) return false;
    return waitid_retrying(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT) == 0;
}

int process_pidfd(HANDLE h)
{
    auto *p = object_as<process_object>(h, object_kind::process);
    return p ? p->pidfd.get() : -1;
}

} // namespace moss
