// SPDX-License-Identifier: MIT
// Host bytes through the real start: arguments that are not UTF-8 reach the
// child byte for byte, names that differ only in such bytes stay apart, no
// program name changes how the arguments split, options fold no non-ASCII
// letter to ASCII, device and verbatim names name drive C:, and the longest
// command line is handed over whole.
#include "launch_support.h"

#include <filesystem>

using namespace launch_support;

namespace {

// Bytes that are not UTF-8, and some that are.
const std::string host_bytes[] = {"\xff", "a\xc3(b", "\xed\xa0\x80", "\xc0\xaf", "\xfe\xfe", "caf\xe9", "caf\xc3\xa9"};

// A start with the recording opener, and a directory for the files at stake.
struct bytes_env : launch_env {
    std::string opener_out = dir / "opener.out";
    std::string work = dir.mkdir("work");

    options opts() const
    {
        options o = launch_env::opts();
        o.env["MOSSOPENER"] = OPENER_BINARY;
        o.env["OPENER_OUT"] = opener_out;
        o.cwd = work;
        return o;
    }
    result start(const std::vector<std::string> &args) const { return run(with_start(args), opts()); }
    // A script that notes its name in work/ran when it runs.
    void script(const std::string &name) const
    {
        dir.write("work/" + name, "#!/bin/sh\nprintf '%s\\n' '" + name + "' >>\"" + work + "/ran\"\n", 0755);
    }
    std::string ran() const { return read_file(work + "/ran"); }
    record opener() const { return read_record(opener_out); }
};

std::string shown(const std::string &s)
{
    std::string out;
    char b[8];
    for (unsigned char c : s) snprintf(b, sizeof b, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c), out += b;
    return out;
}

} // namespace

// To a program on the layer (its Win32 argv, in its host encoding, and the
// host argv it was started with) and to a plain host program alike.
TEST(Bytes, ArgumentsReachTheChildByteForByte)
{
    for (const std::string &arg : host_bytes) {
        SCOPED_TRACE(shown(arg));
        bytes_env t;
        result r = t.start({"/b", "/wait", probe_dos, arg, "x " + arg});
        ASSERT_EQ(r.status, 0) << r.out;
        record p = t.probe();
        EXPECT_EQ(p.all("argv"), (std::vector<std::string>{probe_dos, arg, "x " + arg}));
        EXPECT_EQ(p.all("hostargv"), (std::vector<std::string>{PROBE_BINARY, arg, "x " + arg}));

        r = t.start({"/b", "/wait", dos(OPENER_BINARY), arg});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(t.opener().all("argv"), (std::vector<std::string>{OPENER_BINARY, arg}));
    }
}

// Two names that differ only in bytes that are not UTF-8 are two files: each
// runs or opens the one it names, as a target or through PATH.
TEST(Bytes, SiblingsThatDifferInInvalidBytesStayApart)
{
    bytes_env t;
    t.script("p\xff");
    t.script("p\xfe");
    for (const std::string name : {"p\xff", "p\xfe"}) {
        SCOPED_TRACE(shown(name));
        std::filesystem::remove(t.work + "/ran");
        result r = t.start({"/b", "/wait", "./" + name});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(t.ran(), name + "\n");
    }
    // The same through the environment: a PATH entry names its directory.
    t.script("d\xfe/tool.exe");
    t.script("d\xff/tool.exe");
    for (const std::string dir : {"d\xff", "d\xfe"}) {
        SCOPED_TRACE(shown(dir));
        std::filesystem::remove(t.work + "/ran");
        options o = t.opts();
        o.env["PATH"] = dir;
        result r = run(with_start({"/b", "/wait", "tool"}), o);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(t.ran(), dir + "/tool.exe\n");
    }
    t.dir.write("work/caf\xe8.txt", "");
    t.dir.write("work/caf\xe9.txt", "");
    for (const std::vector<std::string> &args : {std::vector<std::string>{"/wait", "/unix", "caf\xe9.txt"},
                                                 std::vector<std::string>{"/wait", "caf\xe9.txt"}}) {
        SCOPED_TRACE(args[1]);
        std::filesystem::remove(t.opener_out);
        result r = t.start(args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(t.opener().all("argv"), (std::vector<std::string>{OPENER_BINARY, t.work + "/caf\xe9.txt"}));
    }
}

// The host's name for start (its argv[0]) never changes how the other
// arguments split: a quote in it goes, as a Win32 program name has none.
TEST(Bytes, AQuoteInTheProgramNameDoesNotSplitTheArguments)
{
    if (image_form())
        GTEST_SKIP() << "the runner names the program after the image it is given, so the name the host gives "
                        "the runner's process (exec -a) never reaches start";
    bytes_env t;
    t.script("good");
    t.script("evil");
    const std::vector<std::string> runs[] = {
        {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", "a\" ./evil \"b", START_BINARY, "/b", "/wait", "./good"},
        {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", "\"", START_BINARY, "/b", "/wait", "./good"},
    };
    for (const std::vector<std::string> &argv : runs) {
        SCOPED_TRACE(argv[3]);
        std::filesystem::remove(t.work + "/ran");
        result r = run(argv, t.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(t.ran(), "good\n");
    }
}

// Nor does the path start is run by: a quote in a directory of it goes too.
TEST(Bytes, AQuoteInTheProgramsPathDoesNotSplitTheArguments)
{
    bytes_env t;
    t.script("good");
    const std::string link = t.dir.mkdir("q\"d") + "/" + std::filesystem::path(start_program()).filename().string();
    std::filesystem::create_symlink(start_program(), link);
    std::vector<std::string> argv = start_command();
    argv.back() = link; // the program file, run by that path
    argv.insert(argv.end(), {"/b", "/wait", "./good"});
    result r = run(argv, t.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(t.ran(), "good\n");
}

// Options compare by the layer's case folding: capitals of ASCII letters
// match, a non-ASCII letter whose mapping lands on ASCII does not.
TEST(Bytes, OptionsFoldNoNonAsciiLetterToAscii)
{
    const struct {
        std::string option;
        bool is_wait;
    } rows[] = {
        {"/WAIT", true},           {"/Wait", true}, {"/wa\xc4\xb0t", false}, // U+0130, İ
        {"/wa\xc4\xb1t", false},                                             // U+0131, ı
        {"/\xe2\x84\xaaw", false},                                           // not /w either
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.option);
        bytes_env t;
        t.script("good");
        result r = t.start({row.option, "/b", "./good"});
        if (row.is_wait) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(t.ran(), "good\n");
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_EQ(t.ran(), "");
        }
    }
}

// "\\?\C:\..." and "\\.\C:\..." name drive C: as the plain form does, as the
// target and as an entry of PATH (there in either slash).
TEST(Bytes, DeviceAndVerbatimNamesNameDriveC)
{
    bytes_env t;
    t.script("tool.exe");
    auto slashes = [](std::string s) {
        for (char &c : s)
            if (c == '\\') c = '/';
        return s;
    };
    const std::string dir = dos(t.work).substr(2); // without the drive
    const std::string prefixed[] = {"\\\\?\\C:" + dir, "\\\\.\\C:" + dir, slashes("\\\\?\\C:" + dir),
                                    slashes("\\\\.\\C:" + dir)};
    for (const std::string &p : prefixed) {
        SCOPED_TRACE(p);
        std::filesystem::remove(t.work + "/ran");
        result r;
        // A target that begins with a slash is an option to start.
        if (p[0] == '\\') {
            r = t.start({"/b", "/wait", p + "\\tool.exe"});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(t.ran(), "tool.exe\n");
            std::filesystem::remove(t.work + "/ran");
        }
        options o = t.opts();
        o.env["PATH"] = p;
        o.cwd = t.dir.path();
        r = run(with_start({"/b", "/wait", "tool"}), o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(t.ran(), "tool.exe\n");
    }
}

// The documented limit of a command line, 32766 units, holds for a child on
// the layer too, in units that take 3 bytes in UTF-8.
TEST(Bytes, TheLongestCommandLineIsHandedOverWhole)
{
    bytes_env t;
    const size_t frame = probe_dos.size() + 3; // the quoted path and a blank
    std::string arg;
    for (size_t i = frame; i < 32766; i++) arg += "\xe2\x82\xac"; // U+20AC
    result r = t.start({"/b", "/wait", probe_dos, arg});
    ASSERT_EQ(r.status, 0) << r.out;
    record p = t.probe();
    EXPECT_EQ(p.get("cmdline"), "\"" + probe_dos + "\" " + arg);
    EXPECT_EQ(p.all("argv"), (std::vector<std::string>{probe_dos, arg}));

    // One unit more is refused, as Windows refuses it.
    std::filesystem::remove(t.out);
    r = t.start({"/b", "/wait", probe_dos, arg + "x"});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(t.out));
}
