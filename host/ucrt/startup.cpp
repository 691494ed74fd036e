// SPDX-License-Identifier: MIT
// The runtime library's start-up calls: the wide argument vector split from the
// process's command line, and the initial wide environment. And the end of a
// process on the layer that runs out of memory, wherever that happens.
//
// That end names no caller's text: the program states the string its message
// begins with, as the data of a resource, RCDATA MOSS_OUT_OF_MEMORY (one 16-bit
// string id), which its resource script carries into the host build's table
// and into a Windows image alike. The layer reads it from whichever resources
// are the program's; a program that states none gets the system's text alone.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/cmdline.h"
#include "../internal/resources.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

extern char **environ;

namespace {

int wide_argc = 0;
WCHAR **wide_argv = nullptr;
WCHAR **wide_env = nullptr;

constexpr uint32_t rt_rcdata = 10;
constexpr std::u16string_view out_of_memory_resource = u"MOSS_OUT_OF_MEMORY";

// The string the program states for its message of memory that cannot be
// had, in place, or nothing where it states none.
std::optional<std::u16string_view> out_of_memory_text()
{
    const moss::resource_view &resources = moss::program_resources();
    const auto id = moss::find_named(resources, rt_rcdata, out_of_memory_resource);
    if (!id || id->size() < 2) return std::nullopt;
    return moss::find_string(resources, (unsigned)((*id)[0] | (*id)[1] << 8));
}

// Text bound for standard output, encoded as UTF-8 (the console's and the OEM
// code page's encoding on the host) in a buffer of its own: no heap.
class raw_output {
public:
    ~raw_output() { flush(); }
    void put(const char16_t *s, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            char32_t c = moss::code_point_at(s, n, i);
            if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd; // as WideCharToMultiByte(CP_UTF8) gives an unpaired surrogate
            if (used_ + 4 > sizeof bytes_) flush();
            moss::put_utf8(c, [this](char b) { bytes_[used_++] = b; });
        }
    }
    void put(const char16_t *s) { put(s, std::char_traits<char16_t>::length(s)); }
    void flush()
    {
        for (size_t at = 0; at < used_;) {
            ssize_t n = write(STDOUT_FILENO, bytes_ + at, used_ - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break; // as the program's own output, a failed write is not looked at
            at += (size_t)n;
        }
        used_ = 0;
    }

private:
    char bytes_[512];
    size_t used_ = 0;
};

WCHAR *dup_units(std::u16string_view s)
{
    auto *p = static_cast<WCHAR *>(malloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p) moss::out_of_memory();
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

} // namespace

// The layer's form of a failed call's message: the program's string and
// ": " (when it states one), the system's text for ERROR_OUTOFMEMORY with its
// line end, and an empty line. The string is read in place from the
// program's resources, the system text is static, and the bytes go out from a
// buffer on the stack. A second failure while the first is being reported
// (another thread) only ends the process.
void moss::out_of_memory()
{
    static std::atomic_flag reporting = ATOMIC_FLAG_INIT;
    if (reporting.test_and_set()) ExitProcess(1);
    {
        raw_output out;
        if (const auto text = out_of_memory_text()) {
            out.put(text->data(), text->size());
            out.put(u": ");
        }
        if (const char16_t *system = system_message(ERROR_OUTOFMEMORY)) {
            out.put(system);
            out.put(u"\n");
        }
    }
    ExitProcess(1);
}

extern "C" {

// Mode 1 (unexpanded) and 2 (expanded) both split without wildcard expansion:
// the host's shell has expanded wildcards already where the user wanted it.
// Memory that cannot be had for the vector ends the process (out_of_memory):
// the program's entry has no way to report it.
int _configure_wide_argv(int mode)
{
    if (mode != 1 && mode != 2) return 22;
    std::vector<std::u16string> args = moss::split_command_line(GetCommandLineW());
    auto **v = static_cast<WCHAR **>(malloc((args.size() + 1) * sizeof(WCHAR *)));
    if (!v) moss::out_of_memory();
    for (size_t i = 0; i < args.size(); i++) v[i] = dup_units(args[i]);
    v[args.size()] = nullptr;
    wide_argc = (int)args.size();
    wide_argv = v;
    return 0;
}

// The vector and every entry in one block, kept for the life of the process.
// No entry has more units than bytes (each unit comes from one byte or more),
// so the block is sized by the bytes. An entry's ASCII start (nearly every
// entry is ASCII to its end) is widened straight into it, sixteen bytes at a
// time; only the rest of the others is converted on its own.
int _initialize_wide_environment(void)
{
    size_t n = 0, bytes = 0;
    for (char **e = environ; e && *e; e++, n++) bytes += strlen(*e) + 1;
    void *block = malloc((n + 1) * sizeof(WCHAR *) + bytes * sizeof(WCHAR));
    if (!block) moss::out_of_memory();
    auto **v = static_cast<WCHAR **>(block);
    auto *at = reinterpret_cast<WCHAR *>(v + n + 1);
    size_t k = 0;
    for (char **e = environ; e && *e; e++) {
        std::string_view entry(*e);
        v[k++] = at;
        const size_t ascii = moss::widen_ascii(entry, at);
        at += ascii;
        if (ascii < entry.size()) {
            // The rest from its first byte outside ASCII, which no sequence
            // begins before.
            std::u16string wide = moss::utf8_to_utf16(entry.substr(ascii));
            std::memcpy(at, wide.data(), wide.size() * sizeof(WCHAR));
            at += wide.size();
        }
        *at++ = 0;
    }
    v[k] = nullptr;
    wide_env = v;
    return 0;
}

WCHAR **_get_initial_wide_environment(void) { return wide_env; }
int *__p___argc(void) { return &wide_argc; }
WCHAR ***__p___wargv(void) { return &wide_argv; }
// Nothing in the layer's runtime depends on the type: its messages go to the
// console whatever the program's subsystem, so the type is not kept.
void _set_app_type(int) {}

} // extern "C"
