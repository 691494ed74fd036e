// SPDX-License-Identifier: MIT
// A new console is a terminal window, checked by what an X server of the
// test's own shows: the window's name and state, keys typed into it, Ctrl+C,
// closing it, and the child's exit code through /wait; and where no window
// can be had (an emulator that fails, one that never runs the relay,
// MOSSTERMINAL=none, /b), the windowless session. These are the only tests
// that see a DISPLAY.
#include "launch_support.h"
#include "support/x_session.h"

#include <functional>
#include <memory>

using namespace launch_support;

namespace {

// A child that waits until the test creates `go` in its directory.
const std::string until_go = "while [ ! -e go ]; do sleep 0.02; done; ";

class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string m = image_form_missing(); !m.empty()) GTEST_SKIP() << m;
        if (std::string m = x_session::missing(); !m.empty()) GTEST_SKIP() << m;
        x = std::make_unique<x_session>();
        ASSERT_TRUE(x->ready()) << "no X server with a window manager came up (display \"" << x->display() << "\")";
    }
    void TearDown() override
    {
        // What an emulator of a test left running (one that never runs the relay).
        for (pid_t p : marked_processes(t.marker)) ::kill(p, SIGKILL);
    }

    // start's setting: the session's display, xterm as the emulator, a
    // UTF-8 locale, and the launcher's own search (no PATHEXT), so that a
    // program is created with its title.
    options opts() const
    {
        options o = t.opts();
        for (auto &[k, v] : x->env().env) o.env[k] = v;
        o.env["PATHEXT"] = std::nullopt;
        o.env["MOSSTERMINAL"] = find_tool("xterm");
        o.env["LANG"] = "C.UTF-8";
        o.env["LC_ALL"] = std::nullopt;
        o.env["LC_CTYPE"] = std::nullopt;
        return o;
    }
    std::unique_ptr<background> in_background(const std::vector<std::string> &args, const options &o) const
    {
        background_options b;
        b.base = o;
        return std::make_unique<background>(with_start(args), b);
    }
    // Runs start with `args`, whose child waits for `go`, until its window
    // shows; lets `look` read the window, then lets the child end. Gives
    // start's status once the window has closed, -1 when no window came.
    int after_looking(const std::vector<std::string> &args, const options &o,
                      const std::function<void(const std::string &id)> &look) const
    {
        auto b = in_background(args, o);
        const std::string id = x->await_terminal();
        EXPECT_FALSE(id.empty()) << b->err();
        if (id.empty()) return -1;
        look(id);
        t.dir.write("go", "");
        const int status = b->wait();
        EXPECT_TRUE(x->no_terminal_left());
        std::filesystem::remove(t.dir / "go");
        return status;
    }

    launch_env t;
    std::unique_ptr<x_session> x;
};

} // namespace

TEST_F(Window, ShowsTheTitleTakesKeysAndClosesWhenTheChildEnds)
{
    auto b = in_background({"\"My title\"", "/wait", "sh", "-c", "read x; printf %s \"$x\" > typed; exit 7"}, opts());
    const std::string id = x->await_terminal();
    ASSERT_FALSE(id.empty()) << b->err();
    EXPECT_EQ(x->name(id), "My title");
    EXPECT_EQ(x->state(id), "Normal");
    ASSERT_TRUE(x->type(id, {"Return"}, "hello world"));
    EXPECT_EQ(b->wait(), 7) << b->err();
    EXPECT_EQ(read_file(t.dir / "typed"), "hello world");
    EXPECT_TRUE(x->no_terminal_left());
}

// A title's controls are shown, as the console shows them: an OSC sequence
// in it neither renames the window nor ends the title early. Without a
// title, the window is named after the program.
TEST_F(Window, IsNamedByTheTitleShownOrByTheProgram)
{
    const struct {
        std::vector<std::string> title;
        std::string name;
    } cases[] = {
        {{"\"a\x1b]2;PWNED\ab\nc\x1b[2t\""}, "a\u241b]2;PWNED\u2407b\u240ac\u241b[2t"},
        {{}, dos("/usr/bin/sh")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.title;
        for (const char *a : {"/wait", "sh", "-c"}) args.push_back(a);
        args.push_back(until_go + "exit 3");
        auto look = [&](const std::string &id) {
            EXPECT_EQ(x->name(id), c.name);
            EXPECT_EQ(x->state(id), "Normal");
        };
        EXPECT_EQ(after_looking(args, opts(), look), 3);
    }
}

TEST_F(Window, MinIsIconicAndMaxFillsTheWorkArea)
{
    for (const char *option : {"/min", "/max"}) {
        SCOPED_TRACE(option);
        auto look = [&](const std::string &id) {
            if (std::string(option) == "/min") {
                EXPECT_TRUE(x_session::wait_for([&] { return x->state(id) == "Iconic"; })) << x->state(id);
            } else {
                EXPECT_TRUE(x_session::wait_for([&] { return x->maximized(id); }));
                EXPECT_EQ(x->state(id), "Normal");
            }
        };
        EXPECT_EQ(after_looking({option, "/wait", "sh", "-c", until_go + "exit 0"}, opts(), look), 0);
    }
}

// The window's Ctrl+C reaches the child, and start, which waits, ends with
// the child's code; closing the window hangs the child's terminal up.
TEST_F(Window, CtrlCEndsTheChildAndClosingTheWindowHangsItUp)
{
    const struct {
        const char *what;
        int status;
    } cases[] = {{"ctrl+c", 130}, {"close", 129}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto b = in_background({"/wait", "sleep", "30"}, opts());
        const std::string id = x->await_terminal();
        ASSERT_FALSE(id.empty()) << b->err();
        // The child exists once start waits for it: a Ctrl+C before that
        // has nobody to reach.
        ASSERT_TRUE(eventually([&] { return b->waiting(); }));
        if (c.status == 130)
            ASSERT_TRUE(x->type(id, {"ctrl+c"}));
        else
            ASSERT_TRUE(x->close_window(id));
        EXPECT_EQ(b->wait(), c.status) << b->err();
        EXPECT_TRUE(b->exited());
        EXPECT_TRUE(x->no_terminal_left());
    }
}

TEST_F(Window, StartKilledTakesTheChildAndTheWindowWithIt)
{
    auto b = in_background({"/wait", "sleep", "30"}, opts());
    ASSERT_FALSE(x->await_terminal().empty()) << b->err();
    ASSERT_TRUE(eventually([&] { return b->waiting(); }));
    ::kill(b->pid(), SIGKILL);
    EXPECT_EQ(b->wait(), 128 + SIGKILL);
    EXPECT_TRUE(nothing_left(t.marker)) << "the child, the relay or the emulator is still running";
    EXPECT_TRUE(x->no_terminal_left());
}

// The emulator is found, and may hand the window to a process of its own and
// end with success at once: MOSSTERMINAL as a wrapper that starts xterm in the
// background, or x-terminal-emulator along the host's PATH.
TEST_F(Window, AnEmulatorWhoseFirstProcessEndsAtOnceStillGivesTheWindow)
{
    const std::string xterm = find_tool("xterm");
    const std::string wrapper = t.dir.write(
        "wrapper", "#!/bin/sh\n\"" + xterm + "\" \"$@\" </dev/null >/dev/null 2>&1 &\nexit 0\n", 0755);
    t.dir.write("bin/x-terminal-emulator", "#!/bin/sh\n: > \"$PROBE_OUT.used\"\nexec \"" + xterm + "\" \"$@\"\n", 0755);
    const struct {
        const char *what;
        std::optional<std::string> terminal;
        std::string path;
    } cases[] = {
        {"wrapper", wrapper, "/usr/bin:/bin"},
        {"x-terminal-emulator", std::nullopt, t.dir / "bin" + ":/usr/bin:/bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = opts();
        o.env["MOSSTERMINAL"] = c.terminal;
        o.env["PATH"] = c.path;
        auto look = [&](const std::string &id) { EXPECT_EQ(x->name(id), "Wrapped"); };
        EXPECT_EQ(after_looking({"\"Wrapped\"", "/wait", "sh", "-c", until_go + "test -t 0 && exit 5"}, o, look), 5);
    }
    EXPECT_TRUE(exists(t.out + ".used")) << "x-terminal-emulator was not the one found";
}

// Without MOSSTERMINAL and x-terminal-emulator, xterm along the host's PATH
// is the emulator, with its own options for the state.
TEST_F(Window, WithoutXTerminalEmulatorXtermIsTheEmulator)
{
    const std::string bin = t.dir.mkdir("bin");
    // xterm, and what the child's shell runs.
    for (const char *tool : {"xterm", "sleep"})
        ASSERT_EQ(symlink(find_tool(tool).c_str(), (bin + "/" + tool).c_str()), 0);
    options o = opts();
    o.env["MOSSTERMINAL"] = std::nullopt;
    o.env["PATH"] = bin;
    auto look = [&](const std::string &id) {
        EXPECT_TRUE(x_session::wait_for([&] { return x->state(id) == "Iconic"; }));
    };
    EXPECT_EQ(after_looking({"/min", "/wait", "C:\\bin\\sh", "-c", until_go + "test -t 0 && exit 5"}, o, look), 5);
}

// Where no window can be had, the child runs in the windowless session (its
// standard input is start's, no terminal): at once when the emulator fails or
// windows are off, after the bound when the emulator never runs the relay.
TEST_F(Window, WithoutAWindowTheChildRunsWindowless)
{
    const std::string fails = t.dir.write("fails", "#!/bin/sh\nexit 3\n", 0755);
    const std::string never = t.dir.write("never", "#!/bin/sh\nexec sleep 30\n", 0755);
    using seconds = std::chrono::duration<double>;
    const struct {
        const char *what;
        std::string terminal;
        std::vector<std::string> options;
        double at_least, at_most;
    } cases[] = {
        {"fails at once", fails, {}, 0, 3},
        {"never runs the relay", never, {}, 4.5, 9},
        {"none", "none", {}, 0, 3},
        {"a name found nowhere", "no-such-terminal", {}, 0, 3},
        {"/b", find_tool("xterm"), {"/b"}, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options o = opts();
        o.env["MOSSTERMINAL"] = c.terminal;
        std::vector<std::string> args = c.options;
        for (const char *a : {"/wait", "sh", "-c", "test -t 0 && exit 1; exit 6"}) args.push_back(a);
        const auto began = std::chrono::steady_clock::now();
        result r = run(with_start(args), o);
        const double took = seconds(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(r.status, 6) << r.out << r.err;
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        EXPECT_TRUE(x->terminals().empty());
    }
}

// ShellExecuteExW without SEE_MASK_NO_CONSOLE: a program that only the
// shell finds (PATHEXT has no empty entry) gets a window named after it.
TEST_F(Window, AProgramTheShellStartsGetsAWindowToo)
{
    options o = opts();
    o.env["PATHEXT"] = ".exe";
    auto look = [&](const std::string &id) { EXPECT_EQ(x->name(id), dos("/usr/bin/sh")); };
    EXPECT_EQ(after_looking({"/wait", "sh", "-c", until_go + "test -t 0 && exit 5"}, o, look), 5);
}

// start.exe as the target: the runner runs it in its window, and what it
// starts with /b shares that console.
TEST_F(Window, APeTargetRunsThroughTheRunnerInItsWindow)
{
    if (windows_image().empty() || access(windows_image().c_str(), R_OK) != 0 || access(RUN_PE_BINARY, X_OK) != 0)
        GTEST_SKIP() << "the Windows build's image and the runner are needed";
    auto look = [&](const std::string &id) { EXPECT_EQ(x->name(id), "PE"); };
    EXPECT_EQ(after_looking({"\"PE\"", "/wait", dos(windows_image()), "/b", "/wait", "C:\\bin\\sh", "-c",
                             until_go + "test -t 0 && exit 3"},
                            opts(), look),
              3);
}

// Neither the emulator nor the child gets a descriptor of start's, an
// inheritable one included: the emulator has /dev/null as its standard
// streams, the child the window's terminal, as the leader of its session.
TEST_F(Window, TheEmulatorAndTheChildGetNoDescriptorOfStarts)
{
    const std::string emulator = t.dir.write("emulator",
                                             "#!/bin/sh\nPROBE_OUT=\"$PROBE_OUT.emulator\" \"" +
                                                 std::string(PROBE_BINARY) + "\"\nexec \"" + find_tool("xterm") +
                                                 "\" \"$@\"\n",
                                             0755);
    background_options bo;
    bo.base = opts();
    bo.base.env["MOSSTERMINAL"] = emulator;
    bo.extra_fd = 5;
    background b(with_start({"/wait", probe_dos, "--exit", "4"}), bo);
    EXPECT_EQ(b.wait(), 4) << b.err();
    EXPECT_TRUE(x->no_terminal_left());

    const record at_emulator = read_record(t.out + ".emulator"), at_child = t.probe();
    ASSERT_TRUE(at_emulator.present && at_child.present);
    EXPECT_EQ(descriptors(at_emulator), (std::vector<std::string>{"0", "1", "2"}));
    for (const std::string &f : at_emulator.all("fd")) EXPECT_NE(f.find("/dev/null"), std::string::npos) << f;
    EXPECT_EQ(descriptors(at_child), (std::vector<std::string>{"0", "1", "2"}));
    for (const std::string &f : at_child.all("fd")) EXPECT_NE(f.find("/dev/pts/"), std::string::npos) << f;
    EXPECT_EQ(at_child.get("session_leader"), "1");
}

// With a standard stream of start's closed, the file that runs takes that
// stream's number in start, and the window's terminal, which becomes the
// child's standard streams, must not take its place: a host program and a PE
// image still run, on the window's terminal.
TEST_F(Window, AClosedStandardStreamOfStartsLeavesTheTargetToRun)
{
    const bool pe = !windows_image().empty() && access(windows_image().c_str(), R_OK) == 0;
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"a host program", {"/wait", "sh", "-c", "test -t 0 && exit 5"}, 5},
        {"a PE image", {"/wait", dos(windows_image()), "/b", "/wait", "C:\\bin\\sh", "-c", "test -t 0 && exit 3"}, 3},
    };
    for (const auto &c : cases) {
        if (std::string(c.what) == "a PE image" && !pe) continue;
        for (int options::*stream : {&options::stdin_fd, &options::stdout_fd}) {
            SCOPED_TRACE(std::string(c.what) + (stream == &options::stdin_fd ? ", no input" : ", no output"));
            options o = opts();
            o.*stream = closed_fd;
            result r = run(with_start(c.args), o);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_TRUE(x->no_terminal_left());
        }
    }
}

// The console has the window's size, and follows it when the window changes.
TEST_F(Window, TheConsoleFollowsTheWindowsSize)
{
    auto look = [&](const std::string &id) {
        ASSERT_TRUE(eventually([&] { return exists(t.dir / "before"); }));
        ASSERT_EQ(x->tool({"xdotool", "windowsize", id, "1000", "700"}).status, 0);
        EXPECT_TRUE(x_session::wait_for([&] {
            return x->tool({"xwininfo", "-id", id}).out.find("Width: 1000") != std::string::npos;
        }));
    };
    EXPECT_EQ(
        after_looking({"/wait", "sh", "-c", "stty size > before; " + until_go + "stty size > after"}, opts(), look), 0);
    const std::string before = read_file(t.dir / "before"), after = read_file(t.dir / "after");
    EXPECT_EQ(before, "24 80\n");
    int rows = 0, cols = 0;
    ASSERT_EQ(sscanf(after.c_str(), "%d %d", &rows, &cols), 2) << after;
    EXPECT_GT(rows, 24) << after;
    EXPECT_GT(cols, 80) << after;
}

// Without /wait start ends at once; the window is the child's and stays
// while it runs, and its keys still reach it.
TEST_F(Window, WithoutWaitTheWindowOutlivesStart)
{
    result r = run(with_start({"\"Alone\"", "sh", "-c", "read x; printf %s \"$x\" > typed"}), opts());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string id = x->await_terminal();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(x->name(id), "Alone");
    ASSERT_TRUE(x->type(id, {"Return"}, "still here"));
    EXPECT_TRUE(eventually([&] { return read_file(t.dir / "typed") == "still here"; }));
    EXPECT_TRUE(x->no_terminal_left());
}
