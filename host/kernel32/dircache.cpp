// SPDX-License-Identifier: MIT
// Directory listings, kept for reuse. Every case-insensitive lookup of a name
// that is missing as written reads its directory, and a caller tends to ask
// about several names of the same directory in a row (the launcher's search
// probes "stem.*" and then each extension). The few directories read last are
// kept with their identity, and a listing is used again only while a fresh
// stat of the directory shows the same identity.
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

// Whether a listing read at `now` may be kept. The kernel may stamp times from
// a coarse clock, and a file system may keep coarser ones still, so a change
// that comes right after the read can leave the same times behind if the last
// change before it was within the same tick. Only a directory whose last change
// is older than any such tick is kept: 100 ms, or 3 s on a file system that
// keeps whole seconds (2-second ones among them).
bool settled(const dir_identity &id, const struct timespec &now)
{
    const int64_t margin = id.ctime.tv_nsec == 0 ? 3000000000LL : 100000000LL;
    return nanoseconds(now) - nanoseconds(id.ctime) >= margin;
}

// Whether the directory's file system moves a directory's times whenever its
// entries change. Pseudo file systems (/proc) change entries without it, and a
// network file system's times may come from a cache; their listings are not kept.
bool type_follows_entries(unsigned long type)
{
    switch (type) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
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

// The layout getdents64 fills in.
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
static_assert(offsetof(linux_dirent64, d_reclen) == 16 && offsetof(linux_dirent64, d_name) == 19,
              "dir_listing reads the records by these offsets");

// Every read of a thread lands in the thread's own buffer, which grows to the
// largest directory read and is used again by the next read: a read that is
// not kept costs no allocation and touches no fresh page. 8 bytes to spare
// behind the records let a name be measured a word at a time.
constexpr size_t spare = 8;
thread_local std::unique_ptr<char[]> records;
thread_local size_t records_capacity = 0;

// Reads the directory into the thread's buffer; gives the records' size, or
// -1 with errno set. `*complete` when every entry was read. The entries come
// with getdents64 straight from the descriptor, which a directory stream
// would only wrap. The descriptor is left in `*f`.
long read_now(const std::string &dir, fd *f, bool *complete)
{
    *f = fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*f) return -1;
    size_t used = 0;
    for (;;) {
        // Room for a block of records (a record takes at most 19 + 256 bytes
        // rounded up to 8, so 8 KiB always holds some).
        if (records_capacity - used < 8192 + spare) {
            const size_t grown = std::max<size_t>(2 * records_capacity, 32768 + spare);
            std::unique_ptr<char[]> more(new char[grown]);
            if (used) memcpy(more.get(), records.get(), used);
            records = std::move(more);
            records_capacity = grown;
        }
        const long n = ::syscall(SYS_getdents64, f->get(), records.get() + used, records_capacity - used - spare);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What a read that failed part way gave is used once, never kept.
            *complete = n == 0;
            break;
        }
        used += (size_t)n;
    }
    // The spare bytes are read as a name's last word may be: they are set.
    memset(records.get() + used, 0, spare);
    return (long)used;
}

// Whether a listing that descriptor `f` gave, read completely from `before`
// on, may be kept, and `*id` its identity. The identity is taken after the
// read, which is as safe as before it: a listing is kept only when the
// directory's last change is older than `before` by more than any tick of
// its clock (settled), so no change fell between the read and the stat, and
// what was read is what the stat describes. A change during the read leaves a
// recent change time behind, and the listing is not kept.
bool may_keep(const fd &f, const struct timespec &before, dir_identity *id)
{
    struct ::stat st;
    if (::fstat(f.get(), &st) != 0) return false;
    *id = identity_of(st);
    return times_follow_entries(f.get(), st.st_dev) && settled(*id, before);
}

// A kept listing: it takes the thread's buffer, records and spare bytes, as
// it stands (no copy, no fresh page to touch), and the thread's next read gets
// a buffer of its own.
std::shared_ptr<dir_listing> kept_form(size_t size)
{
    auto l = std::make_shared<dir_listing>();
    l->own = std::move(records);
    records_capacity = 0;
    l->records = l->own.get();
    l->records_size = size;
    return l;
}

struct slot {
    std::string dir;
    dir_identity id;
    std::shared_ptr<const dir_listing> listing;
    uint64_t used = 0;
};

struct cache {
    std::mutex lock;
    std::array<slot, 4> slots;
    uint64_t clock = 0;
};

cache &the_cache()
{
    static cache c;
    return c;
}

// The slot that holds a listing of `dir`, if any. With the cache's lock held.
slot *find_slot(cache &c, const std::string &dir)
{
    for (slot &s : c.slots)
        if (s.listing && s.dir == dir) return &s;
    return nullptr;
}

// Puts a listing into the directory's own slot, else the least recently used
// one (an empty one first). With the cache's lock held.
void store(cache &c, const std::string &dir, const dir_identity &id, std::shared_ptr<const dir_listing> l)
{
    slot *victim = find_slot(c, dir);
    if (!victim)
        for (slot &s : c.slots)
            if (!victim || s.used < victim->used) victim = &s;
    victim->dir = dir;
    victim->id = id;
    victim->listing = std::move(l);
    victim->used = ++c.clock;
}

// The thread's last read with `deferred`, until it is done with or read
// over: its descriptor, whose stat settles whether it may be kept, is held
// until then (close-on-exec, as all the layer's).
struct pending_read {
    const dir_listing *listing = nullptr;
    std::string dir;
    fd f;
    struct timespec before = {};
    bool complete = false;
};
thread_local pending_read pending;

} // namespace

std::shared_ptr<const dir_listing> kept_listing(const std::string &dir)
{
    cache &c = the_cache();
    std::lock_guard<std::mutex> g(c.lock);
    slot *s = find_slot(c, dir);
    return s ? s->listing : nullptr;
}

bool still_current(const std::string &dir, const dir_listing *l, const struct ::stat &now)
{
    if (!l || !S_ISDIR(now.st_mode)) return false;
    const dir_identity id = identity_of(now);
    cache &c = the_cache();
    std::lock_guard<std::mutex> g(c.lock);
    slot *s = find_slot(c, dir);
    if (!s || s->listing.get() != l || !same(s->id, id)) return false;
    s->used = ++c.clock;
    return true;
}

std::shared_ptr<const dir_listing> read_listing(const std::string &dir_in, const struct ::stat *known, bool deferred)
{
    // One key per directory: no trailing slash, and "/" for the root.
    size_t end = dir_in.size();
    while (end > 1 && dir_in[end - 1] == '/') end--;
    const std::string dir = end == 0 ? std::string(1, '/') : dir_in.substr(0, end);

    cache &c = the_cache();
    {
        std::unique_lock<std::mutex> g(c.lock);
        if (find_slot(c, dir)) {
            g.unlock();
            struct ::stat st;
            const struct ::stat *now = known;
            if (!now && ::stat(dir.c_str(), &st) == 0) now = &st;
            if (now && S_ISDIR(now->st_mode)) {
                const dir_identity id = identity_of(*now);
                g.lock();
                // Another thread may have replaced the slot meanwhile; look again.
                if (slot *t = find_slot(c, dir); t && same(t->id, id)) {
                    t->used = ++c.clock;
                    return t->listing;
                }
            }
        }
    }

    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    bool complete = false;
    // The read lands in the thread's buffer, over the records of its last one.
    pending = pending_read();
    fd f;
    const long size = read_now(dir, &f, &complete);
    if (size < 0) return nullptr;
    if (deferred) {
        {
            // What the directory's slot held is older than what was just read.
            std::lock_guard<std::mutex> g(c.lock);
            if (slot *s = find_slot(c, dir)) *s = slot();
        }
        auto l = std::make_shared<dir_listing>();
        l->records = records.get();
        l->records_size = (size_t)size;
        if (complete) {
            pending.listing = l.get();
            pending.dir = dir;
            pending.f = std::move(f);
            pending.before = before;
            pending.complete = true;
        }
        return l;
    }
    dir_identity id;
    const bool keep = complete && may_keep(f, before, &id);
    f = fd();
    std::shared_ptr<dir_listing> l = kept_form((size_t)size);
    std::lock_guard<std::mutex> g(c.lock);
    if (!keep) {
        if (slot *s = find_slot(c, dir)) *s = slot();
        return l;
    }
    store(c, dir, id, l);
    return l;
}

void done_with_listing(std::shared_ptr<const dir_listing> &l, bool keep)
{
    if (!l || l->own || pending.listing != l.get() || l->records != records.get()) return;
    dir_identity id;
    const bool kept = keep && pending.complete && may_keep(pending.f, pending.before, &id);
    const std::string dir = std::move(pending.dir);
    pending = pending_read();
    if (!kept) return;
    std::shared_ptr<const dir_listing> owned = kept_form(l->records_size);
    {
        cache &c = the_cache();
        std::lock_guard<std::mutex> g(c.lock);
        store(c, dir, id, owned);
    }
    l = std::move(owned);
}

} // namespace moss
