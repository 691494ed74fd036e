// SPDX-License-Identifier: MIT
// The process heap: the C library's heap behind Win32's heap calls.
// Described in docs/host-layer.md, "Memory, ids, ticks and probing".
#include <windows.h>

#include <cstdlib>

namespace {
// The process heap's handle is a tag.
char process_heap_tag;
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
