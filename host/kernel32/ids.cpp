// SPDX-License-Identifier: MIT
// The process's and thread's ids, and the tick count.
// Described in docs/host-layer.md, "Memory, ids, ticks and probing".
#include <windows.h>

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The ids are asked of the host once per process and thread, not at every call:
// a log line asks for the thread id twice. A forked child, whose ids differ,
// asks anew.
std::atomic<DWORD> cached_pid;
thread_local DWORD cached_tid;
void forget_ids()
{
    cached_pid.store(0, std::memory_order_relaxed);
    cached_tid = 0;
}
[[maybe_unused]] const int ids_forgotten_at_fork = pthread_atfork(nullptr, nullptr, forget_ids);
} // namespace

DWORD GetCurrentProcessId(void)
{
    DWORD pid = cached_pid.load(std::memory_order_relaxed);
    if (!pid) cached_pid.store(pid = (DWORD)getpid(), std::memory_order_relaxed);
    return pid;
}

DWORD GetCurrentThreadId(void)
{
    if (!cached_tid) cached_tid = (DWORD)syscall(SYS_gettid);
    return cached_tid;
}

DWORD GetTickCount(void)
{
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (DWORD)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}
