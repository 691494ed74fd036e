// SPDX-License-Identifier: MIT
// Handles: owned descriptors, and the objects behind HANDLEs.
#pragma once

#include <windows.h>

namespace moss {

// An owned descriptor, closed on destruction.
class fd {
public:
    fd() = default;
    explicit fd(int v) : v_(v) {}
    fd(const fd &) = delete;
    fd &operator=(const fd &) = delete;
    fd(fd &&o) noexcept : v_(o.release()) {}
    fd &operator=(fd &&o) noexcept;
    ~fd();
    int get() const { return v_; }
    int release()
    {
        int v = v_;
        v_ = -1;
        return v;
    }
    explicit operator bool() const { return v_ >= 0; }

private:
    int v_ = -1;
};

// Kernel objects behind HANDLEs. Process handles and job handles are objects of
// the layer; the standard handles are small tagged values.
// Every object behind a HANDLE derives from object_header; CloseHandle deletes
// it. The standard handles are small values that stand for descriptors 0-2.
enum class object_kind { process, job, find, thread };
struct object_header {
    explicit object_header(object_kind k);
    object_header(const object_header &) = delete;
    object_header &operator=(const object_header &) = delete;
    virtual ~object_header();
    object_kind kind;
};
inline HANDLE handle_from_object(object_header *o) { return static_cast<HANDLE>(o); }
// The object behind `h`, or null for a descriptor handle, a null or an invalid one.
object_header *object_from_handle(HANDLE h);
template <class T> T *object_as(HANDLE h, object_kind k)
{
    object_header *o = object_from_handle(h);
    return o && o->kind == k ? static_cast<T *>(o) : nullptr;
}
// Descriptor handles: GetStdHandle's values.
HANDLE handle_from_fd(int fd);
int fd_from_handle(HANDLE h); // -1 when `h` is not a descriptor handle

} // namespace moss
