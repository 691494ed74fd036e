// SPDX-License-Identifier: MIT
// What must never cross from start to what it starts: descriptors of start's
// or of the layer's, the layer's hand-over variables, and names read as shell
// commands. Every route by which start starts something is tried: process
// creation, the shell running a host program, and the opener.
#include "launch_support.h"

#include <algorithm>
#include <filesystem>

using namespace launch_support;

namespace {

const std::string probe_dir = std::filesystem::path(PROBE_BINARY).parent_path().string();

struct security_env {
    temp_dir dir;
    std::string marker = new_marker();
    std::string probe_out = dir / "probe.out";
    std::string opener_out = dir / "opener.out";
    std::string doc = dir.write("doc.txt", "text");

    options opts() const
    {
        options o;
        // The host's PATH finds the probe by its plain name; PATHEXT keeps the
        // executable search from finding it, so the shell's rule does.
        o.env["PATH"] = probe_dir + ":/usr/bin:/bin";
        o.env["PATHEXT"] = ".exe";
        o.env["MOSSOPENER"] = OPENER_BINARY;
        o.env["MOSSDEBUG"] = "+all";
        o.env["PROBE_OUT"] = probe_out;
        o.env["OPENER_OUT"] = opener_out;
        o.env[marker_name] = marker;
        o.cwd = dir.path();
        o.timeout_ms = 20000;
        return o;
    }
    record probe() const { return read_record(probe_out); }
    record opener() const { return read_record(opener_out); }
};

// Every way start starts a program on the layer (the probe); `opener` marks
// the route where the probe stands in for the opener.
struct route {
    const char *name;
    std::vector<std::string> args;
    bool opener = false;
};

std::vector<route> routes(const security_env &t)
{
    return {
        {"process, own console", {"/wait", probe_dos}},
        {"process, shared console", {"/b", "/wait", probe_dos}},
        {"process, /exec", {"/exec", probe_dos}},
        {"process, machine type", {"/machine", "amd64", "/b", "/wait", probe_dos}},
        {"shell, plain name on the host's PATH", {"/b", "/wait", "probe"}},
        {"shell, /unix", {"/wait", "/unix", PROBE_BINARY}},
        {"shell, opener", {"/wait", dos(t.doc)}, true},
        {"shell, URL to the opener", {"/b", "/wait", "https://example.org/"}, true},
    };
}

} // namespace

// The probe lists the descriptors it has. Start holds one more, inheritable
// (7); only /exec, which asks for inheritance, passes it on. Nothing the layer
// opens in start (the search, the job, the report pipe of process creation)
// ever reaches the child.
TEST(Security, NoDescriptorOfStartOrTheLayerReachesTheChild)
{
    security_env t;
    for (const route &r : routes(t)) {
#if !defined(__x86_64__)
        if (r.args[0] == std::string("/machine")) continue;
#endif
        SCOPED_TRACE(r.name);
        std::filesystem::remove(t.probe_out);
        background_options b;
        b.base = t.opts();
        if (r.opener) b.base.env["MOSSOPENER"] = PROBE_BINARY;
        b.extra_fd = 7;
        background start(with_start(r.args), b);
        ASSERT_EQ(start.wait(), 0) << start.out();
        record p = t.probe();
        ASSERT_TRUE(p.present);
        std::vector<std::string> expected = {"0", "1", "2"};
        if (r.args[0] == std::string("/exec")) expected.push_back("7");
        EXPECT_EQ(descriptors(p), expected);
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// A program on the layer never sees the hand-over variables, whichever route
// started it; nor does one that a program in between started: a host script,
// or start itself started by start.
TEST(Security, HandOverVariablesNeverReachAChildsEnvironment)
{
    security_env t;
    std::vector<route> all = routes(t);
    std::string script = t.dir.write("via-script", "#!/bin/sh\nexec \"" + std::string(PROBE_BINARY) + "\" \"$@\"\n",
                                     0755);
    all.push_back({"a host script in between", {"/b", "/wait", dos(script), "a b"}});
    all.push_back({"start started by start", {"/b", "/wait", dos(start_program()), "/wait", probe_dos, "x"}});
    all.push_back(
        {"start started by start, through the shell", {"/wait", "/unix", start_program(), "/b", "/wait", "probe"}});
    for (const route &r : all) {
#if !defined(__x86_64__)
        if (r.args[0] == std::string("/machine")) continue;
#endif
        SCOPED_TRACE(r.name);
        std::filesystem::remove(t.probe_out);
        options o = t.opts();
        if (r.opener) o.env["MOSSOPENER"] = PROBE_BINARY;
        result res = run(with_start(r.args), o);
        ASSERT_EQ(res.status, 0) << res.out;
        record p = t.probe();
        ASSERT_TRUE(p.present);
        // The layer's private variables all begin so: __MOSS_HANDOVER_CMDLINE,
        // __MOSS_HANDOVER_STARTUP and the like.
        for (const std::string &e : p.all("env")) EXPECT_NE(e.rfind("__MOSS_", 0), 0u) << e;
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// Only a program on the layer is given a hand-over: it alone reads and removes
// it. A plain host program (the recording opener, run here as a program) has
// none of the variables in its environment on any route by which start runs
// it, so its own children cannot see them either.
TEST(Security, APlainHostProgramGetsNoHandOver)
{
    security_env t;
    const std::string opener_dos = dos(OPENER_BINARY);
    std::string script = t.dir.write("via-script", "#!/bin/sh\nexec \"" + std::string(OPENER_BINARY) + "\" \"$@\"\n",
                                     0755);
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"process, shared console", {"/b", "/wait", opener_dos, "x", "y z"}},
        {"process, own console", {"/wait", opener_dos, "x", "y z"}},
        {"process, /exec", {"/exec", opener_dos, "x", "y z"}},
        {"shell, plain name on the host's PATH", {"/b", "/wait", "opener", "x", "y z"}},
        {"shell, /unix", {"/wait", "/unix", OPENER_BINARY, "x", "y z"}},
        // A script is no program on the layer, whatever its interpreter.
        {"a host script", {"/b", "/wait", dos(script), "x", "y z"}},
        {"start started by start", {"/b", "/wait", dos(start_program()), "/b", "/wait", opener_dos, "x", "y z"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(t.opener_out);
        result res = run(with_start(c.args), t.opts());
        ASSERT_EQ(res.status, 0) << res.out;
        record o = t.opener();
        ASSERT_TRUE(o.present);
        EXPECT_EQ(o.all("argv"), (std::vector<std::string>{OPENER_BINARY, "x", "y z"}));
        // The opener records every __MOSS_ variable it has.
        for (const std::string &e : o.all("env")) EXPECT_NE(e.rfind("__MOSS_", 0), 0u) << e;
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// Should a hand-over reach a program on the layer all the same (a host program
// in between that keeps its environment), it names another pid, or none, and
// the program ignores it: its command line comes from its own arguments, and
// the variables are gone from its environment.
TEST(Security, AHandOverForAnotherProcessIsIgnored)
{
    security_env t;
    auto units = [](const std::string &s) {
        std::string out;
        char b[8];
        for (unsigned char c : s) snprintf(b, sizeof b, "%04x", c), out += b;
        return out;
    };
    // The pid of the process in between (this one), another, none, and malformed ones.
    const std::optional<std::string> pids[] = {std::to_string(getpid()), "1", std::nullopt, "", "12x"};
    for (const auto &pid : pids) {
        SCOPED_TRACE(pid.value_or("(none)"));
        std::filesystem::remove(t.probe_out);
        options o = t.opts();
        o.env["__MOSS_HANDOVER_CMDLINE"] = units("\"C:\\forged\" not for you");
        o.env["__MOSS_HANDOVER_STARTUP"] = "1,3," + units("forged");
        o.env["__MOSS_HANDOVER_PID"] = pid;
        result res = run({PROBE_BINARY, "own", "a b"}, o);
        ASSERT_EQ(res.status, 0);
        record p = t.probe();
        ASSERT_TRUE(p.present);
        EXPECT_EQ(p.get("cmdline"), std::string(PROBE_BINARY) + " own \"a b\"");
        EXPECT_EQ(p.all("argv"), (std::vector<std::string>{PROBE_BINARY, "own", "a b"}));
        EXPECT_EQ(p.get("flags"), "0");
        EXPECT_FALSE(p.has("title"));
        for (const std::string &e : p.all("env")) EXPECT_NE(e.rfind("__MOSS_", 0), 0u) << e;
    }
}

// Names with shell metacharacters, as a document's name, a host path, a
// program's name, a URL and parameters: each is passed as the name it is,
// through argv, and no shell ever runs the command inside it.
TEST(Security, ShellMetacharactersAreNamesNotCommands)
{
    const std::string names[] = {"$(touch x)", "a;touch x;b",          "`touch x`",
                                 "a\ntouch x", "a|touch x&&touch x>x", "'$(touch x)'"};
    security_env t;
    options o = t.opts();
    o.env["MOSSDEBUG"] = std::nullopt;
    std::string sub = t.dir.mkdir("sub");
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string doc = t.dir.write("sub/" + name + ".doc", "");
        std::string prog = t.dir / ("sub/" + name + "-prog");
        std::filesystem::create_symlink(PROBE_BINARY, prog);
        std::string url = "https://example.org/" + name;

        const struct {
            std::vector<std::string> args;
            std::string opened; // what the opener must receive; empty: the probe runs
        } cases[] = {
            {{"/wait", dos(doc)}, doc},
            {{"/wait", "/d", sub, name + ".doc"}, doc},
            {{"/wait", "/unix", doc}, doc},
            {{"/wait", url}, url},
            {{"/b", "/wait", dos(prog), name, ";", "$(touch x)"}, ""},
            {{"/wait", "/unix", prog, name, "`touch x`"}, ""},
        };
        for (const auto &c : cases) {
            std::filesystem::remove(t.opener_out);
            std::filesystem::remove(t.probe_out);
            result r = run(with_start(c.args), o);
            ASSERT_EQ(r.status, 0) << c.args[1] << ": " << r.out;
            if (!c.opened.empty()) {
                EXPECT_EQ(t.opener().all("argv"), (std::vector<std::string>{OPENER_BINARY, c.opened})) << c.args[1];
            } else {
                std::vector<std::string> argv = t.probe().all("argv");
                ASSERT_GE(argv.size(), 1u);
                EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
                          std::vector<std::string>(c.args.begin() + 3, c.args.end()));
            }
        }
    }
    // The places a shell would have run in: the opener's and the probe's
    // directories, and start's own.
    for (auto &e : std::filesystem::recursive_directory_iterator(t.dir.path()))
        EXPECT_NE(e.path().filename(), "x") << e.path();
    EXPECT_TRUE(nothing_left(t.marker));
}
