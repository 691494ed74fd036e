// SPDX-License-Identifier: MIT
// The usage text, how it reaches a pipe, a file and a terminal, and the
// command line's bad input.
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <pty.h>
#include <random>
#include <termios.h>

using namespace testing_support;

namespace {

// The other tests of the usage text compare against this one string byte for byte, so a change of
// wording, spacing or line ends in the program needs the same change here, and the size and line
// count in the pipe test move with it. Lines end in a bare LF.
const std::string usage_text =
    "Start a program, or open a document in the program normally used for files\n"
    "with that suffix.\n"
    "Usage:\n"
    "start [options] program_filename [...]\n"
    "start [options] document_filename\n"
    "\n"
    "Options:\n"
    "\"title\"        Specifies the title of the child windows.\n"
    "/d directory   Start the program in the specified directory.\n"
    "/b             Don't create a new console for the program.\n"
    "/i             Start the program with fresh environment variables.\n"
    "/min           Start the program minimized.\n"
    "/max           Start the program maximized.\n"
    "/low           Start the program in the idle priority class.\n"
    "/normal        Start the program in the normal priority class.\n"
    "/high          Start the program in the high priority class.\n"
    "/realtime      Start the program in the realtime priority class.\n"
    "/abovenormal   Start the program in the abovenormal priority class.\n"
    "/belownormal   Start the program in the belownormal priority class.\n"
    "/node n        Start the program on the specified NUMA node.\n"
    "/affinity mask Start the program with the specified affinity mask.\n"
    "/machine arch  Force using a specific architecture (x86,arm,amd64,arm64).\n"
    "/wait          Wait for the program to finish, then exit with its exit code.\n"
    "/unix          Use a Unix filename and start the file like Windows Explorer.\n"
    "/exec          Exec the specified file (for internal Moss usage).\n"
    "/ProgIDOpen    Open a document using the specified progID.\n"
    "/?             Display this help and exit.\n";

} // namespace

// The text is exact: the 1425 bytes in 27 lines of the string table's entry.
TEST(Usage, HelpGoesToAPipeAsBytesAndExitsWithOne)
{
    result r = run(with_start({"/?"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_text);
    // Size and line count are literals, so they also catch an edit that changes the program and
    // the expected text alike.
    EXPECT_EQ(r.out.size(), 1425u);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 27);
    EXPECT_EQ(r.err, "");
}

// Equality with the whole file rules out a byte order mark before the text and a zero after it.
TEST(Usage, ToAFileWithoutMarkOrTerminator)
{
    temp_dir d;
    std::string path = d / "out.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    options o;
    o.stdout_fd = fd;
    // A valid option stands before the help switch: having taken /min must not keep /? from
    // printing the text.
    result r = run(with_start({"/min", "/?"}), o);
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path), usage_text);
}

// The expected text has bare LF, so this holds only while on_terminal hands back output without
// the CR that a terminal's usual LF to CR LF translation adds.
TEST(Usage, ToATerminalThroughTheConsole)
{
    result r = on_terminal(with_start({"/?"}), {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_text);
}

TEST(Usage, EveryUsagePathPrintsTheSameText)
{
    // An option matches neither by a prefix (/mi) nor with letters left over (/waits). Other rows
    // lack a value, name an unlisted architecture, or give a progID without a document. A Unix
    // path without /unix is taken as an option because of its leading slash. Each row needs at
    // least one argument, since the messages below read args[0].
    const std::vector<std::vector<std::string>> cases = {{"/?"},
                                                         {"/foo"},
                                                         {"/mi"},
                                                         {"/waits"},
                                                         {"/d"},
                                                         {"/machine"},
                                                         {"/machine", "sparc", "x"},
                                                         {"/machine", "mips", "p"},
                                                         {"/progIDOpen"},
                                                         {"/progIDOpen", "txtfile"},
                                                         {"/unix"},
                                                         {"/node"},
                                                         {"/affinity"},
                                                         {"/home/user/doc"},
                                                         {"/min", "/?", "prog"}};
    for (const auto &args : cases) {
        result r = run(with_start(args));
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, usage_text) << args[0];
    }
}

// Any argument vector gives the usage text or a run that ends on its own: with
// an empty PATH and no opener nothing can be started, so every run ends with 1.
TEST(BadInput, ArgumentVectorsNeverCrashOrHang)
{
    temp_dir d;
    options o;
    // PATH and the working directory are the same empty directory, so no random word can name a
    // file that exists.
    o.env["PATH"] = d.path();
    o.env["MOSSOPENER"] = std::nullopt;
    o.env["MOSSDEBUG"] = "-all";
    o.cwd = d.path();
    o.timeout_ms = 20000;
    // Besides stray quotes and slashes, the rows hold bytes that are not valid UTF-8, among them
    // an encoded lone surrogate (ED A0 80 is U+D800). The long ones stay below Linux's limit of
    // 128 KiB for a single argument, so that exec itself does not refuse them.
    std::vector<std::vector<std::string>> cases = {{""},
                                                   {"", ""},
                                                   {"\""},
                                                   {"\"\"", "\""},
                                                   {"/"},
                                                   {"/\""},
                                                   {"\xff\xfe", "\xc3"},
                                                   {"/d\xff"},
                                                   {std::string(100000, 'a')},
                                                   {"/d", std::string(100000, '\\')},
                                                   {"\"" + std::string(100000, 'q')},
                                                   {"x", std::string(100000, '"')},
                                                   {"/\xed\xa0\x80"}};
    // The seed is fixed and the draws use plain remainders, not a library distribution, so every
    // run tests the same vectors. Adding or reordering a draw changes all that follow.
    std::mt19937 rng(7);
    // Bytes are drawn singly, so the two of C3 A9 can come apart and give broken UTF-8.
    const std::string alphabet = "/\"\\ \t?*:;.dDa\xc3\xa9\xff";
    for (int k = 0; k < 40; k++) {
        std::vector<std::string> args;
        // Zero to four arguments of zero to seven bytes each: both an empty vector and empty
        // arguments can occur.
        int n = (int)(rng() % 5);
        for (int i = 0; i < n; i++) {
            std::string a;
            int len = (int)(rng() % 8);
            for (int j = 0; j < len; j++) a += alphabet[rng() % alphabet.size()];
            args.push_back(a);
        }
        cases.push_back(args);
    }
    for (const auto &args : cases) {
        result r = run(with_start(args), o);
        EXPECT_FALSE(r.timed_out);
        // Output is not compared, as a vector may end in the usage text or in a failed start, both
        // with 1. The empty check guards args[0], and the cut to 40 bytes keeps the 100000-byte
        // arguments out of the message.
        EXPECT_EQ(r.status, 1) << (args.empty() ? std::string("(none)") : args[0].substr(0, 40));
    }
}
