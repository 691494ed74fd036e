// SPDX-License-Identifier: MIT
// The shell route: documents and URLs go to the opener with what the shell was
// asked, host programs found along the host's PATH run directly, and the
// PATHEXT retry.
#include "launch_support.h"

#include <fcntl.h>
#include <filesystem>
#include <future>

using namespace launch_support;

namespace {

struct shell_env {
    temp_dir dir;
    std::string marker = new_marker();
    std::string out = dir / "opener.out";
    std::string probe_out = dir / "probe.out";
    std::string cwd = dir.mkdir("cwd"); // start's own directory, empty

    options opts() const
    {
        options o;
        o.env["PATH"] = "/usr/bin:/bin";
        o.env["PATHEXT"] = ".exe";
        o.env["MOSSOPENER"] = OPENER_BINARY;
        o.env["MOSSDEBUG"] = std::nullopt;
        o.env["OPENER_OUT"] = out;
        o.env["OPENER_EXIT"] = std::nullopt;
        // What an earlier request left in start's own environment: the opener
        // must see only what this request says (none of these, unless asked).
        o.env["MOSSOPENER_CLASS"] = "stale-class";
        o.env["MOSSOPENER_PARAMETERS"] = "stale parameters";
        o.env["PROBE_OUT"] = probe_out;
        o.env[marker_name] = marker;
        o.cwd = cwd;
        o.timeout_ms = 20000;
        return o;
    }
    result start(const std::vector<std::string> &args, const options &o) const { return run(with_start(args), o); }
    result start(const std::vector<std::string> &args) const { return start(args, opts()); }
    record opener() const { return read_record(out); }
};

} // namespace

TEST(Shell, DocumentsAndUrlsGoToTheOpenerWithWhatTheShellWasAsked)
{
    shell_env t;
    std::string doc = t.dir.write("doc.txt", "text");
    std::string plain = t.dir.write("no-exec.sh", "#!/bin/sh\n", 0644);
    std::string folder = t.dir.mkdir("folder");
    std::string sub = t.dir.mkdir("sub dir");
    const struct {
        std::vector<std::string> args;
        std::string target, cwd, show, mask;
        std::optional<std::string> params, cls;
        std::string session_leader = "1";
        int status = 0;
    } cases[] = {
        {{dos(doc)}, doc, t.cwd, "1", "0x500", std::nullopt, std::nullopt},
        {{"/min", "/d", dos(sub), dos(doc), "p1", "p 2"}, doc, sub, "2", "0x500", "p1 \"p 2\"", std::nullopt},
        {{"/max", "/wait", dos(doc)}, doc, t.cwd, "3", "0x540", std::nullopt, std::nullopt},
        // /exec keeps the opener in start's session, and waits for it.
        {{"/exec", dos(doc)}, doc, t.cwd, "1", "0x8440", std::nullopt, std::nullopt, "0"},
        {{"https://example.org/a?b=c d"},
         "https://example.org/a?b=c d",
         t.cwd,
         "1",
         "0x500",
         std::nullopt,
         std::nullopt},
        {{"mailto:someone@example.org"}, "mailto:someone@example.org", t.cwd, "1", "0x500", std::nullopt, std::nullopt},
        {{dos(folder)}, folder, t.cwd, "1", "0x500", std::nullopt, std::nullopt},
        {{dos(plain)}, plain, t.cwd, "1", "0x500", std::nullopt, std::nullopt},
        {{"/progIDOpen", "txtfile", doc, "x"}, doc, t.dir.path(), "1", "0x101", "x", "txtfile"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(t.out);
        result r = t.start(c.args);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.out;
        record o = t.opener();
        ASSERT_TRUE(o.present) << c.target;
        EXPECT_EQ(o.all("argv"), (std::vector<std::string>{OPENER_BINARY, c.target}));
        EXPECT_EQ(o.get("cwd"), c.cwd) << c.target;
        EXPECT_EQ(o.get("session_leader"), c.session_leader) << c.target;
        EXPECT_EQ(o.env("MOSSOPENER_SHOW"), c.show) << c.target;
        EXPECT_EQ(o.env("MOSSOPENER_MASK"), c.mask) << c.target;
        EXPECT_EQ(o.env("MOSSOPENER_PARAMETERS"), c.params) << c.target;
        EXPECT_EQ(o.env("MOSSOPENER_CLASS"), c.cls) << c.target;
        // Nothing of the layer's own hand-over reaches the opener.
        for (const std::string &e : o.all("env")) EXPECT_EQ(e.rfind("__MOSS_", 0), std::string::npos) << e;
    }
}

// The call waits for the opener's verdict: one that ends at once with a
// non-zero status makes it fail with its mapped error, after the opener's own
// messages; one that ends with 0 is a success, and /wait ends with its code.
TEST(Shell, AnOpenerThatEndsAtOnceGivesTheVerdictAfterItsOwnMessages)
{
    shell_env t;
    std::string doc = t.dir.write("doc.txt", "text");
    const std::string said = "opener: cannot open it";
    const struct {
        std::string target, exit;
        std::optional<std::string> text; // none: success
    } cases[] = {
        {dos(doc), "0", std::nullopt},
        {dos(doc), "1", "The parameter is incorrect."},
        {dos(doc), "2", "The system cannot find the file specified."},
        {dos(doc), "5", "Access is denied."},
        {dos(doc), "4", "No application is associated with the specified file for this operation."},
        {dos(doc), "term", "No application is associated with the specified file for this operation."},
        {"https://example.org", "3", "No application is associated with the specified file for this operation."},
    };
    for (const auto &c : cases)
        for (bool wait : {false, true}) {
            const std::string label = c.target + " exit " + c.exit + (wait ? " /wait" : "");
            std::filesystem::remove(t.out);
            // The opener's stderr and start's messages in one stream, in order.
            const std::string both = t.dir / "output";
            int fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            options o = t.opts();
            o.env["PATHEXT"] = ";"; // no retry with an extension
            o.env["OPENER_EXIT"] = c.exit;
            o.env["OPENER_SAY"] = said;
            o.stdout_fd = o.stderr_fd = fd;
            std::vector<std::string> args = {c.target};
            if (wait) args.insert(args.begin(), "/wait");
            result r = t.start(args, o);
            close(fd);
            EXPECT_EQ(r.status, c.text ? 1 : 0) << label;
            EXPECT_EQ(read_file(both), said + "\n" + (c.text ? failure(*c.text) : "")) << label;
            EXPECT_TRUE(t.opener().present) << label;
        }
    EXPECT_TRUE(nothing_left(t.marker));
}

// An opener still running after two seconds has handed the target on (a
// browser in the terminal, say): the call succeeds, and with /wait the
// process waited for is that opener, whatever it ends with. Both runs share
// the opener's two seconds.
TEST(Shell, AnOpenerThatStaysHasHandedTheTargetOn)
{
    shell_env t;
    std::string doc = t.dir.write("doc.txt", "text");
    auto start_staying = [&](const std::vector<std::string> &args, const std::string &out) {
        options o = t.opts();
        o.env["OPENER_OUT"] = out;
        o.env["OPENER_EXIT"] = "4";
        o.env["OPENER_STAY_MS"] = "2500";
        return t.start(args, o);
    };
    const std::string out_waited = t.dir / "waited.out", out_left = t.dir / "left.out";
    std::future<result> waited = std::async(std::launch::async, start_staying,
                                            std::vector<std::string>{"/wait", dos(doc)}, out_waited);
    result left = start_staying({dos(doc)}, out_left);
    EXPECT_EQ(left.status, 0) << left.out;
    EXPECT_EQ(waited.get().status, 4);
    EXPECT_TRUE(read_record(out_waited).present);
    EXPECT_TRUE(read_record(out_left).present);
    EXPECT_TRUE(nothing_left(t.marker));
}

// A plain name that the launcher's search does not find, but the host's PATH
// does, runs directly: arguments from the parameter string, the command line
// a Win32 creator gives, and a wait for it.
TEST(Shell, AProgramOnTheHostPathRunsDirectly)
{
    shell_env t;
    std::string bin = t.dir.mkdir("bin");
    std::filesystem::create_symlink(PROBE_BINARY, bin + "/probetool");
    options o = t.opts();
    o.env["PATH"] = t.dir.path() + "/nothing-here:" + bin;
    result r = t.start({"/min", "/wait", "probetool", "a", "b c", "--exit", "3"}, o);
    EXPECT_EQ(r.status, 3) << r.out;
    record p = read_record(t.probe_out);
    ASSERT_TRUE(p.present);
    EXPECT_EQ(p.get("cmdline"), "\"" + dos(bin + "/probetool") + "\" a \"b c\" --exit 3");
    EXPECT_EQ(p.all("argv"), (std::vector<std::string>{dos(bin + "/probetool"), "a", "b c", "--exit", "3"}));
    EXPECT_EQ(p.get("flags"), "1");
    EXPECT_EQ(p.get("show"), "2");
    EXPECT_EQ(p.get("session_leader"), "1");
    EXPECT_EQ(p.get("cwd"), t.cwd);
    EXPECT_FALSE(t.opener().present);
}

// When the shell cannot open the target, each PATHEXT entry is appended in
// turn, as it stands, skipping empty ones; the first that opens ends the retry.
TEST(Shell, PathextRetryGoesInOrderAndAppendsEntriesUnchanged)
{
    const struct {
        std::string pathext, target;
        std::vector<std::string> files;
        std::string opened;
    } cases[] = {
        {".COM;.EXE;.BAT", "doc", {"doc.EXE", "doc.BAT"}, "doc.EXE"},
        {".BAT;.EXE", "doc", {"doc.EXE", "doc.BAT"}, "doc.BAT"},
        {";;.EXE;", "doc", {"doc.EXE"}, "doc.EXE"},
        {".COM", "a.txt", {"a.txt.COM", "a.COM"}, "a.txt.COM"},
        {"COM;.x", "doc", {"docCOM", "doc.COM"}, "docCOM"},
    };
    for (const auto &c : cases) {
        shell_env t;
        // The files are only in /d's directory, where the launcher's own
        // search does not look but the shell does.
        std::string where = t.dir.mkdir("files");
        for (const std::string &f : c.files) t.dir.write("files/" + f, "x");
        options o = t.opts();
        o.env["PATHEXT"] = c.pathext;
        result r = t.start({"/d", dos(where), c.target}, o);
        EXPECT_EQ(r.status, 0) << c.pathext << ": " << r.out;
        EXPECT_EQ(t.opener().all("argv"), (std::vector<std::string>{OPENER_BINARY, where + "/" + c.opened}))
            << c.pathext;
    }
}

TEST(Shell, FailuresPrintTheMessageAndEndWithOne)
{
    shell_env t;
    std::string doc = t.dir.write("doc.txt", "text");
    std::string folder = t.dir.mkdir("folder");
    std::string plain = t.dir.write("no-exec", "#!/bin/sh\n", 0644);
    const std::string no_association = "No application is associated with the specified file for this operation.";
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string text;
    } cases[] = {
        // No opener at all: no MOSSOPENER and no xdg-open on the PATH. A PATHEXT
        // of no entry leaves the shell's own error.
        {{dos(doc)}, {{"MOSSOPENER", std::nullopt}, {"PATH", "/nonexistent"}, {"PATHEXT", ";"}}, no_association},
        {{dos(folder)}, {{"MOSSOPENER", std::nullopt}, {"PATH", "/nonexistent"}, {"PATHEXT", ";"}}, no_association},
        {{dos(plain)}, {{"MOSSOPENER", std::nullopt}, {"PATH", "/nonexistent"}, {"PATHEXT", ";"}}, no_association},
        {{dos(doc)},
         {{"MOSSOPENER", t.dir / "no-such-opener"}, {"PATHEXT", ";"}},
         "The system cannot find the file specified."},
        // After the candidates, the error of the last one tried.
        {{dos(t.dir / "missing")}, {{"PATHEXT", ".a;.b"}}, "The system cannot find the file specified."},
        // PATHEXT unset: the host's default list is tried, and the missing
        // target is what is reported.
        {{dos(t.dir / "missing")}, {{"PATHEXT", std::nullopt}}, "The system cannot find the file specified."},
        {{"/d", dos(t.dir / "no-dir"), dos(doc)}, {{"PATHEXT", ";"}}, "The directory name is invalid."},
    };
    for (const auto &c : cases) {
        options o = t.opts();
        for (auto &[k, v] : c.env) o.env[k] = v;
        result r = t.start(c.args, o);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.out, failure(c.text));
        EXPECT_FALSE(t.opener().present);
    }
    EXPECT_TRUE(nothing_left(t.marker));
}
