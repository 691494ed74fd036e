// SPDX-License-Identifier: MIT
// Handles: descriptor handles for the standard streams, and the layer's own
// objects (processes, jobs, searches) behind pointer handles.
// Described in docs/host-layer.md, "Handles across threads".
#include <windows.h>

#include "../internal/errors.h"
#include "../internal/handles.h"

#include <mutex>
#include <unistd.h>
#include <unordered_set>

namespace moss {
namespace {

// Descriptor handles are small values well below any object's address.
constexpr uintptr_t fd_handle_base = 0x1000;
// Exclusive bound: descriptors 0 to 0xefff map to handles 0x1000 to 0xffff, so descriptor 3 is
// 0x1003.
constexpr uintptr_t fd_handle_limit = 0x10000;

// Built on first use, so an object constructed during static initialisation still finds the lock
// ready.
std::mutex &objects_lock()
{
    static std::mutex m;
    return m;
}
std::unordered_set<object_header *> &objects()
{
    static std::unordered_set<object_header *> s;
    return s;
}

} // namespace

object_header::object_header(object_kind k) : kind(k)
{
    std::lock_guard<std::mutex> g(objects_lock());
    objects().insert(this);
}

object_header::~object_header()
{
    std::lock_guard<std::mutex> g(objects_lock());
    objects().erase(this);
}

object_header *object_from_handle(HANDLE h)
{
    // The cast pointer is only compared with the registered addresses, not dereferenced, so a
    // value that is not registered gives null.
    auto *o = static_cast<object_header *>(h);
    std::lock_guard<std::mutex> g(objects_lock());
    return objects().count(o) ? o : nullptr;
}

HANDLE handle_from_fd(int fd) { return reinterpret_cast<HANDLE>(fd_handle_base + (uintptr_t)fd); }

int fd_from_handle(HANDLE h)
{
    auto v = reinterpret_cast<uintptr_t>(h);
    // Descriptor -1 becomes handle 0xfff, just under the base, and so comes back as -1.
    if (v < fd_handle_base || v >= fd_handle_limit) return -1;
    return (int)(v - fd_handle_base);
}

fd &fd::operator=(fd &&o) noexcept
{
    // Moving onto itself must not close the descriptor being kept.
    if (this != &o) {
        if (v_ >= 0) ::close(v_);
        v_ = o.release();
    }
    return *this;
}

fd::~fd()
{
    if (v_ >= 0) ::close(v_);
}

} // namespace moss

BOOL CloseHandle(HANDLE h)
{
    if (moss::object_header *o = moss::object_from_handle(h)) {
        // The destructor takes the registry lock itself; std::mutex is not recursive, so
        // object_from_handle must have released it by now.
        delete o;
        return TRUE;
    }
    int fd = moss::fd_from_handle(h);
    if (fd >= 0) return ::close(fd) == 0 ? TRUE : moss::fail_errno();
    return moss::fail(ERROR_INVALID_HANDLE);
}
