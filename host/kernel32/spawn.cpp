// Starting a host process as a careful POSIX program does: everything is
// prepared before the fork, the child only makes system calls, and a failed
// exec is reported back through a close-on-exec pipe before the creator
// returns. CreateProcessW and ShellExecuteExW both start processes here.
#include "../internal/layer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace moss {

namespace {

// The width of the pid field of the hand-over, filled in by the child.
constexpr size_t pid_width = 10;

enum class stage : int { cwd = 1, exec = 2 };
struct child_report {
    stage where;
    int err;
};

// Everything the child needs, in memory it only reads (apart from the pid field).
struct child_plan {
    const char *program;
    char *const *argv;
    char *const *envp;
    const char *cwd;
    bool new_session;
    bool set_nice;
    int nice;
    bool inherit;
    int max_fd;
    bool ignore[NSIG];
    char *pid_field; // the digits of the hand-over's pid, or null
    int report_fd;
};

[[noreturn]] void report(int fd, stage where, int err)
{
    child_report r = {where, err};
    ssize_t w;
    do w = ::write(fd, &r, sizeof r);
    while (w < 0 && errno == EINTR);
    ::_exit(127);
}

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void run_child(const child_plan &p)
{
    if (p.pid_field) {
        unsigned long v = (unsigned long)::getpid();
        for (size_t i = pid_width; i-- > 0; v /= 10) p.pid_field[i] = (char)('0' + v % 10);
    }
    if (p.new_session) ::setsid();
    // A raise the host refuses leaves the priority as it is.
    if (p.set_nice) ::setpriority(PRIO_PROCESS, 0, p.nice);
    if (p.cwd && ::chdir(p.cwd) != 0) report(p.report_fd, stage::cwd, errno);
    if (!p.inherit && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int f = 3; f <= p.max_fd; f++) ::fcntl(f, F_SETFD, FD_CLOEXEC);
    for (int s = 1; s < NSIG; s++) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = p.ignore[s] ? SIG_IGN : SIG_DFL;
        ::sigaction(s, &sa, nullptr); // the C library's own signals refuse: fine
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.program, p.argv, p.envp);
    report(p.report_fd, stage::exec, errno);
}

std::vector<char *> pointers(const std::vector<std::string> &v)
{
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (const std::string &s : v) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

std::vector<std::string> handover_environment(std::u16string_view cmdline, DWORD flags, WORD show,
                                              const WCHAR *title)
{
    return {std::string(handover_cmdline) + "=" + encode_units(cmdline),
            std::string(handover_startup) + "=" + encode_startup(flags, show, title),
            std::string(handover_pid) + "=" + std::string(pid_width, '0')};
}

HANDLE spawn_process(const spawn_request &r)
{
    if (r.argv.empty() || r.program.empty()) return fail(ERROR_INVALID_PARAMETER), nullptr;

    // The environment is the caller's; the hand-over's pid field, when there
    // is one, is written by the child, which alone knows its pid before exec.
    std::vector<std::string> env = r.env;
    std::vector<char *> argv = pointers(r.argv), envp = pointers(env);
    child_plan plan = {};
    plan.program = r.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    std::string pid_prefix = std::string(handover_pid) + "=";
    for (std::string &e : env)
        if (e.size() == pid_prefix.size() + pid_width && e.compare(0, pid_prefix.size(), pid_prefix) == 0)
            plan.pid_field = e.data() + pid_prefix.size();
    plan.cwd = r.cwd ? r.cwd->c_str() : nullptr;
    plan.new_session = r.new_session;
    plan.set_nice = r.nice.has_value();
    plan.nice = r.nice.value_or(0);
    plan.inherit = r.inherit_descriptors;
    struct rlimit lim;
    plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? (int)lim.rlim_cur : 65536;
    for (int s = 1; s < NSIG; s++) plan.ignore[s] = ignored_at_entry(s);
    // Never the layer's own SIGPIPE; SIGINT as the Ctrl+C setting is now.
    struct sigaction now;
    plan.ignore[SIGINT] = ::sigaction(SIGINT, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
                          now.sa_handler == SIG_IGN;

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail_errno(), nullptr;
    fd report_read(pipefd[0]), report_write(pipefd[1]);
    plan.report_fd = report_write.get();

    // No handler of this process may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(error_from_errno(fork_errno)), nullptr;
    report_write = fd();

    child_report rep;
    ssize_t got;
    do got = ::read(report_read.get(), &rep, sizeof rep);
    while (got < 0 && errno == EINTR);
    if (got == (ssize_t)sizeof rep) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        if (rep.where == stage::cwd)
            return fail(rep.err == ENOENT || rep.err == ENOTDIR ? ERROR_DIRECTORY : error_from_errno(rep.err)),
                   nullptr;
        return fail(error_from_errno(rep.err)), nullptr;
    }

    int pidfd = (int)::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        // Without a pidfd the process cannot be waited for as a handle promises.
        int err = errno;
        ::kill(pid, SIGKILL);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        return fail(error_from_errno(err)), nullptr;
    }
    return new_process_handle(pid, pidfd);
}

} // namespace moss
