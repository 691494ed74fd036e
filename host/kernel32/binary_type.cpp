// SPDX-License-Identifier: MIT
// What kind of file a name is: an image (a PE image, or a DOS program for any
// other file that starts with MZ), a host executable (an ELF file or a "#!"
// script that the user may execute), or something else; and whether an ELF
// program is one built on the layer, which carries the layer's note.
// Described in docs/host-layer.md, "Image inspection and GetBinaryTypeW".
#include <windows.h>

#include "../internal/errors.h"
#include "../internal/paths.h"
#include "../internal/io.h"
#include "../internal/handles.h"
#include "../internal/process.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moss {

namespace {


WORD machine_from_elf(unsigned e_machine)
{
    switch (e_machine) {
    case EM_X86_64: return IMAGE_FILE_MACHINE_AMD64;
    case EM_386: return IMAGE_FILE_MACHINE_I386;
    case EM_ARM: return IMAGE_FILE_MACHINE_ARMNT;
    case EM_AARCH64: return IMAGE_FILE_MACHINE_ARM64;
    default: return 0;
    }
}

bool may_execute(const std::string &host) { return ::faccessat(AT_FDCWD, host.c_str(), X_OK, AT_EACCESS) == 0; }

// The file being inspected: its first page read once, anything further on
// read as it is asked for. A read that fails (not one that meets the file's
// end) is kept as `error()`, the errno.
class image_file {
public:
    explicit image_file(int fd) : fd_(fd)
    {
        ssize_t got;
        do got = ::pread(fd, head_, sizeof head_, 0);
        while (got < 0 && errno == EINTR);
        if (got < 0) error_ = errno;
        head_size_ = got > 0 ? (size_t)got : 0;
    }
    size_t head_size() const { return head_size_; }
    const unsigned char *head() const { return head_; }
    int error() const { return error_; }
    // `n` bytes at `offset`, valid until the next call; null past the end.
    const unsigned char *bytes(uint64_t offset, size_t n)
    {
        if (offset <= head_size_ && n <= head_size_ - offset) return head_ + offset;
        if (offset > (uint64_t)INT64_MAX - n) return nullptr;
        more_.resize(n);
        errno = 0;
        if (read_exactly(fd_, more_.data(), offset, n)) return more_.data();
        if (errno != 0 && errno != EINTR) error_ = errno;
        return nullptr;
    }

private:
    int fd_;
    unsigned char head_[4096];
    size_t head_size_ = 0;
    int error_ = 0;
    std::vector<unsigned char> more_;
};

// A file that starts with MZ is an image. One that holds a PE image of a known
// machine is a Windows program of that machine; any other (a DOS header
// alone, no PE signature, e_lfanew past the end, another machine) is a DOS
// program, as Windows reports one, which no creator here runs.
image_info classify_mz(image_file &file, fd &f, image_info info)
{
    info.kind = image_kind::pe;
    info.binary_type = SCS_DOS_BINARY;
    const unsigned char *lfanew = file.bytes(0x3c, 4);
    const uint32_t offset = lfanew ? le32(lfanew) : 0;
    const unsigned char *nt = lfanew && offset <= 0x10000000 ? file.bytes(offset, 6) : nullptr;
    // A read that failed says nothing of what the file holds.
    if (file.error()) {
        info.error = error_from_errno(file.error());
        return info;
    }
    if (!nt || std::memcmp(nt, "PE\0\0", 4) != 0) return info;
    const WORD machine = (WORD)le16(nt + 4);
    switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
    case IMAGE_FILE_MACHINE_ARM64: info.binary_type = SCS_64BIT_BINARY; break;
    case IMAGE_FILE_MACHINE_I386:
    case IMAGE_FILE_MACHINE_ARMNT: info.binary_type = SCS_32BIT_BINARY; break;
    default: return info; // a machine Win32 on x86-64 would not run either
    }
    info.machine = machine;
    // An image of this machine may run through the runner: from this very file.
    if (machine == host_machine()) info.file = std::make_shared<fd>(std::move(f));
    return info;
}

// Integers of an ELF file in its own byte order.
struct elf_order {
    bool big;
    uint64_t get(const unsigned char *p, size_t n) const
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) v |= (uint64_t)p[big ? n - 1 - i : i] << (8 * i);
        return v;
    }
};

// Whether a PT_NOTE segment's notes include the layer's own. Notes follow one
// another, each name and description padded to the segment's alignment.
bool holds_layer_note(const unsigned char *seg, size_t size, uint64_t align, elf_order o)
{
    const size_t a = align == 8 ? 8 : 4;
    auto pad = [a](size_t n) { return (n + a - 1) & ~(a - 1); };
    for (size_t at = 0; at <= size && size - at >= 12;) {
        size_t namesz = (size_t)o.get(seg + at, 4), descsz = (size_t)o.get(seg + at + 4, 4);
        uint64_t type = o.get(seg + at + 8, 4);
        size_t name = at + 12;
        if (namesz > size - name) return false;
        size_t desc = name + pad(namesz);
        if (desc > size || descsz > size - desc) return false;
        if (type == layer_note_type && namesz == sizeof layer_note_owner &&
            std::memcmp(seg + name, layer_note_owner, sizeof layer_note_owner) == 0 && descsz >= 4 &&
            o.get(seg + desc, 4) == layer_note_handover_version)
            return true;
        at = desc + pad(descsz);
    }
    return false;
}

// Whether an ELF program carries the layer's note in one of its PT_NOTE segments.
bool built_on_layer(image_file &f, bool wide, elf_order o)
{
    // Bounds far above any real program's, so a damaged header costs little.
    constexpr size_t max_table = 64 * 1024, max_segment = 64 * 1024;
    const size_t ehdr_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const size_t phdr_size = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const unsigned char *e = f.bytes(0, ehdr_size);
    if (!e) return false;
    uint64_t phoff = wide ? o.get(e + offsetof(Elf64_Ehdr, e_phoff), 8) : o.get(e + offsetof(Elf32_Ehdr, e_phoff), 4);
    size_t phentsize = (size_t)o.get(e + (wide ? offsetof(Elf64_Ehdr, e_phentsize) : offsetof(Elf32_Ehdr, e_phentsize)),
                                     2);
    size_t phnum = (size_t)o.get(e + (wide ? offsetof(Elf64_Ehdr, e_phnum) : offsetof(Elf32_Ehdr, e_phnum)), 2);
    if (phentsize < phdr_size || phnum == 0 || phnum >= PN_XNUM || phnum * phentsize > max_table) return false;
    const unsigned char *t = f.bytes(phoff, phnum * phentsize);
    if (!t) return false;
    std::vector<unsigned char> table(t, t + phnum * phentsize);
    for (size_t i = 0; i < phnum; i++) {
        const unsigned char *p = table.data() + i * phentsize;
        if (o.get(p, 4) != PT_NOTE) continue;
        uint64_t offset, filesz, align;
        if (wide) {
            offset = o.get(p + offsetof(Elf64_Phdr, p_offset), 8);
            filesz = o.get(p + offsetof(Elf64_Phdr, p_filesz), 8);
            align = o.get(p + offsetof(Elf64_Phdr, p_align), 8);
        } else {
            offset = o.get(p + offsetof(Elf32_Phdr, p_offset), 4);
            filesz = o.get(p + offsetof(Elf32_Phdr, p_filesz), 4);
            align = o.get(p + offsetof(Elf32_Phdr, p_align), 4);
        }
        if (filesz > max_segment) continue;
        const unsigned char *seg = f.bytes(offset, (size_t)filesz);
        if (seg && holds_layer_note(seg, (size_t)filesz, align, o)) return true;
    }
    return false;
}

} // namespace

WORD host_machine()
{
#if defined(__x86_64__)
    return IMAGE_FILE_MACHINE_AMD64;
#elif defined(__aarch64__)
    return IMAGE_FILE_MACHINE_ARM64;
#elif defined(__i386__)
    return IMAGE_FILE_MACHINE_I386;
#elif defined(__arm__)
    return IMAGE_FILE_MACHINE_ARMNT;
#else
    return 0;
#endif
}

image_info inspect_image(const std::string &host)
{
    image_info info;
    struct stat st;
    // Non-blocking, so that a FIFO is looked at, not waited on.
    fd f(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // The file runs through this descriptor, so it does not keep the number
    // of a standard stream the creator has closed: a new console's terminal
    // takes 0, 1 and 2 in the child before the exec. (Where the limit leaves
    // no higher number, it stays where it is.)
    if (f && f.get() <= STDERR_FILENO)
        if (const int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1); moved >= 0) f = fd(moved);
    if (!f) {
        // What stopped the open, unless the file is there all the same (one
        // that may not be read): the host's reason, mapped. A directory that
        // may not be searched, a loop of links or a name too long is not a
        // missing file, and neither is a lack of descriptors or memory.
        int err = errno;
        const bool failed = err == ENOENT || err == ENOTDIR || err == EMFILE || err == ENFILE || err == ENOMEM;
        if (failed || ::stat(host.c_str(), &st) != 0) {
            info.error = error_from_errno(failed ? err : errno);
            return info;
        }
        // Unreadable but there: a file that only may be executed is still a
        // program of this machine; any other file cannot be looked into, and
        // the open's failure is the answer.
        info.kind = S_ISDIR(st.st_mode) ? image_kind::directory : image_kind::other;
        if (S_ISREG(st.st_mode) && may_execute(host)) {
            info.kind = image_kind::host_executable;
            info.binary_type = SCS_64BIT_BINARY;
            info.machine = host_machine();
        } else if (S_ISREG(st.st_mode))
            info.error = error_from_errno(err);
        return info;
    }
    if (::fstat(f.get(), &st) != 0) {
        info.kind = image_kind::other;
        info.error = error_from_errno(errno);
        return info;
    }
    if (S_ISDIR(st.st_mode)) {
        info.kind = image_kind::directory;
        return info;
    }
    info.kind = image_kind::other;
    if (!S_ISREG(st.st_mode)) return info;

    image_file file(f.get());
    const unsigned char *head = file.head();
    if (file.error()) info.error = error_from_errno(file.error());
    if (file.head_size() < 2) return info;

    if (head[0] == 'M' && head[1] == 'Z') return classify_mz(file, f, info);

    if (file.head_size() >= EI_NIDENT + 4 && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
        if (head[EI_CLASS] != ELFCLASS32 && head[EI_CLASS] != ELFCLASS64) return info;
        if (head[EI_DATA] != ELFDATA2LSB && head[EI_DATA] != ELFDATA2MSB) return info;
        if (!may_execute(host)) return info;
        const unsigned char *m = head + EI_NIDENT + 2; // e_type, then e_machine
        elf_order order{head[EI_DATA] == ELFDATA2MSB};
        info.kind = image_kind::host_executable;
        info.binary_type = head[EI_CLASS] == ELFCLASS64 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
        info.machine = machine_from_elf((unsigned)order.get(m, 2));
        info.on_layer = built_on_layer(file, head[EI_CLASS] == ELFCLASS64, order);
        info.file = std::make_shared<fd>(std::move(f));
        return info;
    }

    if (head[0] == '#' && head[1] == '!' && may_execute(host)) {
        info.kind = image_kind::host_executable;
        info.binary_type = SCS_64BIT_BINARY;
        info.machine = host_machine();
    }
    return info;
}

} // namespace moss

BOOL GetBinaryTypeW(LPCWSTR name, LPDWORD type)
{
    if (!name) return moss::fail(ERROR_INVALID_PARAMETER);
    if (moss::quote_in_name(name)) return moss::fail(ERROR_INVALID_NAME);
    DWORD error = ERROR_PATH_NOT_FOUND;
    moss::lookup_stat seen;
    std::optional<std::string> host = moss::host_path(name, &error, &seen);
    if (!host) return moss::fail(error);
    // The lookup's own stat found nothing there: no open to make. (The open
    // would say the same: ENOENT the file, ENOTDIR the path.)
    if (seen.err == ENOENT || seen.err == ENOTDIR)
        return moss::fail(seen.err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    moss::image_info info = moss::inspect_image(*host);
    // Not reached, or not read: that failure's own error.
    if (info.error) return moss::fail(info.error);
    switch (info.kind) {
    case moss::image_kind::pe:
    case moss::image_kind::host_executable:
        if (type) *type = info.binary_type;
        return TRUE;
    default: return moss::fail(ERROR_BAD_EXE_FORMAT);
    }
}
