// SPDX-License-Identifier: MIT
// Starting a host process. Everything is prepared before the child exists;
// the child is made by clone(CLONE_VM | CLONE_VFORK) on a stack of its own,
// so no page of the creator is copied, and until its exec it makes raw system
// calls only: no C library state is read or written, not even errno. All
// signals are blocked around the clone, so no handler of the creator ever runs
// on the child's stack. The creator is suspended until the child has exec'd or
// ended, and a failure of the child's (the directory, the exec) is left in the
// plan they share, so it is reported before CreateProcessW returns.
// CreateProcessW and ShellExecuteExW both start processes here. Here too, for
// every user of a child (process creation, the waits, jobs): the object behind
// its process handle, its reaping and the orphans.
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

// The kernel's struct sigaction, for rt_sigaction made directly.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
};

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

// sweep_descriptors, on a buffer of the caller's.
MOSS_CHILD_CODE bool kept(long f, const int *keep, int nkeep)
{
    int lo = 0, hi = nkeep;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (keep[mid] == f) return true;
        if (keep[mid] < f)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

MOSS_CHILD_CODE void act(long f, int lowest, const int *keep, int nkeep, bool close_them)
{
    if (f < lowest || kept(f, keep, nkeep)) return;
    if (close_them)
        raw_syscall(SYS_close, f);
    else
        raw_syscall(SYS_fcntl, f, F_SETFD, FD_CLOEXEC);
}

// The bound of the last resort: the larger of the soft and hard limits.
MOSS_CHILD_CODE long sweep_limit()
{
    constexpr unsigned long most = 1 << 20;
    struct {
        unsigned long cur, max; // the kernel's rlimit64
    } lim = {most, most};
    if (raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, (long)&lim) != 0) return (long)most;
    const unsigned long infinity = ~0UL;
    unsigned long n = lim.max == infinity || lim.max < lim.cur ? lim.cur : lim.max;
    return (long)(n == infinity || n > most ? most : n);
}

MOSS_CHILD_CODE void sweep(int lowest, const int *keep, int nkeep, bool close_them, char *buf, size_t size)
{
    const unsigned flags = close_them ? 0 : CLOSE_RANGE_CLOEXEC;
    // The ranges between the kept descriptors, then everything above them.
    long from = lowest;
    bool ranged = true;
    for (int i = 0; ranged && i < nkeep; i++) {
        if (keep[i] < from) continue;
        if (keep[i] > from) ranged = raw_syscall(SYS_close_range, from, (long)keep[i] - 1, flags) == 0;
        from = (long)keep[i] + 1;
    }
    if (ranged && raw_syscall(SYS_close_range, from, ~0U, flags) == 0) return;
    // Every descriptor the process has, as the kernel lists them: none is
    // missed, whatever its number and whatever the limits say.
    long dir = raw_syscall(SYS_openat, AT_FDCWD, (long)"/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        long n;
        while ((n = raw_syscall(SYS_getdents64, dir, (long)buf, (long)size)) > 0)
            for (long at = 0; at < n; at += dirent_length(buf + at)) {
                const char *name = dirent_name(buf + at);
                long f = 0;
                bool number = name[0] != 0;
                for (const char *p = name; *p; p++) {
                    if (*p < '0' || *p > '9') number = false;
                    f = f * 10 + (*p - '0');
                }
                if (number && f != dir) act(f, lowest, keep, nkeep, close_them);
            }
        raw_syscall(SYS_close, dir);
        if (n == 0) return;
    }
    const long limit = sweep_limit();
    for (long f = lowest; f < limit; f++) act(f, lowest, keep, nkeep, close_them);
}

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
        if (!p.inherit) sweep(3, nullptr, 0, false, buf, sizeof buf);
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
            // A kernel without execveat (before 3.19) runs the same file by
            // its name in /proc; without /proc, by its path only where no
            // hand-over depends on what the file is.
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
};
std::mutex orphans_lock;
std::vector<orphan> orphans;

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

} // namespace

MOSS_CHILD_CODE long raw_syscall(long nr, long a, long b, long c, long d, long e, long f)
{
#if defined(__x86_64__)
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#else
#error "raw_syscall: no system call sequence for this machine"
#endif
}

MOSS_CHILD_CODE void raw_set_signal(int sig, bool ignore)
{
    kernel_sigaction sa = {ignore ? SIG_IGN : SIG_DFL, 0, nullptr, 0};
    raw_syscall(SYS_rt_sigaction, sig, (long)&sa, 0, sizeof(unsigned long));
}

MOSS_CHILD_CODE void sweep_descriptors(int lowest, const int *keep, int nkeep, bool close_them)
{
    char buf[4096];
    sweep(lowest, keep, nkeep, close_them, buf, sizeof buf);
}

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

void adopt_orphan(fd pidfd, pid_t pid)
{
    std::lock_guard<std::mutex> g(orphans_lock);
    orphans.push_back({std::move(pidfd), pid});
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

std::vector<std::string> handover_environment(std::u16string_view cmdline, DWORD flags, WORD show, const WCHAR *title,
                                              int image)
{
    std::vector<std::string> env = {std::string(handover_cmdline) + "=" + encode_units(cmdline),
                                    std::string(handover_startup) + "=" + encode_startup(flags, show, title),
                                    std::string(handover_pid) + "=" + std::string(pid_width, '0')};
    if (image >= 0) env.push_back(std::string(handover_image) + "=" + std::to_string(image));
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
