// Job objects. The host has no kernel job, so kill-on-close needs a watcher
// outside the holder: a small process of its own session, holding nothing of
// the holder's but one end of a socket pair whose other end is the job handle,
// and a pidfd of each member. When the holder's end goes away, closed or with
// its process (SIGKILL included), the watcher kills the members, waits for
// them to end, and ends. It never reaps them: they are not its children.
//
// The watcher is the holder's child, made by one fork. The layer's waits are
// each for one pidfd, so no wait of the holder's ever sees it; the holder
// reaps it when the job is closed, by CloseHandle or at ExitProcess, once it
// has ended, so it is no zombie for pid 1 in the normal case. Only when the
// holder ends otherwise (a signal) is it reparented and reaped by the system.
#include "../internal/layer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace moss {

namespace {

constexpr int max_members = 1024;

// What the holder tells the watcher. A member message carries its pidfd.
enum message_type : uint32_t { set_flags = 1, add_member = 2 };
struct job_message {
    uint32_t type;
    uint32_t flags;
};

bool ended(int pidfd)
{
    pollfd p = {pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Signals that would end the watcher early, from the terminal or the session;
// a kernel job cannot be ended by them either.
constexpr int ignored_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGPIPE};

// The watcher: system calls only, on the stack (it was forked from a process
// that may have other threads).
[[noreturn]] void run_watcher(int channel, int sweep_limit)
{
    ::setsid();
    if (::chdir("/") != 0) {}
    ::prctl(PR_SET_NAME, "moss-job", 0, 0, 0);
    sweep_descriptors(0, channel, true, sweep_limit);
    for (int s = 1; s < NSIG; s++) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        for (int i : ignored_signals)
            if (s == i) sa.sa_handler = SIG_IGN;
        ::sigaction(s, &sa, nullptr); // the C library's own signals refuse: fine
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    pollfd fds[1 + max_members];
    int members = 0;
    uint32_t flags = 0;
    bool closing = false;
    while (!closing) {
        fds[0] = {channel, POLLIN, 0};
        for (int i = 1; i <= members; i++) fds[i].events = POLLIN, fds[i].revents = 0;
        if (::poll(fds, (nfds_t)(1 + members), -1) < 0) {
            if (errno == EINTR) continue;
            closing = true;
        }
        for (int i = members; i >= 1; i--)
            if (fds[i].revents) {
                ::close(fds[i].fd);
                fds[i] = fds[members--];
            }
        if (!fds[0].revents) continue;
        // Everything sent before the holder's end went away comes first.
        for (;;) {
            job_message m;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            iovec iov = {&m, sizeof m};
            msghdr h;
            std::memset(&h, 0, sizeof h);
            h.msg_iov = &iov;
            h.msg_iovlen = 1;
            h.msg_control = control;
            h.msg_controllen = sizeof control;
            ssize_t r = ::recvmsg(channel, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (r <= 0) {
                closing = true;
                break;
            }
            int pidfd = -1;
            for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
            if (r == (ssize_t)sizeof m && m.type == set_flags) flags = m.flags;
            if (pidfd < 0) continue;
            if (r == (ssize_t)sizeof m && m.type == add_member && members < max_members)
                fds[++members] = {pidfd, POLLIN, 0};
            else
                ::close(pidfd);
        }
    }
    ::close(channel);
    if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)
        for (int i = 1; i <= members; i++) ::syscall(SYS_pidfd_send_signal, fds[i].fd, SIGKILL, nullptr, 0);
    // Ends when they have ended, so that it never outlives them.
    while (members > 0) {
        if (::poll(fds + 1, (nfds_t)members, -1) < 0 && errno != EINTR) break;
        for (int i = members; i >= 1; i--)
            if (fds[i].revents) {
                ::close(fds[i].fd);
                fds[i] = fds[members--];
            }
    }
    ::_exit(0);
}

struct job_object;
std::mutex jobs_lock;
std::vector<job_object *> jobs; // open jobs, closed at ExitProcess

// How long closing a job waits for its watcher to end: it has only to kill
// and see the end of members, which in the normal case have ended already.
constexpr int watcher_end_ms = 2000;

struct job_object : object_header {
    job_object() : object_header(object_kind::job)
    {
        std::lock_guard<std::mutex> g(jobs_lock);
        jobs.push_back(this);
    }
    ~job_object() override
    {
        {
            std::lock_guard<std::mutex> g(jobs_lock);
            for (size_t i = 0; i < jobs.size(); i++)
                if (jobs[i] == this) jobs.erase(jobs.begin() + (std::ptrdiff_t)i);
        }
        close();
    }

    // The end of the job handle: the watcher sees it, acts, and ends; it is
    // reaped here, or later when it takes longer.
    void close()
    {
        channel = fd();
        if (!watcher) return;
        pollfd p = {watcher.get(), POLLIN, 0};
        while (::poll(&p, 1, watcher_end_ms) < 0 && errno == EINTR) {}
        siginfo_t si = {};
        if (p.revents && ::waitid((idtype_t)P_PIDFD, (id_t)watcher.get(), &si, WEXITED | WNOHANG) == 0 && si.si_pid)
            watcher = fd();
        else
            adopt_orphan(std::move(watcher));
    }

    // Starts the watcher once there is something to watch for.
    bool ensure_watcher()
    {
        if (channel || !(flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) || members.empty()) return true;
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return fail_errno();
        fd mine(sv[0]), theirs(sv[1]);
        const int limit = descriptor_sweep_limit();
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid_t pid = ::fork();
        if (pid == 0) run_watcher(theirs.get(), limit);
        int fork_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid < 0) return fail(fork_errno == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : error_from_errno(fork_errno));
        fd watch((int)::syscall(SYS_pidfd_open, pid, 0));
        if (!watch) {
            // It cannot be reaped without disturbing other waits: it must not run.
            int err = errno;
            ::kill(pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
            return fail(error_from_errno(err));
        }
        watcher = std::move(watch);
        channel = std::move(mine);
        if (!send({set_flags, flags}, -1)) return FALSE;
        for (const fd &m : members)
            if (!send({add_member, 0}, m.get())) return FALSE;
        return true;
    }

    bool send(job_message m, int pidfd)
    {
        iovec iov = {&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr h;
        std::memset(&h, 0, sizeof h);
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        if (pidfd >= 0) {
            std::memset(control, 0, sizeof control);
            h.msg_control = control;
            h.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
        }
        ssize_t r;
        do r = ::sendmsg(channel.get(), &h, MSG_NOSIGNAL);
        while (r < 0 && errno == EINTR);
        return r == (ssize_t)sizeof m ? true : fail_errno();
    }

    DWORD flags = 0;
    std::vector<fd> members; // pidfds of the members that may still run
    fd channel;              // the holder's end; the watcher runs while it is open
    fd watcher;              // pidfd of the watcher, this process's child
};

} // namespace

void end_jobs()
{
    std::vector<job_object *> open;
    {
        std::lock_guard<std::mutex> g(jobs_lock);
        open = jobs;
    }
    // Every channel first, so that all watchers act at once.
    for (job_object *j : open) j->channel = fd();
    for (job_object *j : open) j->close();
}

} // namespace moss

using namespace moss;

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES attr, LPCSTR name)
{
    (void)attr;
    if (name) return fail(ERROR_NOT_SUPPORTED), nullptr; // no named objects on the host
    return handle_from_object(new job_object());
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD size)
{
    auto *j = object_as<job_object>(job, object_kind::job);
    if (!j) return fail(ERROR_INVALID_HANDLE);
    if (!info) return fail(ERROR_INVALID_PARAMETER);
    if (cls == JobObjectExtendedLimitInformation) {
        if (size != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) return fail(ERROR_INVALID_PARAMETER);
    } else if (cls == JobObjectBasicLimitInformation) {
        if (size != sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) return fail(ERROR_INVALID_PARAMETER);
    } else
        return fail(ERROR_INVALID_PARAMETER);
    // Both start with the basic limits; the flags are kept, kill-on-close acts.
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic;
    std::memcpy(&basic, info, sizeof basic);
    j->flags = basic.LimitFlags;
    if (j->channel && !j->send({set_flags, j->flags}, -1)) return FALSE;
    return j->ensure_watcher() ? TRUE : FALSE;
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process)
{
    auto *j = object_as<job_object>(job, object_kind::job);
    int pidfd = process_pidfd(process);
    if (!j || pidfd < 0) return fail(ERROR_INVALID_HANDLE);
    // A process that has ended has nothing left to be killed.
    if (ended(pidfd)) return TRUE;
    for (size_t i = 0; i < j->members.size();)
        if (ended(j->members[i].get()))
            j->members.erase(j->members.begin() + (std::ptrdiff_t)i);
        else
            i++;
    if (j->members.size() >= (size_t)max_members) return fail(ERROR_NOT_ENOUGH_MEMORY);
    fd copy(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return fail_errno();
    j->members.push_back(std::move(copy));
    if (j->channel) return j->send({add_member, 0}, j->members.back().get()) ? TRUE : FALSE;
    return j->ensure_watcher() ? TRUE : FALSE;
}
