// SPDX-License-Identifier: MIT
// run-pe IMAGE [ARG...]: runs an x86-64 console PE image on the layer.
//
// The image's headers are read and validated, its sections read straight into
// place, the image relocated where it does not lie at its preferred base, and
// its imports bound to the layer; only then are its sections given their
// protections, the image made the
// program's module (its own headers for GetModuleHandleW(NULL), its own
// resources for LoadStringW) and its entry called, with the Windows x64
// convention. The runner is a program on the layer: it starts as every one
// does, and a creator on the layer hands it the exact command line and
// startup information, and the descriptor of the very image it inspected.
//
// `run-pe --version` and `run-pe --help` (that word, as the first argument)
// print the version and the usage; an image of that name is run as
// ./--version. The process is named after the image's file (PR_SET_NAME).
//
// The runner's own statuses, named in status.h: 126, the image cannot be run
// (malformed, of another kind, or cannot be read); 127, it imports what the
// layer does not provide, or is missing; 2, no image named. Each ends with
// one line on standard error.
#include <windows.h>

#include "../bind/bind.h"
#include "../pe/image.h"
#include "status.h"

#include "moss_host.h"
#include "../internal/errors.h"
#include "../internal/modules.h"
#include "../internal/process.h"
#include "../internal/resources.h"
#include "../internal/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What is written on standard error goes out from a buffer of its own: no
// heap, so that the runner can say it has run out of memory. The line always
// ends with its newline: what does not fit before it is dropped.
class error_line {
public:
    ~error_line()
    {
        bytes_[used_++] = '\n';
        for (size_t at = 0; at < used_;) {
            ssize_t n = ::write(STDERR_FILENO, bytes_ + at, used_ - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += (size_t)n;
        }
    }
    // The bytes that can still be put before the newline.
    size_t room() const { return sizeof bytes_ - 1 - used_; }
    void put(std::string_view s)
    {
        for (char c : s) byte((unsigned char)c);
    }
    void put_name(std::string_view s)
    {
        show(s, [this](std::string_view part) { put(part); });
    }
    // The bytes put_name puts for `s`.
    static size_t shown_size(std::string_view s)
    {
        size_t n = 0;
        show(s, [&n](std::string_view part) { n += part.size(); });
        return n;
    }

private:
    // A name as it may be shown on a terminal: control characters (C0, DEL
    // and C1) and bytes that are not UTF-8 as \xNN, so that no name can
    // drive the terminal, whatever its character set.
    template <class Emit> static void show(std::string_view s, Emit emit)
    {
        for (size_t i = 0; i < s.size();) {
            char32_t cp;
            const size_t n = moss::utf8_sequence_at(s, i, &cp);
            if (n == 0)
                escape((unsigned char)s[i], emit); // not UTF-8
            else if (cp < 0x20 || cp == 0x7f)
                escape(cp, emit);
            else if (cp >= 0x80 && cp <= 0x9f)
                escape(cp, emit); // C1, shown by its value as its UTF-8 form's second byte is
            else
                emit(s.substr(i, n));
            i += n ? n : 1;
        }
    }
    template <class Emit> static void escape(unsigned c, Emit emit)
    {
        static const char hex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        emit(std::string_view(escaped, sizeof escaped));
    }
    void byte(unsigned c)
    {
        if (room()) bytes_[used_++] = (char)c;
    }
    char bytes_[4096];
    size_t used_ = 0;
};

const char *image_name = "";

const char usage[] = "usage: run-pe IMAGE [ARG...]\n";
const char help[] =
    "\n"
    "Runs IMAGE, an x86-64 console Windows image, on the host layer, with ARG...\n"
    "as its arguments. Ends with the image's status; 126 when the image cannot\n"
    "be run, 127 when it is missing or imports what the layer lacks.\n"
    "\n"
    "  --help     prints this text\n"
    "  --version  prints the version\n";

void begin(error_line &line)
{
    line.put("run-pe: ");
    line.put_name(image_name);
    line.put(": ");
}

[[noreturn]] void refuse(std::string_view what, int status)
{
    {
        error_line line;
        begin(line);
        line.put_name(what);
    }
    _exit(status);
}

// The imports the layer lacks, on one line: as many whole names as fit, then
// how many more there are.
[[noreturn]] void refuse_missing(const std::vector<std::string> &missing)
{
    {
        error_line line;
        begin(line);
        line.put("imports what the layer does not provide:");
        char more[48];
        const size_t reserve = (size_t)snprintf(more, sizeof more, " ... and %zu more", missing.size());
        for (size_t i = 0; i < missing.size(); i++) {
            const size_t need = 1 + error_line::shown_size(missing[i]) + (i + 1 < missing.size() ? reserve : 0);
            if (need > line.room()) {
                snprintf(more, sizeof more, " ... and %zu more", missing.size() - i);
                line.put(more);
                break;
            }
            line.put(" ");
            line.put_name(missing[i]);
        }
    }
    _exit(moss::runner::status_not_found);
}

// Memory that cannot be had before the image runs is the runner's failure:
// the image's own message needs the image.
void out_of_memory_before_entry() { refuse("not enough memory to run the image", moss::runner::status_cannot_run); }

} // namespace

int main(int argc, char **argv)
{
    using namespace moss;
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("run-pe " START_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 2) {
        std::fputs(usage, stderr);
        return runner::status_usage;
    }
    image_name = argv[1];
    // Named after the image, so that ps, pgrep and kill by name find it; the
    // kernel keeps the first 15 bytes.
    const char *slash = std::strrchr(image_name, '/');
    prctl(PR_SET_NAME, slash ? slash + 1 : image_name, 0, 0, 0);
    // The image's command line begins with its own name, as a Win32 creator's does.
    moss_host_start(argc - 1, argv + 1, out_of_memory_before_entry);

    // The file its creator inspected, when one was handed over; else the file named.
    fd image_fd(handed_image_descriptor());
    if (!image_fd) {
        // Without blocking: a FIFO's open would wait for a writer; the
        // reader refuses anything but a regular file before it reads.
        image_fd = fd(::open(image_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!image_fd)
            refuse(std::strerror(errno),
                   errno == ENOENT || errno == ENOTDIR ? runner::status_not_found : runner::status_cannot_run);
    }
    auto mapped = pe::load_image(image_fd.get(), pe::placement::preferred_or_anywhere);
    if (auto *f = std::get_if<pe::fault>(&mapped)) refuse(f->what, runner::status_cannot_run);
    image_fd = fd();
    // The process's image, for as long as the process runs: never unmapped,
    // not even by the destructors that run at its exit, which the image calls.
    pe::mapping &image = *new pe::mapping(std::move(std::get<pe::mapping>(mapped)));

    std::vector<std::string> missing = pe::bind_imports(image);
    if (!missing.empty()) refuse_missing(missing);
    if (auto f = image.protect()) refuse(f->what, runner::status_cannot_run);

    const pe::headers &h = image.info();
    set_program_module(reinterpret_cast<HMODULE>(image.base()));
    set_program_resources({image.base(), image.size(), h.resources.rva, h.resources.size});

    std::set_new_handler(out_of_memory);
    auto entry = reinterpret_cast<int(__attribute__((ms_abi)) *)(void)>(image.base() + h.entry_rva);
    // An entry that returns ends the process with what it returned, as on Windows.
    ExitProcess((UINT)entry());
}
