// SPDX-License-Identifier: MIT
// The code that runs in a child the layer makes by clone, before its exec or
// end (a process's spawn, a job's watcher): raw system calls, signal
// dispositions set by them, and the sweep of the descriptors. It reads and
// writes no C library state, not even errno (docs/host-layer.md, "The spawn"
// and "Descriptors").
#include "../internal/child.h"
#include "../internal/dirents.h"

#include <climits>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace moss {

namespace {

// The kernel's struct sigaction, for rt_sigaction made directly.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
};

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

} // namespace

// sweep_descriptors, on a buffer of the caller's.
MOSS_CHILD_CODE void sweep_descriptors(int lowest, const int *keep, int nkeep, bool close_them, char *buf, size_t size)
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
    sweep_descriptors(lowest, keep, nkeep, close_them, buf, sizeof buf);
}

} // namespace moss
