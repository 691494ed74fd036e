// SPDX-License-Identifier: MIT
// The runner of Windows images, on images of the tests' own made by the cross
// toolchain: how it maps, binds and starts an image, and what it refuses.
#include "launch_support.h"
#include "support/run.h"
#include "support/under_test.h"

#include "runner/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace testing_support;
using moss::runner::status_cannot_run;
using moss::runner::status_not_found;
using moss::runner::status_usage;

namespace {

class Runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (image_form()) GTEST_SKIP() << "the runner's own tests run no form of start: the host form's run makes them";
        fixture = std::string(PE_FIXTURES) + "/fixture.exe";
        missing = std::string(PE_FIXTURES) + "/missing.exe";
        if (access(fixture.c_str(), R_OK) != 0)
            GTEST_SKIP() << "the cross toolchain is not installed: no Windows images to run";
    }
    result run_pe(const std::vector<std::string> &args, const options &o = {}) const
    {
        std::vector<std::string> argv = {RUN_PE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, o);
    }
    std::string fixture, missing;
};

// A valid image made to declare 96 sections and 0x1200 bytes of headers,
// padded to 8 KiB at least: its section table runs past the first page.
std::string section_table_past_the_first_page(std::string image)
{
    uint32_t nt;
    memcpy(&nt, image.data() + 0x3c, 4);
    image.replace(nt + 6, 2, std::string("\x60\x00", 2));
    image.replace(nt + 24 + 60, 4, std::string("\x00\x12\x00\x00", 4));
    if (image.size() < 8192) image.resize(8192);
    return image;
}

} // namespace

TEST_F(Runner, GivesTheImageItsCommandLineAndStatus)
{
    result r = run_pe({fixture, "args", "two words", "q\"uote", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fixture + "|args|two words|q\"uote||\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_pe({fixture, "exit", "37"}).status, 37);
}

// The sanitizer build's shadow memory covers the preferred base, so there the
// image always lies elsewhere; the plain build's is free.
TEST_F(Runner, AppliesRelocationsWhereverTheImageLies)
{
    result r = run_pe({fixture, "reloc"});
    EXPECT_EQ(r.out, sanitizer_build ? "ok elsewhere\n" : "ok preferred\n") << r.err;
}

// Every base a Windows process can have is free for the image: the runner
// keeps out of the way. Images without relocations run at their own base.
// The sanitizer build's shadow memory covers 0x140000000 (its own, not the
// runner's); 0x10000 needs vm.mmap_min_addr to allow it.
TEST_F(Runner, RunsImagesWithoutRelocationsAtTheirFixedBase)
{
    for (const char *base : {"10000", "400000", "140000000"}) {
        SCOPED_TRACE(base);
        if (std::string(base) == "140000000" && sanitizer_build) continue;
        if (std::string(base) == "10000" && std::stoul(read_file("/proc/sys/vm/mmap_min_addr")) > 0x10000) continue;
        result r = run_pe({std::string(PE_FIXTURES) + "/fixed-0x" + base + ".exe", "base"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("ok ") + base + "\n") << r.err;
    }
}

// The process is named after the image's file, as the kernel holds a name
// (15 bytes), so that ps, pgrep and kill by name find the image, not run-pe.
TEST_F(Runner, NamesItsProcessAfterTheImage)
{
    const std::string image = read_file(fixture);
    temp_dir d;
    const std::pair<std::string, std::string> cases[] = {{"start.exe", "start.exe"},
                                                         {"a-long-image-name.exe", "a-long-image-na"}};
    for (const auto &[name, comm] : cases) {
        SCOPED_TRACE(name);
        const std::string path = d.write(name, image);
        result r = run_pe({path, "run", "C:\\bin\\sh -c \"cat /proc/$PPID/comm\""});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, comm + "\n");
    }
}

TEST_F(Runner, GivesTheImageItsOwnHeaderAndStrings)
{
    EXPECT_EQ(run_pe({fixture, "header"}).out, "own 5a4d 3\n");
    // String 7 is the image's; 103 is the host build's, never the image's.
    EXPECT_EQ(run_pe({fixture, "strings"}).out, "a string of the fixture's own|29|29|0 1814\n");
}

TEST_F(Runner, KeepsTheRegistersTheWindowsConventionPreserves)
{
    result r = run_pe({fixture, "registers"});
    EXPECT_EQ(r.out, "0 0 0\n") << "bits of the registers changed: 1 rbx, 2 rbp, 4 rsi, 8 rdi, 0x10..0x80 r12..r15, "
                                   "0x100 << k xmm(6 + k)";
}

TEST_F(Runner, FormatsWithTheWindowsRules)
{
    // %ld is 32 bits; vsnprintf counts without a buffer; %s is wide in wide output.
    EXPECT_EQ(run_pe({fixture, "format"}).out, "5|4294967296|text|00ab|%|4\nwide=42|narrow\n");
}

TEST_F(Runner, GetProcAddressGivesOnlyEntriesTheImageCanCall)
{
    EXPECT_EQ(run_pe({fixture, "procs"}).out, "C:\\tmp\\x|tick|null 127|no debug\n");
}

TEST_F(Runner, ListsEveryMissingImportBeforeTheEntry)
{
    result r = run_pe({missing});
    EXPECT_EQ(r.status, status_not_found);
    EXPECT_EQ(r.out, "");
    // One line, in the image's order of imports, which is the linker's.
    const std::string head = "run-pe: " + missing + ": imports what the layer does not provide: ";
    EXPECT_TRUE(r.err == head + "KERNEL32.dll!Beep nosuch.dll!nothing_here\n" ||
                r.err == head + "nosuch.dll!nothing_here KERNEL32.dll!Beep\n")
        << r.err;
}

// A DLL's name matches with ASCII letters of either case and every other
// byte exact: KERNEL32\x0edll is not KERNEL32.dll, and is listed escaped.
TEST_F(Runner, BindsADllNameOnlyWhereItsOtherBytesAreExact)
{
    std::string image = read_file(fixture);
    const size_t at = image.find(std::string("KERNEL32.dll\0", 13));
    ASSERT_NE(at, std::string::npos);
    image[at + 8] = '\x0e';
    temp_dir d;
    const std::string path = d.write("loose.exe", image);
    result r = run_pe({path, "exit", "0"});
    EXPECT_EQ(r.status, status_not_found);
    EXPECT_EQ(r.out, "");
    const std::string head = "run-pe: " + path + ": imports what the layer does not provide: KERNEL32\\x0edll!";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
}

// A list too long for one line is shortened, never cut: it names as many
// imports as fit, whole, then how many more there are, and ends the line.
TEST_F(Runner, ShortensAListOfMissingImportsTooLongForOneLine)
{
    const std::string many = std::string(PE_FIXTURES) + "/many.exe";
    result r = run_pe({many});
    EXPECT_EQ(r.status, status_not_found);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_LE(r.err.size(), 4096u);
    const std::string head = "run-pe: " + many + ": imports what the layer does not provide: ";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    // Whole names, then the count of the rest: together the 4000.
    std::istringstream words(r.err.substr(head.size()));
    std::string w;
    size_t listed = 0;
    while (words >> w && w.rfind("lacking.dll!missing_function_", 0) == 0) listed++;
    EXPECT_EQ(w, "...");
    size_t more = 0;
    words >> w;
    EXPECT_EQ(w, "and");
    words >> more >> w;
    EXPECT_EQ(w, "more");
    EXPECT_GT(listed, 100u);
    EXPECT_EQ(listed + more, 4000u);
}

// Each damaged image ends with one line naming the image, and status 126.
TEST_F(Runner, RefusesDamagedImagesWithOneLine)
{
    const std::string good = read_file(fixture);
    ASSERT_GT(good.size(), 1024u);
    auto at32 = [&good](size_t off) {
        uint32_t v;
        memcpy(&v, good.data() + off, 4);
        return v;
    };
    const size_t nt = at32(0x3c);
    struct damage {
        const char *what;
        std::string bytes;
    };
    auto with = [&good](size_t off, std::string patch) {
        std::string b = good;
        b.replace(off, patch.size(), patch);
        return b;
    };
    const std::vector<damage> cases = {
        {"empty", ""},
        {"a DOS header only", good.substr(0, 64)},
        {"cut inside the headers", good.substr(0, nt + 100)},
        {"cut inside the sections", good.substr(0, good.size() / 2)},
        {"e_lfanew beyond the file", with(0x3c, std::string("\xff\xff\xff\x7f", 4))},
        {"no PE signature", with(nt, "PX")},
        {"a GUI program", with(nt + 24 + 68, std::string("\x02\x00", 2))},
        {"a huge SizeOfImage", with(nt + 24 + 56, std::string("\x00\x00\x00\xf0", 4))},
        {"no sections", with(nt + 6, std::string("\x00\x00", 2))},
        {"not a program at all", "#!/bin/sh\necho hello\n"},
        {"a section table past the first page", section_table_past_the_first_page(good)},
    };
    temp_dir d;
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = d.write("damaged.exe", c.bytes);
        result r = run_pe({path});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, status_cannot_run) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("run-pe: " + path + ": ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Anything but a regular file is refused at once and never read: a FIFO
// without a writer (whose open would block), a device without an end, a
// directory.
TEST_F(Runner, RefusesAnythingButARegularFileAtOnceUnread)
{
    temp_dir d;
    const std::string fifo = d.path() + "/fifo.exe", dir = d.path() + "/dir.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "a FIFO"}, {"/dev/zero", "a character device"}, {dir, "a directory"}};
    for (const auto &[path, kind] : cases) {
        SCOPED_TRACE(path);
        options o;
        o.timeout_ms = 5000;
        result r = run_pe({path}, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, status_cannot_run);
        EXPECT_EQ(r.err, "run-pe: " + path + ": not a regular file (" + kind + ")\n");
    }
}

// A name is shown, never obeyed: its control characters, and bytes that are
// not UTF-8 (which a terminal of another character set may act on), cannot
// reach the terminal; its other characters are shown as they are.
TEST_F(Runner, ShowsAnImagesNameWithoutItsControlCharacters)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"x\x1b]0;title\x07y.exe", "x\\x1b]0;title\\x07y.exe"},
        {"csi\xc2\x9b"
         "2J.exe",
         "csi\\x9b2J.exe"}, // C1 in UTF-8
        {"raw\x9b"
         "2J.exe",
         "raw\\x9b2J.exe"}, // a byte that is not UTF-8
        {"del\x7f.exe", "del\\x7f.exe"},
        {"caf\xc3\xa9.exe", "caf\xc3\xa9.exe"}, // kept
    };
    temp_dir d;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        std::string path = d.write(c.name, "MZ");
        result r = run_pe({path});
        EXPECT_EQ(r.status, status_cannot_run);
        EXPECT_EQ(r.err,
                  "run-pe: " + d.path() + "/" + c.shown + ": the file is too small for a DOS header (2 bytes)\n");
    }
}

TEST_F(Runner, ReportsAMissingImageAndAMissingName)
{
    result r = run_pe({"/start-test-no-such-dir/none.exe"});
    EXPECT_EQ(r.status, status_not_found);
    EXPECT_EQ(r.err, "run-pe: /start-test-no-such-dir/none.exe: No such file or directory\n");
    r = run({RUN_PE_BINARY});
    EXPECT_EQ(r.status, status_usage);
    EXPECT_EQ(r.err, "usage: run-pe IMAGE [ARG...]\n");
}

// `--version` is the runner's own only as the exact first word; an image of
// that name runs as ./--version, and what follows the image is the image's.
TEST(RunnerVersion, IsPrintedForTheExactFirstWordOnly)
{
    if (image_form()) GTEST_SKIP() << "the runner's own tests run no form of start: the host form's run makes them";
    temp_dir d;
    d.write("--version", "MZ"); // an image of that name, and a damaged one
    const std::string version = std::string("run-pe ") + START_VERSION + "\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err_begins;
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"--version", "image.exe"}, 0, version, ""},
        {{"./--version"}, status_cannot_run, "", "run-pe: ./--version: "},
        {{"--Version"}, status_not_found, "", "run-pe: --Version: No such file or directory\n"},
        {{"--versions"}, status_not_found, "", "run-pe: --versions: No such file or directory\n"},
        {{"image.exe", "--version"}, status_not_found, "", "run-pe: image.exe: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {RUN_PE_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        options o;
        o.cwd = d.path();
        result r = run(argv, o);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << c.args[0] << ": " << r.err;
        if (c.err_begins.empty()) {
            EXPECT_EQ(r.err, "") << c.args[0];
        }
    }
}

// `--help`, as the exact first word, prints the usage on standard output with
// status 0; the usage for no image at all goes to standard error with 2.
TEST(RunnerHelp, IsTheUsageOnStandardOutputForTheExactFirstWordOnly)
{
    if (image_form()) GTEST_SKIP() << "the runner's own tests run no form of start: the host form's run makes them";
    temp_dir d;
    const std::string usage = "usage: run-pe IMAGE [ARG...]\n";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"--help", "image.exe"}}) {
        std::vector<std::string> argv = {RUN_PE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    options o;
    o.cwd = d.path();
    result r = run({RUN_PE_BINARY, "--Help"}, o);
    EXPECT_EQ(r.status, status_not_found);
    EXPECT_EQ(r.err, "run-pe: --Help: No such file or directory\n");
}

// start checks an image as the runner does, on the very descriptor it hands
// over: what the runner would refuse is no valid Win32 application.
TEST(RunnerFromStart, AnImageTheRunnerRefusesIsNoValidApplication)
{
    if (std::string why = image_form_missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string fixture = std::string(PE_FIXTURES) + "/fixture.exe";
    if (access(fixture.c_str(), R_OK) != 0) GTEST_SKIP() << "the cross toolchain is not installed";
    launch_support::launch_env t;
    const std::string hostile = t.dir.write("hostile.exe", section_table_past_the_first_page(read_file(fixture)));
    result r = t.start({"/b", "/wait", dos(hostile)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, launch_support::failure(dos(hostile) + " is not a valid Win32 application."));
}

// start runs an image without relocations at its fixed base too: the
// validator accepts it, and the runner has the base free.
TEST(RunnerFromStart, RunsAnImageWithoutRelocationsAtItsFixedBase)
{
    if (std::string why = image_form_missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string image = std::string(PE_FIXTURES) + "/fixed-0x400000.exe";
    if (access(image.c_str(), R_OK) != 0) GTEST_SKIP() << "the cross toolchain is not installed";
    launch_support::launch_env t;
    result r = t.start({"/b", "/wait", dos(image), "base"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok 400000\n");
}
