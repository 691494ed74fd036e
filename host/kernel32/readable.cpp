// SPDX-License-Identifier: MIT
// IsBadStringPtrW: whether memory may be read, found out without faulting.
// Described in docs/host-layer.md, "Memory, ids, ticks and probing".
#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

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
