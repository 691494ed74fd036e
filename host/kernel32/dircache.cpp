// SPDX-License-Identifier: MIT
// Directory listings, cached for the lookups that follow (see read_listing in
// paths.h). A listing is cached only when a later change of the directory is
// sure to show in its stat, and used again only while that stat is the same.
// Described in docs/host-layer.md, "Directory listings".
#include <windows.h>

#include "../internal/paths.h"
#include "../internal/handles.h"

#include <array>
#include <memory>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <sys/vfs.h>
#include <unistd.h>

namespace moss {

namespace {

// What a directory is at one moment: any change to its entries moves its
// modification and change times, a directory put in its place has another
// device or inode, and different credentials may read it differently.
struct dir_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {}, ctime = {};
    uid_t euid = 0;
    gid_t egid = 0;
};

dir_identity identity_of(const struct ::stat &st)
{
    dir_identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    // The layer never changes its credentials, so they are asked of the host once.
    static const uid_t euid = ::geteuid();
    static const gid_t egid = ::getegid();
    id.euid = euid;
    id.egid = egid;
    return id;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same(const dir_identity &a, const dir_identity &b)
{
    return a.dev == b.dev && a.ino == b.ino && same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime) &&
           a.euid == b.euid && a.egid == b.egid;
}

int64_t nanoseconds(const struct timespec &t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

// Whether a listing read at `now` may be cached. The kernel may stamp times from
// a coarse clock, and a file system may keep coarser ones still, so a change
// that comes right after the read can leave the same times behind if the last
// change before it was within the same tick. Only a directory whose last change
// is older than any such tick is cached: 100 ms, or 3 s on a file system that
// keeps whole seconds (2-second ones among them).
bool settled(const dir_identity &id, const struct timespec &now)
{
    const int64_t margin = id.ctime.tv_nsec == 0 ? 3000000000LL : 100000000LL;
    return nanoseconds(now) - nanoseconds(id.ctime) >= margin;
}

// Whether the directory's file system moves a directory's times whenever its
// entries change. Pseudo file systems (/proc) change entries without it, and a
// network file system's times may come from a cache; their listings are not cached.
bool type_follows_entries(unsigned long type)
{
    switch (type) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
    }
}

// The same, asked of the host once per device: a device is one file system,
// and the few a search walks are remembered.
bool times_follow_entries(int fd, dev_t dev)
{
    struct known_fs {
        dev_t dev;
        bool follows;
    };
    static std::mutex lock;
    static std::array<known_fs, 8> known;
    static size_t count = 0, next = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < count; i++)
            if (known[i].dev == dev) return known[i].follows;
    }
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    const bool follows = type_follows_entries((unsigned long)fs.f_type);
    std::lock_guard<std::mutex> g(lock);
    known[next] = known_fs{dev, follows};
    next = (next + 1) % known.size();
    if (count < known.size()) count++;
    return follows;
}

// Reads every entry of the directory open at `f` into a listing that starts
// with `buffer` (of `capacity` bytes, which may be none), or gives null with
// errno set. `*complete` when the read came to the end (a read that failed
// part way is used once, never cached). The entries come with getdents64
// straight from the descriptor, which a directory stream would only wrap.
std::shared_ptr<dir_listing> read_entries(const fd &f, std::unique_ptr<char[]> buffer, size_t capacity, bool *complete)
{
    constexpr size_t spare = 8;
    auto l = std::make_shared<dir_listing>();
    l->records = std::move(buffer);
    l->capacity = capacity;
    for (;;) {
        // Room for a block of records (a record takes at most 19 + 256 bytes
        // rounded up to 8, so 8 KiB always holds some).
        if (l->capacity - l->records_size < 8192 + spare) {
            const size_t grown = std::max<size_t>(2 * l->capacity, 32768 + spare);
            std::unique_ptr<char[]> more(new char[grown]);
            if (l->records_size) memcpy(more.get(), l->records.get(), l->records_size);
            l->records = std::move(more);
            l->capacity = grown;
        }
        const long n = ::syscall(SYS_getdents64, f.get(), l->records.get() + l->records_size,
                                 l->capacity - l->records_size - spare);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && l->records_size == 0) return nullptr;
        if (n <= 0) {
            *complete = n == 0;
            break;
        }
        l->records_size += (size_t)n;
    }
    memset(l->records.get() + l->records_size, 0, spare);
    return l;
}

// Whether a listing that descriptor `f` gave, read completely from `before`
// on, may be cached, and `*id` its identity. The identity is taken after the
// read, which is as safe as before it: a listing is cached only when the
// directory's last change is older than `before` by more than any tick of
// its clock (settled), so no change fell between the read and the stat, and
// what was read is what the stat describes. A change during the read leaves a
// recent change time behind, and the listing is not cached.
bool may_cache(const fd &f, const struct timespec &before, dir_identity *id)
{
    struct ::stat st;
    if (::fstat(f.get(), &st) != 0) return false;
    *id = identity_of(st);
    return times_follow_entries(f.get(), st.st_dev) && settled(*id, before);
}

// The cache: the listing of the directory read last, with its identity.
struct cache {
    std::mutex lock;
    std::string dir;
    dir_identity id;
    std::shared_ptr<const dir_listing> listing;
};

cache &the_cache()
{
    static cache c;
    return c;
}

// The cached listing of `dir` while a stat of it (`known`, else one made
// now) shows it unchanged.
std::shared_ptr<const dir_listing> cached(cache &c, const std::string &dir, const struct ::stat *known)
{
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.listing || c.dir != dir) return nullptr;
    }
    struct ::stat st;
    if (!known && ::stat(dir.c_str(), &st) == 0) known = &st;
    if (!known || !S_ISDIR(known->st_mode)) return nullptr;
    const dir_identity id = identity_of(*known);
    std::lock_guard<std::mutex> g(c.lock);
    // Another thread may have replaced it meanwhile; look again.
    if (!c.listing || c.dir != dir || !same(c.id, id)) return nullptr;
    return c.listing;
}

// The buffer of the cached listing, taken from it for the next read when no
// caller holds that listing any more (it leaves the cache either way). A
// fresh buffer for every read would cost a few page faults a directory,
// which is 10% of a walk of directories of 500 names
// (`bench/run.sh --only search`, N = 10).
std::unique_ptr<char[]> reusable_buffer(cache &c, size_t *capacity)
{
    std::lock_guard<std::mutex> g(c.lock);
    std::unique_ptr<char[]> buffer;
    *capacity = 0;
    if (c.listing && c.listing.use_count() == 1) {
        auto *l = const_cast<dir_listing *>(c.listing.get());
        buffer = std::move(l->records);
        *capacity = l->capacity;
    }
    c.listing.reset();
    return buffer;
}

// Caches a listing just read, or, when it may not be cached (`id` null),
// leaves the cache empty: what it held is older than what was just read.
void store(cache &c, const std::string &dir, const dir_identity *id, std::shared_ptr<const dir_listing> l)
{
    std::lock_guard<std::mutex> g(c.lock);
    if (!id) return;
    c.dir = dir;
    c.id = *id;
    c.listing = std::move(l);
}

} // namespace

std::shared_ptr<const dir_listing> read_listing(const std::string &dir_in, const struct ::stat *known)
{
    // One key per directory: no trailing slash, and "/" for the root.
    size_t end = dir_in.size();
    while (end > 1 && dir_in[end - 1] == '/') end--;
    const std::string dir = end == 0 ? std::string(1, '/') : dir_in.substr(0, end);

    cache &c = the_cache();
    if (std::shared_ptr<const dir_listing> l = cached(c, dir, known)) return l;
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f) return nullptr;
    bool complete = false;
    size_t capacity = 0;
    std::unique_ptr<char[]> buffer = reusable_buffer(c, &capacity);
    std::shared_ptr<dir_listing> l = read_entries(f, std::move(buffer), capacity, &complete);
    if (!l) return nullptr;
    dir_identity id;
    store(c, dir, complete && may_cache(f, before, &id) ? &id : nullptr, l);
    return l;
}

} // namespace moss
