// SPDX-License-Identifier: MIT
// Launching a program: what the child receives, the wait and its exit code,
// kill on close, Ctrl+C, and the failures of process creation.
#include "launch_support.h"

#include <pty.h>

using namespace launch_support;


// The child's command line is the quoted path and the parameter string; its
// own splitting gives back exactly the arguments that followed the target.
TEST(Launch, ProbeReceivesTheQuotedPathAndItsArgumentsExactly)
{
    const struct {
        std::vector<std::string> args;
        std::string params;
    } cases[] = {
        {{}, ""},
        {{"hello"}, "hello"},
        {{"a", "b c", ""}, "a \"b c\" \"\""},
        {{"a\tb", "a\"b", "a\\\"b"}, "\"a\tb\" a\\\"b a\\\\\\\"b"},
        {{"C:\\my dir\\", "x\\\\\"y z", "\\\\server\\share"},
         "\"C:\\my dir\\\\\" \"x\\\\\\\\\\\"y z\" \\\\server\\share"},
        {{"caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80"}, "caf\xc3\xa9 \"\xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Long arguments pass whole (the hand-over stays under the host's limit of one string).
        {{std::string(30000, 'x')}, std::string(30000, 'x')},
    };
    for (const auto &c : cases) {
        launch_env t;
        std::vector<std::string> args = {"/wait", probe_dos};
        args.insert(args.end(), c.args.begin(), c.args.end());
        result r = t.start(args);
        ASSERT_EQ(r.status, 0) << r.out;
        record p = t.probe();
        EXPECT_EQ(p.get("cmdline"), "\"" + probe_dos + "\" " + c.params);
        std::vector<std::string> argv = p.all("argv");
        ASSERT_FALSE(argv.empty());
        EXPECT_EQ(argv[0], probe_dos);
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.args);
        // The hand-over is gone before the program runs.
        for (const std::string &e : p.all("env")) EXPECT_NE(e.rfind("__MOSS_", 0), 0u) << e;
    }
}

TEST(Launch, TitleAndShowStateReachTheChild)
{
    const struct {
        std::vector<std::string> options;
        std::string show;
        std::optional<std::string> title;
    } cases[] = {
        {{}, "1", std::nullopt},       {{"/min"}, "2", std::nullopt},
        {{"/max"}, "3", std::nullopt}, {{"\"My \"title\""}, "1", "My title"},
        {{"\"\"", "/max"}, "3", ""},
    };
    for (const auto &c : cases) {
        launch_env t;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"/wait", probe_dos});
        ASSERT_EQ(t.start(args).status, 0);
        record p = t.probe();
        EXPECT_EQ(p.get("flags"), "1");
        EXPECT_EQ(p.get("show"), c.show);
        EXPECT_EQ(p.has("title"), c.title.has_value());
        if (c.title) {
            EXPECT_EQ(p.get("title"), *c.title);
        }
    }
}

TEST(Launch, PriorityClassesBecomeNiceValues)
{
    // start runs at nice 4; a raise above that may be refused to this user.
    const int creator = 4;
    const bool raise = can_raise_priority();
    auto raised = [&](int nice) { return raise ? nice : creator; };
    const struct {
        std::vector<std::string> options;
        int nice;
    } cases[] = {
        {{}, creator},
        {{"/low"}, 19},
        {{"/belownormal"}, 10},
        {{"/normal"}, raised(0)},
        {{"/abovenormal"}, raised(-5)},
        {{"/high"}, raised(-10)},
        {{"/realtime"}, raised(-20)},
        {{"/high", "/low"}, 19},
        {{"/realtime", "/belownormal", "/normal"}, 10},
    };
    for (const auto &c : cases) {
        launch_env t;
        background_options b = t.background_opts();
        b.nice = creator;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"/wait", probe_dos});
        background start(with_start(args), b);
        ASSERT_EQ(start.wait(), 0) << start.out();
        EXPECT_EQ(t.probe().get("nice"), std::to_string(c.nice)) << c.options.size();
    }
}

TEST(Launch, DirectoryAndConsolePolicyReachTheChild)
{
    launch_env t;
    std::string sub = t.dir.mkdir("work dir");
    {
        background_options b = t.background_opts();
        b.own_group = true;
        background start(with_start({"/d", dos(sub), "/wait", probe_dos}), b);
        ASSERT_EQ(start.wait(), 0) << start.out();
        record p = t.probe();
        EXPECT_EQ(p.get("cwd"), sub);
        EXPECT_EQ(p.get("session_leader"), "1"); // a console of its own
    }
    {
        background_options b = t.background_opts();
        b.own_group = true;
        background start(with_start({"/b", "/wait", probe_dos}), b);
        ASSERT_EQ(start.wait(), 0) << start.out();
        record p = t.probe();
        EXPECT_EQ(p.get("cwd"), t.dir.path());
        EXPECT_EQ(p.get("session_leader"), "0");
        EXPECT_EQ(p.get("pgid"), std::to_string(start.pid())); // start's own group
    }
}

// Only /exec passes start's inheritable descriptors on; the layer's own never leak.
TEST(Launch, HandlesAreInheritedOnlyWithExec)
{
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> fds;
    } cases[] = {
        {{"/wait"}, {"0", "1", "2"}},
        {{"/b", "/wait"}, {"0", "1", "2"}},
        {{"/exec"}, {"0", "1", "2", "7"}},
    };
    for (const auto &c : cases) {
        launch_env t;
        background_options b = t.background_opts();
        b.extra_fd = 7;
        std::vector<std::string> args = c.options;
        args.push_back(probe_dos);
        background start(with_start(args), b);
        ASSERT_EQ(start.wait(), 0) << start.out();
        EXPECT_EQ(descriptors(t.probe()), c.fds) << c.options[0];
    }
}

TEST(Launch, MachineTypeMustMatchTheImage)
{
    launch_env t;
#if defined(__x86_64__)
    EXPECT_EQ(t.start({"/machine", "amd64", "/wait", probe_dos, "--exit", "3"}).status, 3);
    const char *others[] = {"x86", "arm", "arm64"};
#else
    const char *others[] = {"x86", "amd64"};
#endif
    for (const char *m : others) {
        result r = t.start({"/machine", m, "/wait", probe_dos});
        EXPECT_EQ(r.status, 1) << m;
        EXPECT_EQ(r.out, failure("The request is not supported.")) << m;
    }
}

// A host program started by start (a script here) is given no hand-over, so a
// program on the layer that it starts in turn makes its command line from its
// own arguments, not from the one meant for the script.
TEST(Launch, AHostProgramInBetweenDoesNotPassTheHandOverOn)
{
    launch_env t;
    std::string script = t.dir.write("run-probe", "#!/bin/sh\n\"" + std::string(PROBE_BINARY) + "\" from-script\n",
                                     0755);
    ASSERT_EQ(t.start({"/wait", dos(script), "for", "the script"}).status, 0);
    record p = t.probe();
    EXPECT_EQ(p.get("cmdline"), std::string(PROBE_BINARY) + " from-script");
    EXPECT_EQ(p.all("argv"), (std::vector<std::string>{PROBE_BINARY, "from-script"}));
    EXPECT_EQ(p.get("flags"), "0");
}

TEST(Launch, WaitEndsWithTheChildsExitCode)
{
    const struct {
        std::vector<std::string> action;
        int status;
    } cases[] = {
        {{"--exit", "0"}, 0},     {{"--exit", "1"}, 1},         {{"--exit", "42"}, 42},
        {{"--exit", "255"}, 255}, {{"--kill-self", "15"}, 143}, {{"--kill-self", "9"}, 137},
    };
    for (const auto &c : cases) {
        launch_env t;
        std::vector<std::string> args = {"/wait", probe_dos};
        args.insert(args.end(), c.action.begin(), c.action.end());
        result r = t.start(args);
        EXPECT_EQ(r.status, c.status) << c.action[1];
        EXPECT_EQ(r.out, "");
    }
}

TEST(Launch, WithoutWaitStartEndsWithZeroWhileTheChildRunsOn)
{
    launch_env t;
    std::string release = t.dir / "release";
    background start(with_start({probe_dos, "--wait-for", release, "--exit", "9"}), t.background_opts());
    EXPECT_EQ(start.wait(), 0);
    ASSERT_TRUE(eventually([&] { return exists(t.out); }));
    pid_watch child(std::stoi(t.probe().get("pid")));
    EXPECT_FALSE(child.ended());
    t.dir.write("release", "");
    EXPECT_TRUE(eventually([&] { return child.ended(); }));
}

// SIGKILL to a waiting start closes its job: the child dies with it, a process
// the child started lives on, and nothing of the job stays behind.
TEST(Launch, KillingAWaitingStartKillsTheChildButNotAGrandchild)
{
    launch_env t;
    std::string grandchild_file = t.dir / "grandchild";
    background start(with_start({"/wait", probe_dos, "--spawn-grandchild", grandchild_file, "--sleep-ms", "20000"}),
                     t.background_opts());
    ASSERT_TRUE(eventually([&] { return exists(t.out) && exists(grandchild_file) && start.waiting(); }));
    pid_watch child(std::stoi(t.probe().get("pid")));
    pid_watch grandchild(std::stoi(read_file(grandchild_file)));
    ASSERT_FALSE(child.ended());

    kill(start.pid(), SIGKILL);
    EXPECT_EQ(start.wait(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return child.ended(); }));
    EXPECT_FALSE(grandchild.ended());
    grandchild.kill();
    EXPECT_TRUE(nothing_left(t.marker));
}

// Ctrl+C in start's console while it waits: start keeps waiting. A child in a
// console of its own is not reached; one that shares start's (/b) is.
TEST(Launch, CtrlCToTheGroupLeavesStartWaitingForTheChild)
{
    const struct {
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {{"/wait"}, 5},
        {{"/b", "/wait"}, 128 + SIGINT},
    };
    for (const auto &c : cases) {
        launch_env t;
        background_options b = t.background_opts();
        b.own_group = true;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {probe_dos, "--wait-for", t.dir / "release", "--exit", "5"});
        background start(with_start(args), b);
        ASSERT_TRUE(eventually([&] { return exists(t.out) && start.waiting(); }));
        ASSERT_EQ(kill(-start.pid(), SIGINT), 0);
        t.dir.write("release", "");
        EXPECT_EQ(start.wait(), c.status);
        EXPECT_TRUE(start.exited()) << "start itself was ended by the signal";
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// The child gets the dispositions start had on entry (what nohup ignores stays
// ignored), never the layer's own ignored SIGPIPE, and an empty mask.
TEST(Launch, SignalDispositionsOfTheEntryReachTheChild)
{
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    const struct {
        std::vector<int> ignored;
        unsigned long long expected;
    } cases[] = {
        {{}, 0},
        {{SIGHUP}, bit(SIGHUP)},
        {{SIGINT, SIGUSR1}, bit(SIGINT) | bit(SIGUSR1)},
        {{SIGPIPE, SIGXFSZ}, bit(SIGPIPE) | bit(SIGXFSZ)},
    };
    for (const auto &c : cases) {
        launch_env t;
        background_options b = t.background_opts();
        b.ignore = c.ignored;
        background start(with_start({"/wait", probe_dos}), b);
        ASSERT_EQ(start.wait(), 0);
        record p = t.probe();
        EXPECT_EQ(std::stoull(p.get("sigign"), nullptr, 16), c.expected);
        EXPECT_EQ(std::stoull(p.get("sigblk"), nullptr, 16), 0u);
    }
}

// Every failure prints string 103, ": ", the system's text and a line feed,
// ends with 1, and starts nothing.
TEST(Launch, FailuresOfProcessCreationPrintTheMessageAndEndWithOne)
{
    launch_env t;
    // A PE image that the runner would refuse (its headers end at the signature).
    std::string pe(0x100, '\0');
    pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = 0x80;
    pe.replace(0x80, 6, std::string("PE\0\0\x64\x86", 6));
    std::string image = t.dir.write("app.exe", pe, 0644);
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{dos(image)}, dos(image) + " is not a valid Win32 application."},
        {{"/wait", dos(image), "x"}, dos(image) + " is not a valid Win32 application."},
        {{"/d", dos(t.dir / "missing"), probe_dos}, "The directory name is invalid."},
        {{"/d", dos(image), probe_dos}, "The directory name is invalid."},
        {{probe_dos, std::string(40000, 'x')}, "The filename or extension is too long."},
    };
    for (const auto &c : cases) {
        result r = t.start(c.args);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.out, failure(c.text));
        EXPECT_FALSE(exists(t.out)) << "the probe ran";
    }
    EXPECT_TRUE(nothing_left(t.marker));
}

// No Win32 name holds a double quote. A command line made from one would split
// differently ("a"b/probe" one two is the one argument ab/probe one two), so a
// target, program or directory whose DOS name holds one is refused as an
// invalid name on every route, and nothing starts: not the program, not the
// opener. (The layer's own DOS name of such a host file carries no quote.)
TEST(Launch, AQuoteInANameIsRefusedAsAnInvalidName)
{
    launch_env t;
    std::string quoted = t.dir.mkdir("a\"b");
    std::filesystem::create_symlink(PROBE_BINARY, quoted + "/probe");
    std::string doc = t.dir.write("a\"b/doc.txt", "text");
    std::string opener_out = t.dir / "opener.out";
    options o = t.opts();
    o.env["MOSSOPENER"] = OPENER_BINARY;
    o.env["OPENER_OUT"] = opener_out;
    const std::vector<std::string> cases[] = {
        {"/b", "/wait", "a\"b/probe", "one", "two"},
        {"/b", "/wait", dos(quoted + "/probe"), "one", "two"},
        {"/b", "/wait", "/d", dos(quoted), probe_dos, "one"},
        {"/wait", dos(doc)},
        {"/wait", "/d", dos(quoted), "doc.txt"},
    };
    for (const auto &args : cases) {
        std::string traced;
        for (const std::string &a : args) traced += " " + a;
        SCOPED_TRACE(traced);
        std::filesystem::remove(t.out);
        std::filesystem::remove(opener_out);
        result r = run(with_start(args), o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, failure("The filename, directory name, or volume label syntax is incorrect."));
        EXPECT_FALSE(exists(t.out)) << "the probe ran";
        EXPECT_FALSE(exists(opener_out)) << "the opener ran";
    }
    EXPECT_TRUE(nothing_left(t.marker));
}

// A program in a session of its own has, on Windows, a console of its own: it
// never reads the caller's terminal together with the shell. Its input is
// then /dev/null; any other input, and every input with /b, stays its own.
TEST(Launch, AProgramInASessionOfItsOwnDoesNotReadTheCallersTerminal)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    auto input_of = [](const record &p) {
        for (const std::string &f : p.all("fd"))
            if (f.rfind("0 ", 0) == 0) return f.substr(2);
        return std::string("(closed)");
    };
    const struct {
        std::vector<std::string> options;
        int input;
        std::string expected; // a prefix of what descriptor 0 names
    } cases[] = {
        {{"/wait"}, slave, "/dev/null"},
        {{"/b", "/wait"}, slave, "/dev/pts/"},
        {{"/wait"}, pipe_fds[0], "pipe:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.size() == 2 ? "/b, " + std::to_string(c.input) : std::to_string(c.input));
        launch_env t;
        options o = t.opts();
        o.stdin_fd = c.input;
        std::vector<std::string> argv = with_start(c.options);
        argv.push_back(probe_dos);
        result r = run(argv, o);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(input_of(t.probe()).rfind(c.expected, 0), 0u) << input_of(t.probe());
    }
    close(master);
    close(slave);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}
