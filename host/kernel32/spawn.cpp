// SPDX-License-Identifier: MIT
// Starting a host process. Everything is prepared before the child exists;
// the child is made by clone(CLONE_VM | CLONE_VFORK) on a stack of its own,
// so no page of the creator is copied, and until its exec it makes raw system
// calls only: no C library state is read or written, not even errno. All
// signals are blocked around the clone, so no handler of the creator ever runs
// on the child's stack. The creator is suspended until the child has exec'd or
// ended, and a failure of the child's (the directory, the exec) is left in the
// plan they share, so it is reported before CreateProcessW returns.
// CreateProcessW and ShellExecuteExW both start processes here; the code the
// child runs before its exec is child.cpp's, the object behind a process
// handle process_object.cpp's (docs/host-layer.md, "The spawn").
#include <windows.h>

#include "../internal/child.h"
#include "../internal/dirents.h"
#include "../internal/errors.h"
#include "../internal/environment.h"
#include "../internal/handles.h"
#include "../internal/paths.h"
#include "../internal/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace moss {

namespace {

// The width of the pid field of the hand-over, filled in by the child.
constexpr size_t pid_width = 10;

enum stage : int { none = 0, cwd_stage = 1, exec_stage = 2 };

// Everything the child needs. It writes only the pid field and, on failure,
// `failed`/`error`, which the creator reads once the child has gone.
struct child_plan {
    const char *program;
    char *const *argv;
    char *const *envp;
    int exec_fd;              // the inspected file, or -1 to exec `program` by name
    const char *exec_fd_path; // its /proc/self/fd name, for a kernel without execveat
    bool by_name_too;         // nothing decided for the file depends on what it is
    const char *cwd;
    bool new_session;
    bool set_nice;
    int nice;
    bool inherit;
    int pass_fd; // kept open across the exec, or -1
    int console; // with new_session: the standard streams and terminal, or -1
    int changes; // signal dispositions to set, in order
    int change_signal[NSIG];
    bool change_ignore[NSIG];
    char *pid_field; // the digits of the hand-over's pid, or null
    volatile int failed;
    volatile int error;
};

// The new console, in the child of a new session: its controlling terminal
// (when it is a terminal) and its standard input, output and error.
MOSS_CHILD_CODE void attach_console(int console)
{
    raw_syscall(SYS_ioctl, console, TIOCSCTTY, 0);
    for (int k = 0; k < 3; k++)
        if (k == console)
            raw_syscall(SYS_fcntl, console, F_SETFD, 0);
        else
            raw_syscall(SYS_dup3, console, k, 0);
}

// Runs in the child between clone and exec.
[[noreturn]] MOSS_CHILD_CODE void run_child(child_plan &p)
{
    char buf[1024]; // for the /proc/self/fd listing: a few reads more at most
    if (p.pid_field) {
        unsigned long v = (unsigned long)raw_syscall(SYS_getpid);
        for (size_t i = pid_width; i-- > 0; v /= 10) p.pid_field[i] = (char)('0' + v % 10);
    }
    if (p.new_session) raw_syscall(SYS_setsid);
    if (p.new_session && p.console >= 0)
        attach_console(p.console);
    else if (p.new_session) {
        // A console of its own, on Windows: no two processes read one
        // terminal, so a terminal as standard input is replaced by
        // /dev/null (where that cannot be opened, the input stays as it is).
        struct termios_words {
            unsigned words[16];
        } tio;
        if (raw_syscall(SYS_ioctl, 0, TCGETS, (long)&tio) == 0) {
            long null = raw_syscall(SYS_openat, AT_FDCWD, (long)"/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0) {
                raw_syscall(SYS_dup3, null, 0, 0);
                raw_syscall(SYS_close, null);
            }
        }
    }
    // A raise the host refuses leaves the priority as it is.
    if (p.set_nice) raw_syscall(SYS_setpriority, PRIO_PROCESS, 0, p.nice);
    long r = 0;
    int where = cwd_stage;
    if (p.cwd) r = raw_syscall(SYS_chdir, (long)p.cwd);
    if (r == 0) {
        where = exec_stage;
        if (!p.inherit) sweep_descriptors(3, nullptr, 0, false, buf, sizeof buf);
        // The child's descriptor table is its own (no CLONE_FILES).
        if (p.pass_fd >= 0) r = raw_syscall(SYS_fcntl, p.pass_fd, F_SETFD, 0);
    }
    if (r == 0) {
        // Only the dispositions that differ from what the child must have;
        // exec itself resets every handled one to the default.
        for (int i = 0; i < p.changes; i++) raw_set_signal(p.change_signal[i], p.change_ignore[i]);
        unsigned long empty = 0;
        raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, (long)&empty, 0, sizeof empty);
        if (p.exec_fd >= 0) {
            r = raw_syscall(SYS_execveat, p.exec_fd, (long)"", (long)p.argv, (long)p.envp, AT_EMPTY_PATH);
            // Where execveat is refused (a seccomp filter that does not know
            // it) the same file runs by its name in /proc; without /proc, by
            // its path only where no hand-over depends on what the file is.
            if (r == -ENOSYS) {
                r = raw_syscall(SYS_execve, (long)p.exec_fd_path, (long)p.argv, (long)p.envp);
                if (r == -ENOENT)
                    r = p.by_name_too ? raw_syscall(SYS_execve, (long)p.program, (long)p.argv, (long)p.envp) : -ENOSYS;
            }
        } else
            r = raw_syscall(SYS_execve, (long)p.program, (long)p.argv, (long)p.envp);
    }
    p.error = (int)-r;
    p.failed = where;
    for (;;) raw_syscall(SYS_exit, 127);
}

MOSS_CHILD_CODE int child_entry(void *plan) { run_child(*static_cast<child_plan *>(plan)); }

std::vector<char *> pointers(const std::vector<std::string> &v)
{
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (const std::string &s : v) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// The dispositions the child must be given: the entry's, with SIGINT as the
// Ctrl+C setting is now. Only the signals the layer changes are asked about.
void plan_signals(child_plan &p)
{
    auto change = [&p](int s, bool ignore) {
        p.change_signal[p.changes] = s;
        p.change_ignore[p.changes] = ignore;
        p.changes++;
    };
    for (int s = 1; s < NSIG; s++)
        if (handled_at_entry(s) && s != SIGPIPE && s != SIGXFSZ && s != SIGCHLD && s != SIGINT) change(s, false);
    for (int s : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGINT}) {
        const signal_disposition now = current_disposition(s);
        const bool want_ignored = s == SIGINT ? now.ignored : ignored_at_entry(s);
        if (now.handled || now.ignored != want_ignored) change(s, want_ignored);
    }
}

} // namespace

std::vector<std::string> handover_environment(std::u16string_view cmdline, DWORD flags, WORD show, const WCHAR *title,
                                              int image, bool name_only)
{
    std::vector<std::string> env = {std::string(handover_cmdline) + "=" + encode_units(cmdline),
                                    std::string(handover_startup) + "=" + encode_startup(flags, show, title),
                                    std::string(handover_pid) + "=" + std::string(pid_width, '0')};
    if (image >= 0) env.push_back(std::string(handover_image) + "=" + std::to_string(image));
    if (name_only) env.push_back(std::string(handover_name_only) + "=1");
    return env;
}

HANDLE spawn_process(const spawn_request &r)
{
    if (r.argv.empty() || r.program.empty()) return fail(ERROR_INVALID_PARAMETER), nullptr;

    // A relative name is the creator's: the child's directory must not change
    // which file it names.
    std::optional<std::string> absolute = absolute_host_path(r.program);
    if (!absolute) return fail_errno(), nullptr;
    const std::string &program = *absolute;

    // The environment is the host's, not copied, and the request's own
    // entries; the hand-over's pid field, when there is one, is written by the
    // child, which alone knows its pid before exec: that entry is a copy of
    // the spawn's own.
    std::vector<char *> argv = pointers(r.argv), envp = child_environment(r.env_extra, r.env_dropped);
    child_plan plan = {};
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.exec_fd = r.image ? r.image->get() : -1;
    // Only a launch from an inspected file needs its /proc name, and only on a
    // kernel without execveat: written into a buffer, with no allocation.
    char exec_fd_path[32];
    if (plan.exec_fd >= 0) {
        snprintf(exec_fd_path, sizeof exec_fd_path, "/proc/self/fd/%d", plan.exec_fd);
        plan.exec_fd_path = exec_fd_path;
    }
    const std::string pid_prefix = std::string(handover_pid) + "=";
    std::string pid_entry;
    for (size_t i = 0; i + 1 < envp.size(); i++) {
        std::string_view e(envp[i]);
        if (e.size() == pid_prefix.size() + pid_width && e.starts_with(pid_prefix)) {
            pid_entry = e;
            envp[i] = pid_entry.data();
            plan.pid_field = pid_entry.data() + pid_prefix.size();
            break;
        }
    }
    plan.cwd = r.cwd ? r.cwd->c_str() : nullptr;
    plan.new_session = r.new_session;
    plan.set_nice = r.nice.has_value();
    plan.nice = r.nice.value_or(0);
    plan.inherit = r.inherit_descriptors;
    plan.pass_fd = r.pass_descriptor;
    plan.console = r.console_descriptor;
    plan.by_name_too = !plan.pid_field && r.pass_descriptor < 0;
    plan_signals(plan);

    // The child's stack: part of this frame, which nothing else uses while the
    // child runs (the creator's thread is suspended until the exec).
    alignas(64) char stack[8 * 1024];

    int pidfd = -1, clone_errno = 0;
    pid_t pid;
    {
        const signals_blocked during_clone;
        pid = ::clone(child_entry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
        clone_errno = errno;
    }
    // A process cannot be made: no memory, or the process limit.
    if (pid < 0) return fail(error_from_errno(clone_errno)), nullptr;

    if (plan.failed) {
        reap_child(pidfd, pid, true);
        ::close(pidfd);
        if (plan.failed == cwd_stage)
            return fail(plan.error == ENOENT || plan.error == ENOTDIR ? ERROR_DIRECTORY : error_from_errno(plan.error)),
                   nullptr;
        return fail(error_from_errno(plan.error)), nullptr;
    }
    reap_orphans();
    return handle_from_object(new process_object(pid, pidfd));
}

} // namespace moss
