// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: reading UTF-16 strings from the fuzzer's
// bytes, printing them in a failure report, and keeping the input under test
// where a process end that bypasses the fuzzer can be traced back to it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fuzz {

// The fuzzer's bytes as UTF-16 strings. Byte 0x00 ends a string and begins the
// next one (so n zero bytes give n + 1 strings, and no bytes give none). Byte
// 0x01 and the two bytes after it give any unit (big-endian; 0 gives U+FFFF,
// so a string never holds a terminator); a byte from 0x80 up and the byte
// after it give a unit from U+8000 up; any other byte is that ASCII unit.
inline std::vector<std::u16string> string_list(const uint8_t *d, size_t n)
{
    std::vector<std::u16string> out;
    if (!n) return out;
    out.emplace_back();
    for (size_t i = 0; i < n; i++) {
        uint8_t b = d[i];
        if (b == 0) {
            out.emplace_back();
        } else if (b == 1) {
            unsigned u = 0;
            if (i + 1 < n) u = (unsigned)d[++i] << 8;
            if (i + 1 < n) u |= d[++i];
            out.back() += (char16_t)(u ? u : 0xffff);
        } else if (b >= 0x80) {
            unsigned u = (unsigned)b << 8;
            if (i + 1 < n) u |= d[++i];
            out.back() += (char16_t)u;
        } else {
            out.back() += (char16_t)b;
        }
    }
    return out;
}

// A string for a failure report: printable ASCII as it is, the rest as \uXXXX.
inline std::string show(std::u16string_view s)
{
    std::string out = "\"";
    char buf[8];
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += (char)c;
        } else {
            snprintf(buf, sizeof buf, "\\u%04x", (unsigned)c);
            out += buf;
        }
    }
    return out + "\"";
}

// Bytes for a failure report: printable ASCII as it is, the rest as \xNN.
inline std::string show_bytes(std::string_view s)
{
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += (char)c;
        } else {
            snprintf(buf, sizeof buf, "\\x%02x", (unsigned)c);
            out += buf;
        }
    }
    return out + "\"";
}

inline std::string show(const std::vector<std::u16string> &list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); i++) out += (i ? ", " : "") + show(list[i]);
    return out + "]";
}

// A mismatch: report it and abort, which the fuzzer turns into a crash file.
[[noreturn]] inline void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "fuzz target: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

// The input under test, copied into a shared mapping of the file that
// FUZZ_LAST_INPUT names: a target that ends through _exit (as the layer's
// ExitProcess does) leaves no crash file, but the mapping still holds the
// input that did it. The file is a 16-byte decimal length, then the bytes.
class input_keeper {
public:
    static constexpr size_t capacity = 1 << 20;
    input_keeper()
    {
        const char *path = getenv("FUZZ_LAST_INPUT");
        if (!path) return;
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (ftruncate(fd, 16 + capacity) == 0) {
            void *m = mmap(nullptr, 16 + capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) map_ = static_cast<char *>(m);
        }
        close(fd);
    }
    void keep(const uint8_t *d, size_t n)
    {
        if (!map_) return;
        if (n > capacity) n = capacity;
        snprintf(map_, 16, "%15zu", n);
        memcpy(map_ + 16, d, n);
    }

private:
    char *map_ = nullptr;
};

// A fresh temporary directory for the fuzzer's process, named after `name`
// and removed with everything in it when the process ends.
inline const std::string &temp_tree(const char *name)
{
    static std::string root = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!mkdtemp(root.data())) abort();
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    return root;
}

} // namespace fuzz
