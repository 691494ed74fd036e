// SPDX-License-Identifier: MIT
// Children the layer makes by clone (a process's spawn, a job's watcher): the
// code that runs in them before their exec or end (child.cpp), and the
// creator's guard around the clone.
#pragma once

#include <csignal>
#include <cstddef>
#include <pthread.h>
#include <sched.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

namespace moss {

// Every signal blocked in the calling thread while it lives: around the clone
// of a child, so that no handler of the creator's runs in the child before it
// has set its own dispositions and mask.
class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~signals_blocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t old_;
};

// Code that runs in a child made by clone(CLONE_VM), in the creator's memory, or
// in a fork-like copy of the creator made while other threads may hold locks:
// never instrumented (a sanitizer's bookkeeping is the creator's), and making
// system calls only through raw_syscall, which never writes errno (the errno
// of a thread of the creator that may be running).
#define MOSS_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))
// A system call: its result, or -errno. Touches no C library state.
long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);
// Sets a signal's disposition to ignored or the default, by raw_syscall.
void raw_set_signal(int sig, bool ignore);

// Makes every descriptor from `lowest` up close-on-exec (`close_them` false) or
// closes it (true), all but the `nkeep` descriptors of `keep`, which is in
// ascending order. System calls only (raw_syscall),
// so that a child of clone(CLONE_VM) may call it. Depends neither on
// close_range (absent before Linux 5.9, without CLOSE_RANGE_CLOEXEC before
// 5.11, or refused by a seccomp filter) nor on RLIMIT_NOFILE: without it the
// descriptors are found in /proc/self/fd, and only without /proc as well is
// every number tried up to the larger of the soft and hard RLIMIT_NOFILE
// limits, at most 1 << 20 (the kernel's default fs.nr_open), asked of the
// kernel only then.
void sweep_descriptors(int lowest, const int *keep, int nkeep, bool close_them);
// The same, with the caller's buffer for the listing of /proc/self/fd.
void sweep_descriptors(int lowest, const int *keep, int nkeep, bool close_them, char *buf, size_t size);

} // namespace moss
