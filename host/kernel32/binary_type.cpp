// What kind of file a name is: a PE image, a host executable (an ELF file or a
// "#!" script that the user may execute), or something else.
#include "../internal/layer.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moss {

namespace {

// Reads exactly `n` bytes at `offset`; false on a short file or an error.
bool read_at(int fd, void *buf, size_t n, off_t offset)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, static_cast<char *>(buf) + done, n - done, offset + (off_t)done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += (size_t)r;
    }
    return true;
}

unsigned le16(const unsigned char *p) { return p[0] | (unsigned)p[1] << 8; }
unsigned be16(const unsigned char *p) { return p[1] | (unsigned)p[0] << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }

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

image_info classify_pe(int fd, image_info info)
{
    unsigned char lfanew[4], nt[6];
    info.kind = image_kind::other;
    if (!read_at(fd, lfanew, sizeof lfanew, 0x3c)) return info;
    uint32_t offset = le32(lfanew);
    if (offset > 0x10000000 || !read_at(fd, nt, sizeof nt, (off_t)offset)) return info;
    if (std::memcmp(nt, "PE\0\0", 4) != 0) return info;
    WORD machine = (WORD)le16(nt + 4);
    switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
    case IMAGE_FILE_MACHINE_ARM64: info.binary_type = SCS_64BIT_BINARY; break;
    case IMAGE_FILE_MACHINE_I386:
    case IMAGE_FILE_MACHINE_ARMNT: info.binary_type = SCS_32BIT_BINARY; break;
    default: return info; // a machine Win32 on x86-64 would not run either
    }
    info.kind = image_kind::pe;
    info.machine = machine;
    return info;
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
    // Non-blocking, so that a FIFO is looked at, not waited on.
    fd f(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!f) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || ::stat(host.c_str(), &st) != 0) {
            info.error = err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
            return info;
        }
        // Unreadable but there: a file that only may be executed is still a
        // program of this machine; anything else cannot be looked into.
        info.kind = S_ISDIR(st.st_mode) ? image_kind::directory : image_kind::other;
        if (S_ISREG(st.st_mode) && may_execute(host)) {
            info.kind = image_kind::host_executable;
            info.binary_type = SCS_64BIT_BINARY;
            info.machine = host_machine();
        }
        return info;
    }
    if (::fstat(f.get(), &st) != 0) {
        info.kind = image_kind::other;
        return info;
    }
    if (S_ISDIR(st.st_mode)) {
        info.kind = image_kind::directory;
        return info;
    }
    info.kind = image_kind::other;
    if (!S_ISREG(st.st_mode)) return info;

    unsigned char head[EI_NIDENT + 4] = {};
    ssize_t got;
    do got = ::pread(f.get(), head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    if (got < 2) return info;

    if (head[0] == 'M' && head[1] == 'Z') return classify_pe(f.get(), info);

    if (got >= (ssize_t)sizeof head && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
        if (head[EI_CLASS] != ELFCLASS32 && head[EI_CLASS] != ELFCLASS64) return info;
        if (head[EI_DATA] != ELFDATA2LSB && head[EI_DATA] != ELFDATA2MSB) return info;
        if (!may_execute(host)) return info;
        unsigned char *m = head + EI_NIDENT + 2; // e_type, then e_machine
        info.kind = image_kind::host_executable;
        info.binary_type = head[EI_CLASS] == ELFCLASS64 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
        info.machine = machine_from_elf(head[EI_DATA] == ELFDATA2LSB ? le16(m) : be16(m));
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
    DWORD error = ERROR_PATH_NOT_FOUND;
    std::optional<std::string> host = moss::host_path(name, &error);
    if (!host) return moss::fail(error);
    moss::image_info info = moss::inspect_image(*host);
    switch (info.kind) {
    case moss::image_kind::missing: return moss::fail(info.error);
    case moss::image_kind::pe:
    case moss::image_kind::host_executable:
        if (type) *type = info.binary_type;
        return TRUE;
    default: return moss::fail(ERROR_BAD_EXE_FORMAT);
    }
}
