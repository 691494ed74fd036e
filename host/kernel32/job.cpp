// SPDX-License-Identifier: MIT
// Job objects. The host has no kernel job, so kill-on-close needs a watcher
// outside the holder: a small process of its own process group, holding
// nothing of the holder's but one end of a socket pair whose other end is the
// job handle, and a pidfd of each member. When the holder's end goes away,
// closed or with its process (SIGKILL included), the watcher kills the
// members, waits for them to end, and ends. It never reaps them: they are not
// its children.
//
// The watcher is the holder's child, made by one clone (no middle process),
// and is given the flags and the members at hand when it is made, so that the
// holder never waits for it to start. From Linux 5.16 it shares the holder's
// memory and runs on a stack of its own; before, a core dump of a process
// killed every process that shared its memory, so a watcher sharing it would
// die with a holder that crashes (SIGSEGV, SIGABRT...) and leave the members
// running: there it is a fork-like copy that goes on in its copy of the
// holder's stack. Either way it outlives the holder's end, whatever ends it.
// The layer's waits are each for one child (its pidfd, or its pid where a
// pidfd wait is refused), so no wait of the holder's ever sees it. Once its
// members have ended it ends by itself, in parallel with the holder. A holder
// that lives on reaps it without blocking, when the job is closed (or, still
// ending then, at a later job call); a holder that is ending
// (ExitProcess) never waits for it, and the system reaps it, as it does when
// the holder ends otherwise (a signal).
//
// It needs no more than the member's creation left free. Where the channel or
// the watcher's pidfd cannot be had (few descriptors left, a socket pair
// refused), the watcher is made without either: it holds its members' pidfds
// only, learns of the holder's end as its parent's death (PR_SET_PDEATHSIG),
// and the job's close, which it cannot be told of, kills the members itself
// and ends the watcher by its pid, the holder's unreaped child. A failure of
// the watcher's own waiting never kills a member: without ppoll it reads its
// channel, blocking. Killing is for the end of the holder and the job's close.
// Described in docs/host-layer.md, "Job objects and the watcher".
#include <windows.h>

#include "../internal/child.h"
#include "../internal/errors.h"
#include "../internal/handles.h"
#include "../internal/io.h"
#include "../internal/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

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

// What the watcher is given: the flags, the members it watches from its start
// and the descriptors it keeps, in the watcher's stack. What the holder writes
// comes first, so that for a few members it is one page.
struct watcher_start {
    int channel; // -1: none (see await_holder_end)
    pid_t holder;
    uint32_t flags;
    bool handled[NSIG]; // the holder's signals with a handler
    int nkeep;
    int keep[1 + max_members]; // the channel and the members' pidfds, ascending
};

// What the watcher polls: its channel at 0, its members' pidfds from 1 on.
struct watch_list {
    pollfd fds[1 + max_members];
    int members = 0;
};

MOSS_CHILD_CODE void watch(watch_list &l, int pidfd) { l.fds[++l.members] = {pidfd, POLLIN, 0}; }

MOSS_CHILD_CODE void drop(watch_list &l, int i)
{
    raw_syscall(SYS_close, l.fds[i].fd);
    l.fds[i] = l.fds[l.members--];
}

// What a watcher without a channel is sent when the thread that made it ends
// (PR_SET_PDEATHSIG); blocked, and taken by rt_sigtimedwait.
constexpr int parent_gone_signal = SIGUSR1;

MOSS_CHILD_CODE void pause_ms(long ms)
{
    struct {
        long sec, nsec;
    } t = {0, ms * 1000000};
    raw_syscall(SYS_nanosleep, (long)&t, 0);
}

// The watcher without a channel: it waits for the holder's end, seen as its
// parent's, by its death signal alone, with no descriptor of its own. A
// signal whose sender is someone else, or the end of another thread of the
// holder (the watcher is then the child of one that lives on), leaves its
// parent the holder, and it waits on.
MOSS_CHILD_CODE void await_holder_end(pid_t holder)
{
    raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, parent_gone_signal);
    unsigned long set = 1UL << (parent_gone_signal - 1);
    while (raw_syscall(SYS_getppid) == holder) {
        long r = raw_syscall(SYS_rt_sigtimedwait, (long)&set, 0, 0, sizeof set);
        // A wait that is refused: a look at the parent every 50 ms.
        if (r < 0 && r != -EINTR && r != -EAGAIN) pause_ms(50);
    }
}

// Whether a member has ended and been reaped: it can no longer be signalled.
MOSS_CHILD_CODE bool gone(int pidfd) { return raw_syscall(SYS_pidfd_send_signal, pidfd, 0, 0, 0) == -ESRCH; }

// A place of its own. A process group: what the terminal sends to the
// holder's group (Ctrl+C, Ctrl+\, Ctrl+Z) and a kill of that group miss it.
// The root as its directory, and of the holder's descriptors only its
// channel and its members' pidfds.
MOSS_CHILD_CODE void settle(const watcher_start &w)
{
    raw_syscall(SYS_setpgid, 0, 0);
    raw_syscall(SYS_chdir, (long)"/");
    raw_syscall(SYS_prctl, PR_SET_NAME, (long)"moss-job");
    sweep_descriptors(0, w.keep, w.nkeep, true);
}

// No handler of the holder's may ever run here: those it had at entry (the
// only ones in a process on the layer) are reset before the mask, blocked
// since the clone, is emptied. What the holder ignores stays ignored; the
// signals that would end the watcher early are ignored too. Without a
// channel the death signal stays blocked, to be waited for.
MOSS_CHILD_CODE void set_signals(const watcher_start &w)
{
    for (int s = 1; s < NSIG; s++)
        if (w.handled[s]) raw_set_signal(s, false);
    for (int s : ignored_signals) raw_set_signal(s, true);
    unsigned long mask = w.channel < 0 ? 1UL << (parent_gone_signal - 1) : 0;
    if (w.channel < 0) raw_set_signal(parent_gone_signal, false);
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, (long)&mask, 0, sizeof mask);
}

// ppoll refused (a filter): the watcher never kills for that. It reads its
// channel instead, blocking a tenth of a second at a time, to see members
// that have ended; the reads end exactly when the holder's end goes away.
MOSS_CHILD_CODE void read_blind(int channel)
{
    struct {
        long sec, usec;
    } tick = {0, 100000};
    raw_syscall(SYS_setsockopt, channel, SOL_SOCKET, SO_RCVTIMEO, (long)&tick, sizeof tick);
}

// Takes what the holder has sent, the flags and new members, each
// acknowledged (the holder waits for that before it goes on), until nothing
// more waits (`blind`: until a read times out). False once the holder's end
// has gone away: all it sent before has been taken by then.
MOSS_CHILD_CODE bool take_messages(int channel, watch_list &l, uint32_t &flags, bool blind)
{
    for (;;) {
        job_message m = {0, 0};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec iov = {&m, sizeof m};
        msghdr h = {};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        long got = raw_syscall(SYS_recvmsg, channel, (long)&h, (blind ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC);
        if (got == -EINTR) continue;
        if (got == -EAGAIN) return true;
        if (got <= 0) return false;
        int pidfd = -1;
        cmsghdr *c = h.msg_controllen >= sizeof(cmsghdr) ? reinterpret_cast<cmsghdr *>(control) : nullptr;
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            pidfd = *reinterpret_cast<int *>(CMSG_DATA(c));
        if (got == (long)sizeof m && m.type == set_flags) flags = m.flags;
        if (pidfd >= 0 && got == (long)sizeof m && m.type == add_member && l.members < max_members)
            watch(l, pidfd);
        else if (pidfd >= 0)
            raw_syscall(SYS_close, pidfd);
        const char ack = 1;
        raw_syscall(SYS_sendto, channel, (long)&ack, 1, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
    }
}

// The watch of a watcher with a channel, which it starts with one member at
// least: until the holder's end goes away, or until its last member has
// ended, when nothing is left to watch and it ends at once, in parallel with
// the holder, rather than when the job is closed. A member sent after that
// gets no acknowledgement; the holder then starts a new watcher for it.
MOSS_CHILD_CODE void follow_channel(int channel, watch_list &l, uint32_t &flags)
{
    bool blind = false;
    for (;;) {
        bool sent = blind;
        if (!blind) {
            l.fds[0] = {channel, POLLIN, 0};
            for (int i = 1; i <= l.members; i++) l.fds[i].revents = 0;
            long r = raw_syscall(SYS_ppoll, (long)l.fds, 1 + l.members, 0, 0, 0);
            if (r == -EINTR) continue;
            if (r < 0) {
                blind = true;
                read_blind(channel);
                continue;
            }
            sent = l.fds[0].revents != 0;
        }
        for (int i = l.members; i >= 1; i--)
            if (blind ? gone(l.fds[i].fd) : l.fds[i].revents != 0) drop(l, i);
        if (sent && !take_messages(channel, l, flags, blind)) return;
        if (l.members == 0) return;
    }
}

MOSS_CHILD_CODE void kill_members(const watch_list &l)
{
    for (int i = 1; i <= l.members; i++) raw_syscall(SYS_pidfd_send_signal, l.fds[i].fd, SIGKILL, 0, 0);
}

// Ends when they have ended, so that it never outlives them.
MOSS_CHILD_CODE void await_members(watch_list &l)
{
    while (l.members > 0) {
        long r = raw_syscall(SYS_ppoll, (long)(l.fds + 1), l.members, 0, 0, 0);
        if (r < 0 && r != -EINTR) break;
        for (int i = l.members; i >= 1; i--)
            if (l.fds[i].revents) drop(l, i);
    }
}

// The watcher: it shares the holder's memory, or is a copy of the holder (its
// memory, descriptors and dispositions). Either way the holder may have had
// other threads at the clone, running on or holding locks, so it makes system
// calls only, through raw_syscall, calls into no library, and writes nothing
// but its own stack.
[[noreturn]] MOSS_CHILD_CODE void run_watcher(const watcher_start &w)
{
    settle(w);
    set_signals(w);
    watch_list l;
    for (int i = 0; i < w.nkeep; i++)
        if (w.keep[i] != w.channel) watch(l, w.keep[i]);
    uint32_t flags = w.flags;
    if (w.channel < 0)
        await_holder_end(w.holder);
    else
        follow_channel(w.channel, l, flags);
    if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) kill_members(l);
    await_members(l);
    for (;;) raw_syscall(SYS_exit, 0);
}

[[noreturn]] MOSS_CHILD_CODE void copy_watcher_entry(const watcher_start *w) { run_watcher(*w); }
MOSS_CHILD_CODE int shared_watcher_entry(void *w) { run_watcher(*static_cast<const watcher_start *>(w)); }

// Whether the watcher may share the holder's memory: from Linux 5.16 a core
// dump ends only the dumping process's own threads.
bool watcher_may_share_memory()
{
    static const bool may = [] {
        utsname u;
        if (::uname(&u) != 0) return false;
        // "MAJOR.MINOR..." read by hand: a scanf would bring its code in for two numbers.
        const char *p = u.release;
        auto number = [&p](unsigned &v) {
            if (*p < '0' || *p > '9') return false;
            for (v = 0; *p >= '0' && *p <= '9' && v < 100000; p++) v = v * 10 + (unsigned)(*p - '0');
            return true;
        };
        unsigned major = 0, minor = 0;
        if (!number(major) || *p++ != '.' || !number(minor)) return false;
        return major > 5 || (major == 5 && minor >= 16);
    }();
    return may;
}

// The stack of a watcher that shares the holder's memory, with a guard page
// below it; its start-up record lies at the top.
constexpr size_t watcher_stack_size = 64 * 1024, guard_size = 4096;

struct watcher_stack {
    void *base = nullptr;
    watcher_stack() = default;
    watcher_stack(const watcher_stack &) = delete;
    watcher_stack &operator=(const watcher_stack &) = delete;
    watcher_stack(watcher_stack &&o) noexcept : base(std::exchange(o.base, nullptr)) {}
    watcher_stack &operator=(watcher_stack &&o) noexcept
    {
        std::swap(base, o.base);
        return *this;
    }
    ~watcher_stack()
    {
        if (base) ::munmap(base, guard_size + watcher_stack_size);
    }
    bool map()
    {
        void *p = ::mmap(nullptr, guard_size + watcher_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) return false;
        base = p;
        ::mprotect(p, guard_size, PROT_NONE);
        return true;
    }
    char *top() const { return static_cast<char *>(base) + guard_size + watcher_stack_size; }
    // Left mapped for good: the watcher it served may still run on it, or the
    // process is ending.
    void keep() { base = nullptr; }
};

struct job_object;
std::mutex jobs_lock;
std::vector<job_object *> jobs; // open jobs, closed at ExitProcess

// How long closing a job with members to kill waits for its watcher to end:
// it has only to kill them and see them end.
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

    // CloseHandle's end of the job. The watcher sees its channel close and
    // ends. Where it has members to kill, the close waits for it, at most
    // watcher_end_ms, so that it returns with them ended; otherwise it never
    // waits: an ended watcher is reaped here, one still ending is left to the
    // orphans, reaped at a later process creation or job call once it has ended.
    void close()
    {
        reap_orphans();
        const bool kills = (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) && member_running();
        if (without_channel) {
            close_without_channel();
            forget_watcher();
        } else
            retire_watcher(kills);
    }

    // The end at ExitProcess: a holder that is ending waits for no watcher.
    // It kills the members that still run itself (kill-on-close), so that
    // they are killed before it ends; the watcher, whose members have then
    // all ended, sees its channel close (or, without one, its parent end)
    // with the process and ends by itself, and the system reaps it. What the
    // process's end takes with it (the watcher's stack and pidfd) is left to
    // it.
    void close_at_exit()
    {
        if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) kill_members();
        leave_watcher_to_exit();
    }

    // Closes the channel and lets the watcher go: reaped when it has ended,
    // else left to the orphans. `await_kill`: it has members to kill, and is given
    // watcher_end_ms to kill them and see them end first. For the job's
    // close, and where a message finds that the watcher has ended by itself.
    void retire_watcher(bool await_kill)
    {
        channel = fd();
        if (!watcher) return;
        if ((!await_kill || await_watcher()) && reap_watcher())
            forget_watcher();
        else
            orphan_watcher();
    }

    // Whether the watcher ends within watcher_end_ms.
    bool await_watcher() const
    {
        pollfd p = {watcher.get(), POLLIN, 0};
        while (::poll(&p, 1, watcher_end_ms) < 0 && errno == EINTR) {}
        return p.revents != 0;
    }

    bool reap_watcher() { return reap_child(watcher.get(), watcher_pid, false).state == reap_state::ended; }

    // A watcher reaped, or ended by its pid: its pidfd and stack go.
    void forget_watcher()
    {
        watcher = fd();
        watcher_pid = 0;
        without_channel = false;
        stack = watcher_stack();
    }

    // The process ends next: its end closes the pidfd and unmaps the stack.
    void leave_watcher_to_exit()
    {
        (void)watcher.release();
        stack.keep();
    }

    // A watcher that has not ended yet: an orphan, reaped at a later process
    // creation or job call once it has ended, and its stack, which it may still
    // run on, unmapped only then.
    void orphan_watcher()
    {
        adopt_orphan(std::move(watcher), watcher_pid, std::make_shared<watcher_stack>(std::move(stack)));
        watcher_pid = 0;
    }

    void kill_members() const
    {
        for (const fd &m : members) raw_syscall(SYS_pidfd_send_signal, m.get(), SIGKILL, 0, 0);
    }

    // The close of a job whose watcher has no channel, which cannot be told:
    // the kill-on-close is done here, and the watcher is ended.
    void close_without_channel()
    {
        if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) kill_members();
        end_by_pid(watcher_pid);
    }

    // Ends a watcher without a channel and reaps it: a SIGKILL by its pid,
    // which stays its own while it is this process's unreaped child. The
    // reap waits only for the kernel's end of a killed process, so that its
    // stack can go with it.
    static void end_by_pid(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        reap_child(-1, pid, true);
    }

    // A watcher without a channel knows only what it was given: a change of
    // the flags or the members takes a new watcher, made before the old one
    // ends. Should that fail, the old one stays.
    bool renew_without_channel()
    {
        const pid_t old = watcher_pid;
        watcher_stack old_stack = std::move(stack);
        without_channel = false;
        watcher_pid = 0;
        if (!ensure_watcher()) {
            without_channel = true;
            watcher_pid = old;
            stack = std::move(old_stack);
            return false;
        }
        end_by_pid(old);
        return true;
    }

    bool member_running() const
    {
        for (const fd &m : members)
            if (!ended(m.get())) return true;
        return false;
    }

    void prune()
    {
        for (size_t i = 0; i < members.size();)
            if (ended(members[i].get()))
                members.erase(members.begin() + (std::ptrdiff_t)i);
            else
                i++;
    }

    // A watcher holds the flags and every live member, whenever there is
    // something to watch for. A new one is given them as it is made.
    bool ensure_watcher()
    {
        prune();
        if (channel || without_channel || !(flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) || members.empty()) return true;
        return start_watcher();
    }

    // Sends one message and waits for the watcher to take it. False when it
    // has ended instead.
    bool deliver(job_message m, int pidfd)
    {
        if (!send(m, pidfd)) return false;
        char ack;
        ssize_t r;
        do r = ::recv(channel.get(), &ack, 1, 0);
        while (r < 0 && errno == EINTR);
        return r == 1;
    }

    // The start-up record of a new watcher on `channel` (-1: none).
    void fill(watcher_start &w, int channel_fd) const
    {
        w.channel = channel_fd;
        w.holder = ::getpid();
        w.flags = flags;
        for (int s = 1; s < NSIG; s++) w.handled[s] = handled_at_entry(s) && s != SIGKILL && s != SIGSTOP;
        w.nkeep = 0;
        if (channel_fd >= 0) w.keep[w.nkeep++] = channel_fd;
        for (const fd &m : members) w.keep[w.nkeep++] = m.get();
        std::sort(w.keep, w.keep + w.nkeep);
    }

    // A watcher that shares this process's memory, on a stack of its own with
    // its record at the top (below the record, its frames): the pid, or -errno.
    // Its pidfd goes to `pidfd`, unless that is null.
    long clone_sharing(int channel_fd, watcher_stack &own, int *pidfd)
    {
        if (!own.map()) return -errno;
        auto *w = reinterpret_cast<watcher_start *>((reinterpret_cast<uintptr_t>(own.top()) - sizeof(watcher_start)) &
                                                    ~uintptr_t(63));
        fill(*w, channel_fd);
        long pid = ::clone(shared_watcher_entry, w, CLONE_VM | (pidfd ? CLONE_PIDFD : 0) | SIGCHLD, w, pidfd);
        return pid < 0 ? -errno : pid;
    }

    // A fork-like copy, which goes on in its copy of this stack, as a forked
    // child does: no stack of its own to map. Its record is in this frame only,
    // so that the other kind's frame does not hold it.
    [[gnu::noinline]] long clone_copy(int channel_fd, int *pidfd)
    {
        watcher_start w;
        fill(w, channel_fd);
        long pid = raw_syscall(SYS_clone, (pidfd ? CLONE_PIDFD : 0) | SIGCHLD, 0, (long)pidfd, 0, 0);
        if (pid == 0) copy_watcher_entry(&w);
        return pid;
    }

    // A new watcher, all signals blocked around the clone: the pid, or -errno.
    long clone_watcher(int channel_fd, watcher_stack &own, int *pidfd)
    {
        const signals_blocked during_clone;
        return watcher_may_share_memory() ? clone_sharing(channel_fd, own, pidfd) : clone_copy(channel_fd, pidfd);
    }

    // A watcher with a channel, and its pidfd, where three descriptors are to
    // be had; else one without either, which needs no descriptor at all, so
    // that a job can be made wherever the child could be.
    bool start_watcher()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            fd mine(sv[0]), theirs(sv[1]);
            watcher_stack own;
            int pidfd = -1;
            long pid = clone_watcher(theirs.get(), own, &pidfd);
            if (pid >= 0) {
                watcher = fd(pidfd);
                watcher_pid = (pid_t)pid;
                stack = std::move(own);
                channel = std::move(mine);
                return true;
            }
            // No descriptor left for its pidfd: as without a channel.
            if (pid != -EMFILE && pid != -ENFILE) return fail(error_from_errno((int)-pid));
        }
        watcher_stack own;
        long pid = clone_watcher(-1, own, nullptr);
        if (pid < 0) return fail(error_from_errno((int)-pid));
        without_channel = true;
        watcher_pid = (pid_t)pid;
        stack = std::move(own);
        return true;
    }

    bool send(job_message m, int pidfd)
    {
        return send_with_descriptor(channel.get(), &m, sizeof m, pidfd) ? true : fail_errno();
    }

    DWORD flags = 0;
    std::vector<fd> members;      // pidfds of the members that may still run
    fd channel;                   // the holder's end; the watcher runs while it is open
    fd watcher;                   // pidfd of the watcher, this process's child
    pid_t watcher_pid = 0;        // its pid
    bool without_channel = false; // the watcher runs without a channel or a pidfd
    watcher_stack stack;          // its stack, when it shares this process's memory
};

} // namespace

void end_jobs()
{
    std::vector<job_object *> open;
    {
        std::lock_guard<std::mutex> g(jobs_lock);
        open = jobs;
    }
    for (job_object *j : open) j->close_at_exit();
}

} // namespace moss

using namespace moss;

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES attr, LPCSTR name)
{
    (void)attr;
    reap_orphans();
    if (name) return fail(ERROR_NOT_SUPPORTED), nullptr; // no named objects on the host
    return handle_from_object(new job_object());
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD size)
{
    auto *j = object_as<job_object>(job, object_kind::job);
    if (!j) return fail(ERROR_INVALID_HANDLE);
    reap_orphans();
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
    if (j->without_channel) return j->renew_without_channel() ? TRUE : FALSE;
    if (j->channel && !j->deliver({set_flags, j->flags}, -1)) j->retire_watcher(false);
    return j->ensure_watcher() ? TRUE : FALSE;
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process)
{
    auto *j = object_as<job_object>(job, object_kind::job);
    int pidfd = process_pidfd(process);
    if (!j || pidfd < 0) return fail(ERROR_INVALID_HANDLE);
    reap_orphans();
    // A process that has ended has nothing left to be killed.
    if (ended(pidfd)) return TRUE;
    j->prune();
    if (j->members.size() >= (size_t)max_members) return fail(ERROR_NOT_ENOUGH_MEMORY);
    fd copy(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return fail_errno();
    j->members.push_back(std::move(copy));
    if (j->without_channel) return j->renew_without_channel() ? TRUE : FALSE;
    if (j->channel) {
        if (j->deliver({add_member, 0}, j->members.back().get())) return TRUE;
        j->retire_watcher(false);
    }
    return j->ensure_watcher() ? TRUE : FALSE;
}
