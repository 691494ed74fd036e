// Heap, ids, ticks, string comparison and pointer probing.
#include "../internal/layer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
// The process heap is the C library's heap; its handle is a tag.
char process_heap_tag;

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

HANDLE GetProcessHeap(void) { return &process_heap_tag; }

LPVOID HeapAlloc(HANDLE, DWORD flags, SIZE_T size)
{
    void *p = (flags & HEAP_ZERO_MEMORY) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

LPVOID HeapReAlloc(HANDLE, DWORD, LPVOID mem, SIZE_T size)
{
    void *p = realloc(mem, size ? size : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

BOOL HeapFree(HANDLE, DWORD, LPVOID mem)
{
    free(mem);
    return TRUE;
}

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

int CompareStringW(LCID, DWORD flags, LPCWSTR s1, int len1, LPCWSTR s2, int len2)
{
    if (!s1 || !s2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n1 = len1 < 0 ? wcslen(s1) : (size_t)len1;
    size_t n2 = len2 < 0 ? wcslen(s2) : (size_t)len2;
    for (size_t i = 0; i < n1 && i < n2; i++) {
        char16_t a = s1[i], b = s2[i];
        if (flags & NORM_IGNORECASE) a = moss::fold_case(a), b = moss::fold_case(b);
        if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    if (n1 == n2) return CSTR_EQUAL;
    return n1 < n2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

// Reads through the kernel, which reports EFAULT for memory the process may
// not read instead of raising a fault. Where process_vm_readv is not allowed,
// a write of the memory into a pipe answers the same question.
static bool readable_by_pipe(const char *c, size_t n)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return true;
    bool ok = true;
    char buf[4096];
    while (n && ok) {
        size_t k = n < sizeof buf ? n : sizeof buf;
        ssize_t r = write(p[1], c, k);
        if (r < 0) ok = errno != EFAULT;
        if (r <= 0) break;
        while (read(p[0], buf, sizeof buf) > 0) {}
        c += r;
        n -= (size_t)r;
    }
    close(p[0]);
    close(p[1]);
    return ok;
}

// Memory is readable or not a page at a time, so one byte of each page tells.
static bool readable(const void *p, size_t n)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t at = (uintptr_t)p, end = at + n;
    while (at < end) {
        char byte;
        iovec local{&byte, 1}, remote{reinterpret_cast<void *>(at), 1};
        ssize_t r = process_vm_readv((pid_t)GetCurrentProcessId(), &local, 1, &remote, 1, 0);
        if (r < 0 && errno != EFAULT) return readable_by_pipe(reinterpret_cast<const char *>(at), end - at);
        if (r != 1) return false;
        uintptr_t next = (at | (page - 1)) + 1;
        if (next <= at) break;
        at = next;
    }
    return true;
}

BOOL IsBadStringPtrW(LPCWSTR str, ULONG_PTR max)
{
    if (!str) return max != 0;
    const long page = sysconf(_SC_PAGESIZE);
    uintptr_t checked_to = (uintptr_t)str; // everything below has been found readable
    for (ULONG_PTR i = 0; i < max; i++) {
        uintptr_t end = (uintptr_t)(str + i) + sizeof(WCHAR);
        if (end > checked_to) {
            uintptr_t from = (uintptr_t)(str + i);
            uintptr_t to = (end + (uintptr_t)page - 1) & ~((uintptr_t)page - 1);
            if (!readable(reinterpret_cast<const void *>(from), to - from)) return TRUE;
            checked_to = to;
        }
        if (!str[i]) break;
    }
    return FALSE;
}
