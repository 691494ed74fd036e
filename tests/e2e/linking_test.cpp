// SPDX-License-Identifier: MIT
// How the build links start, run-pe and the console relay, read back from the
// programs' own ELF headers: static (no interpreter, no needed library) or
// dynamic, a position-independent executable or not, and with the relocated
// data made read-only and every binding made at the start, as START_STATIC
// and START_PIE ask (cmake/host.cmake).
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

using namespace testing_support;

namespace {

struct elf_view {
    std::string header, program_headers, dynamic;
};

elf_view read_elf(const std::string &program)
{
    elf_view v;
    for (auto [flag, out] : {std::pair{"-h", &v.header}, {"-l", &v.program_headers}, {"-d", &v.dynamic}}) {
        result r = run({"/usr/bin/readelf", "-W", flag, program});
        EXPECT_EQ(r.status, 0) << "readelf " << flag << " " << program << ": " << r.err;
        *out = r.out;
    }
    return v;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// The line of readelf's output that holds `tag`, or "".
std::string line_of(const std::string &text, const std::string &tag)
{
    const size_t at = text.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = text.rfind('\n', at) + 1, to = text.find('\n', at);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

} // namespace

TEST(Linking, TheProgramsAreLinkedAsTheBuildAsks)
{
    if (image_form()) GTEST_SKIP() << "this reads the host programs, whatever the form: the host form's run makes it";
    if (access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "readelf is not installed (binutils)";
    // Each property, and whether the build's link must give it (true), must
    // not (false), or leaves it to the toolchain's defaults (not checked).
    struct property {
        const char *what;
        std::optional<bool> expected;
        bool (*holds)(const elf_view &);
    };
    struct linked {
        std::string program;
        bool is_static, pie, hardened;
    };
    // run-pe is always position-independent: the kernel maps it high, out of
    // the way of the images it maps.
    const linked programs[] = {
        {START_BINARY, START_LINKED_STATIC != 0, START_LINKED_PIE != 0, START_LINKED_HARDENED != 0},
        {RUN_PE_BINARY, RUN_PE_LINKED_STATIC != 0, RUN_PE_LINKED_PIE != 0, RUN_PE_LINKED_HARDENED != 0},
        {RELAY_BINARY, START_LINKED_STATIC != 0, START_LINKED_PIE != 0, START_LINKED_HARDENED != 0},
    };
    for (const linked &l : programs) {
        const std::optional<bool> hardened = l.hardened ? std::optional<bool>(true) : std::nullopt;
        const property properties[] = {
            {"no interpreter and no needed library (static)", l.is_static,
             [](const elf_view &e) { return !has(e.program_headers, " INTERP ") && !has(e.dynamic, "(NEEDED)"); }},
            {"a position-independent executable (ELF type DYN)", l.pie,
             [](const elf_view &e) { return has(e.header, "DYN (Position-Independent Executable file)"); }},
            {"relocated data read-only after the start-up (GNU_RELRO)", hardened,
             [](const elf_view &e) { return has(e.program_headers, " GNU_RELRO "); }},
            {"every binding made at the start (BIND_NOW, FLAGS_1 NOW)", hardened,
             [](const elf_view &e) {
                 return has(line_of(e.dynamic, "(FLAGS)"), " BIND_NOW") && has(line_of(e.dynamic, "(FLAGS_1)"), " NOW");
             }},
        };
        const elf_view elf = read_elf(l.program);
        for (const property &p : properties)
            if (p.expected) {
                EXPECT_EQ(p.holds(elf), *p.expected)
                    << l.program << (*p.expected ? " lacks: " : " has: ") << p.what << "\n"
                    << elf.program_headers << elf.dynamic;
            }
    }
}
