// SPDX-License-Identifier: MIT
// What start shows and what a program is told: a name's control characters
// never reach a terminal raw, a target that cannot be reached is reported by
// what stopped the lookup, and a program takes a command line handed over to
// it only when the kernel gave it the same arguments.
#include "launch_support.h"

#include <filesystem>
#include <pty.h>
#include <termios.h>

using namespace launch_support;

namespace {

// Text as a terminal must be given it (UTF-8 in, UTF-8 out): every C0 control
// but BEL, BS, TAB, LF and CR as its Control Picture (U+2400 + the code),
// DEL as U+2421, a C1 control (C2 80..C2 9F) as U+FFFD.
std::string shown(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char c = (unsigned char)s[i];
        if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9f) {
            out += "\xef\xbf\xbd";
            i++;
        } else if ((c < 0x20 && c != '\a' && c != '\b' && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            const unsigned cp = c == 0x7f ? 0x2421 : 0x2400 + c;
            out += {(char)(0xe0 | (cp >> 12)), (char)(0x80 | ((cp >> 6) & 0x3f)), (char)(0x80 | (cp & 0x3f))};
        } else
            out += (char)c;
    }
    return out;
}

// A PE image that the runner refuses: its headers end at the signature.
std::string refused_image()
{
    std::string pe(0x100, '\0');
    pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = 0x80;
    pe.replace(0x80, 6, std::string("PE\0\0\x64\x86", 6));
    return pe;
}

} // namespace

// A program named so as to set the window title or clear the screen does
// neither through "... is not a valid Win32 application.": on a terminal its
// control characters are symbols; a pipe gets the name's bytes as they are.
TEST(Terminal, ANamesControlCharactersAreShownNotActedOn)
{
    const std::string names[] = {"x\x1b]0;PWNED\ay.exe", "x\x1b[2Jy.exe",
                                 "x\xc2\x9b"
                                 "2Jy.exe",
                                 "x\x7f\x01\x08y.exe"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        launch_env t;
        const std::string target = dos(t.dir.write(name, refused_image()));
        const std::string text = failure(target + " is not a valid Win32 application.");
        result shown_on = on_terminal(with_start({"/b", "/wait", target}), t.opts());
        const std::string &got = shown_on.out;
        const int status = shown_on.status;
        EXPECT_EQ(status, 1);
        EXPECT_EQ(got, shown(text));
        EXPECT_EQ(got.find('\x1b'), std::string::npos);
        result r = t.start({"/b", "/wait", target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, text);
    }
}

// A target that the lookup cannot reach is reported by what stopped it: a
// directory the user may not search, a loop of symbolic links, a name or a
// path longer than the host takes. Never as a file that is not there.
TEST(Terminal, ATargetThatCannotBeReachedIsReportedByItsCause)
{
    launch_env t;
    std::filesystem::permissions(t.dir.path(), std::filesystem::perms(0755));
    std::string locked = t.dir.mkdir("locked");
    std::filesystem::copy_file(PROBE_BINARY, locked + "/probe.exe");
    std::filesystem::permissions(locked, std::filesystem::perms(geteuid() == 0 ? 0700 : 0));
    std::filesystem::create_symlink("loop", t.dir / "loop");
    std::string deep = t.dir.path();
    while (deep.size() <= 4096) deep += "/" + std::string(200, 'd');
    // Root searches any directory: the locked one is tried as another user.
    std::vector<std::string> as_user;
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0)
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const struct {
        std::string target;
        std::string text;
        bool other_user;
    } cases[] = {
        {dos(locked + "/probe.exe"), "Access is denied.", true},
        {dos(t.dir / "loop"), "The filename, directory name, or volume label syntax is incorrect.", false},
        {dos(t.dir / std::string(300, 'n')), "The filename or extension is too long.", false},
        {dos(deep), "The filename or extension is too long.", false},
        {dos(t.dir / "missing"), "The system cannot find the file specified.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> argv = with_start({"/b", "/wait", c.target});
        if (c.other_user && geteuid() == 0) {
            if (as_user.empty()) continue; // no means to be another user here
            argv.insert(argv.begin(), as_user.begin(), as_user.end());
        }
        result r = run(argv, t.opts());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, failure(c.text));
        EXPECT_FALSE(exists(t.out)) << "the probe ran";
    }
    std::filesystem::permissions(locked, std::filesystem::perms(0700));
}

// A program that sets the hand-over variables with its own pid and then execs
// a program on the layer (the pid stays the same across the exec) cannot make
// it see a command line or startup fields its arguments do not match: the
// receiver takes a hand-over only when the command line splits into the very
// arguments the kernel gave it (its first word, the program's name, aside).
TEST(Terminal, AHandOverIsTakenOnlyWhenItMatchesTheArguments)
{
    const struct {
        std::string cmdline;
        bool taken;
    } cases[] = {
        {"\"C:\\forged\" evil", false},
        {"\"C:\\forged\" own \"a b\" extra", false},
        {"\"C:\\forged\" own", false},
        {"\"C:\\forged\" own a b", false},
        {"\"C:\\forged\" \"own\" a\" \"b", true},
        {"C:\\any\\name own \"a b\"", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        launch_env t;
        options o = t.opts();
        o.env["FORGED_CMDLINE"] = c.cmdline;
        const std::string script =
            "export __MOSS_HANDOVER_PID=$$ __MOSS_HANDOVER_CMDLINE=\"$FORGED_CMDLINE\" "
            "__MOSS_HANDOVER_STARTUP=1,3,forged; exec \"$0\" own 'a b'";
        result r = run({"/bin/sh", "-c", script, PROBE_BINARY}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        record p = t.probe();
        ASSERT_TRUE(p.present);
        EXPECT_EQ(p.get("cmdline"), c.taken ? c.cmdline : std::string(PROBE_BINARY) + " own \"a b\"");
        const std::vector<std::string> argv = p.all("argv");
        ASSERT_FALSE(argv.empty());
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), (std::vector<std::string>{"own", "a b"}));
        EXPECT_EQ(p.get("flags"), c.taken ? "1" : "0");
        EXPECT_EQ(p.has("title"), c.taken);
        for (const std::string &e : p.all("env")) EXPECT_NE(e.rfind("__MOSS_", 0), 0u) << e;
    }
}
