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

// Reads the directory; `*id` its identity as of before the read, `*keep`
// whether the listing may be kept: every entry was read, on a file system
// whose times show changes. The entries come with getdents64 straight from
// the descriptor, which a directory stream would only wrap.
std::shared_ptr<dir_listing> read_now(const std::string &dir, dir_identity *id, bool *keep)
{
    fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f) return nullptr;
    struct ::stat st;
    if (::fstat(f.get(), &st) != 0) return nullptr;
    const bool trusted = times_follow_entries(f.get(), st.st_dev);
    *id = identity_of(st);

    // The names gather in a buffer each thread keeps, and the listing gets one
    // allocation of the exact size: growing each listing's own buffer would
    // leave the heap ever more pages to touch. Both buffers have 8 bytes to
    // spare at their end, so that a name is measured and copied a word at a
    // time, never a byte.
    constexpr size_t spare = 8;
    thread_local std::unique_ptr<char[]> gathered;
    thread_local size_t capacity = 0;
    size_t used = 0;
    alignas(8) static thread_local char buf[32768 + spare];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, f.get(), buf, sizeof buf - spare);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What a read that failed part way gave is used once, never kept.
            *keep = trusted && n == 0;
            break;
        }
        // A block's names, each with its length and NUL, take fewer bytes
        // than the block (a record has 19 bytes before its name): room for
        // them is made once, and each is copied in place.
        if (used + (size_t)n + spare > capacity) {
            const size_t grown = std::max(2 * capacity, used + (size_t)n + spare);
            std::unique_ptr<char[]> more(new char[grown]);
            if (used) memcpy(more.get(), gathered.get(), used);
            gathered = std::move(more);
            capacity = grown;
        }
        char *const out = gathered.get();
        for (long at = 0; at < n;) {
            const auto *e = reinterpret_cast<const linux_dirent64 *>(buf + at);
            const char *const name = e->d_name;
            // The record holds the name, its NUL and at most 7 bytes of
            // padding, so the NUL is among the 8 bytes from `from` on (which
            // may reach past a short record's end, into the spare bytes).
            const size_t room = e->d_reclen - offsetof(linux_dirent64, d_name);
            const size_t from = room > 8 ? room - 8 : 0;
            uint64_t word;
            memcpy(&word, name + from, 8);
            // The lowest byte that is zero sets the lowest bit here.
            const uint64_t zero = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
            size_t len;
            if (zero)
                len = from + (size_t)__builtin_ctzll(zero) / 8;
            else
                for (len = from + 8; name[len]; len++) {
                }
            char *const to = out + used;
            to[0] = (char)(len & 0xff);
            to[1] = (char)(len >> 8);
            // The name and its NUL, in words; what is copied past the NUL
            // the next name overwrites, or lies beyond the listing's end.
            for (size_t i = 0; i <= len; i += 8) memcpy(to + 2 + i, name + i, 8);
            used += len + 3;
            at += e->d_reclen;
        }
    }
    auto l = std::make_shared<dir_listing>();
    l->names.assign(gathered.get(), used);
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

} // namespace

std::shared_ptr<const dir_listing> read_listing(const std::string &dir_in, const struct ::stat *known)
{
    // One key per directory: no trailing slash, and "/" for the root.
    size_t end = dir_in.size();
    while (end > 1 && dir_in[end - 1] == '/') end--;
    const std::string dir = end == 0 ? std::string(1, '/') : dir_in.substr(0, end);

    cache &c = the_cache();
    {
        std::unique_lock<std::mutex> g(c.lock);
        for (slot &s : c.slots) {
            if (!s.listing || s.dir != dir) continue;
            g.unlock();
            struct ::stat st;
            const struct ::stat *now = known;
            if (!now && ::stat(dir.c_str(), &st) == 0) now = &st;
            if (!now || !S_ISDIR(now->st_mode)) break;
            const dir_identity id = identity_of(*now);
            g.lock();
            // Another thread may have replaced the slot meanwhile; look again.
            for (slot &t : c.slots)
                if (t.listing && t.dir == dir && same(t.id, id)) {
                    t.used = ++c.clock;
                    return t.listing;
                }
            break;
        }
    }

    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    dir_identity id;
    bool keep = false;
    std::shared_ptr<dir_listing> l = read_now(dir, &id, &keep);
    if (!l) return nullptr;
    keep = keep && settled(id, before);
    std::lock_guard<std::mutex> g(c.lock);
    // The directory's own slot, else the least recently used (an empty one first).
    slot *victim = nullptr;
    for (slot &s : c.slots)
        if (s.listing && s.dir == dir) victim = &s;
    if (!keep) {
        // What it held is older than what was just read.
        if (victim) *victim = slot();
        return l;
    }
    if (!victim)
        for (slot &s : c.slots)
            if (!victim || s.used < victim->used) victim = &s;
    victim->dir = dir;
    victim->id = id;
    victim->listing = l;
    victim->used = ++c.clock;
    return l;
}

} // namespace moss
