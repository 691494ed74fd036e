// SPDX-License-Identifier: MIT
// Names that lead back to their file: a target's directory with a semicolon,
// host names that Win32 names cannot spell (trailing dots and blanks, a
// backslash, a double quote), ".." after a link, and the folder of a
// top-level entry. Beside each file that should be used lies the one a
// wrong name would lead to.
#include "launch_support.h"

#include <filesystem>

using namespace launch_support;

namespace {

namespace fs = std::filesystem;

struct names_env : launch_env {
    std::string opener_out = dir / "opener.out";

    options with_opener() const
    {
        options o = opts();
        o.env["MOSSOPENER"] = OPENER_BINARY;
        o.env["OPENER_OUT"] = opener_out;
        return o;
    }
    // A program on the layer at `rel` (the probe, by a link of that name).
    std::string program(const std::string &rel) const
    {
        fs::create_directories(fs::path(dir / rel).parent_path());
        fs::create_symlink(PROBE_BINARY, dir / rel);
        return dir / rel;
    }
    record opener() const { return read_record(opener_out); }
};

} // namespace

// The directory of a program target is searched as the one directory it is:
// a semicolon in it is part of its name.
TEST(Names, ASemicolonInATargetsDirectoryIsPartOfItsName)
{
    names_env t;
    const std::string wanted = t.program("a;b/tool.exe");
    t.program("a/tool.exe");
    t.program("b/tool.exe");
    for (const std::string &target : {dos(wanted), std::string("a;b\\tool.exe")}) {
        fs::remove(t.out);
        result r = t.start({"/b", "/wait", target, "one"});
        EXPECT_EQ(r.status, 0) << target << r.out;
        EXPECT_EQ(t.probe().all("hostargv"), (std::vector<std::string>{wanted, "one"})) << target;
    }
    EXPECT_TRUE(nothing_left(t.marker));
}

// /unix hands the opener (or runs) the very file it was given, also when the
// name ends in a dot or a blank, or holds a directory that does, where the
// Win32 full-path rules would strip them.
TEST(Names, UnixTargetsWithTrailingDotsAndBlanksAreTheFilesGiven)
{
    names_env t;
    for (const char *n : {"doc", "doc.", "sp", "sp ", "d/f", "d./f"}) t.dir.write(n, "x");
    t.dir.mkdir("...");
    const struct {
        std::string target, opened;
    } cases[] = {
        {"./doc.", t.dir / "doc."},
        {"./sp ", t.dir / "sp "},
        {"./d./f", t.dir / "d./f"},
        {"./...", t.dir / "..."},
    };
    for (const auto &c : cases) {
        fs::remove(t.opener_out);
        result r = run(with_start({"/wait", "/unix", c.target}), t.with_opener());
        EXPECT_EQ(r.status, 0) << c.target << r.out;
        record o = t.opener();
        EXPECT_EQ(o.all("argv"), (std::vector<std::string>{OPENER_BINARY, c.opened})) << c.target;
        EXPECT_EQ(o.get("cwd"), fs::path(c.opened).parent_path().string()) << c.target;
    }

    const std::string tool = t.program("tool.");
    t.program("tool");
    result r = t.start({"/wait", "/unix", "./tool.", "arg"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(t.probe().all("hostargv"), (std::vector<std::string>{tool, "arg"}));
    EXPECT_TRUE(nothing_left(t.marker));
}

// A current directory whose name Win32 would split or strip (one host name
// with a backslash, a directory ending in a dot) is searched as itself, and
// the child runs in it.
TEST(Names, ACurrentDirectoryWithABackslashOrATrailingDotIsItself)
{
    names_env t;
    for (const char *where : {"x\\y", "d./sub"}) {
        SCOPED_TRACE(where);
        const std::string here = t.dir / where;
        const std::string tool = t.program(std::string(where) + "/tool.exe");
        // Where the name would lead if the backslash split it or the dot went.
        t.program(std::string(where[0] == 'x' ? "x/y" : "d/sub") + "/tool.exe");
        options o = t.opts();
        o.cwd = here;
        for (const std::vector<std::string> &args : {std::vector<std::string>{"/b", "/wait", "tool.exe"},
                                                     std::vector<std::string>{"/wait", "/unix", "tool.exe"}}) {
            fs::remove(t.out);
            result r = run(with_start(args), o);
            EXPECT_EQ(r.status, 0) << args[1] << r.out;
            record p = t.probe();
            EXPECT_EQ(p.all("hostargv"), (std::vector<std::string>{tool})) << args[1];
            EXPECT_EQ(p.get("cwd"), here) << args[1];
        }
    }
    EXPECT_TRUE(nothing_left(t.marker));
}

// A host name with a double quote is reachable through its DOS name, whose
// quote is no quote: the program runs with its arguments as given, nothing
// split by it, by /unix and from a current directory of that name.
TEST(Names, AQuoteInAHostNameSplitsNothing)
{
    names_env t;
    const std::string quoted = t.dir / "a\"b";
    const std::string probe = t.program("a\"b/probe.exe");
    t.program("a/probe.exe");
    // The DOS name carries the quote as U+F022.
    const std::string dos_probe = dos(t.dir.path()) +
                                  "\\a\xef\x80\xa2"
                                  "b\\probe.exe";
    const std::vector<std::string> args = {"one two", "\"three\""};
    const struct {
        std::vector<std::string> start_args;
        std::string cwd;
    } cases[] = {
        {{"/wait", "/unix", probe, args[0], args[1]}, t.dir.path()},
        {{"/b", "/wait", "probe.exe", args[0], args[1]}, quoted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start_args[1]);
        fs::remove(t.out);
        options o = t.opts();
        o.cwd = c.cwd;
        result r = run(with_start(c.start_args), o);
        EXPECT_EQ(r.status, 0) << r.out;
        record p = t.probe();
        EXPECT_EQ(p.all("hostargv"), (std::vector<std::string>{probe, args[0], args[1]}));
        EXPECT_EQ(p.all("argv"), (std::vector<std::string>{dos_probe, args[0], args[1]}));
        EXPECT_EQ(p.get("cwd"), quoted);
    }
    EXPECT_TRUE(nothing_left(t.marker));
}

// After a link, ".." is the parent of the link's target, as the host takes it.
TEST(Names, DotDotAfterALinkIsTheTargetsParent)
{
    names_env t;
    t.dir.mkdir("real/inner");
    const std::string doc = t.dir.write("real/doc", "x");
    t.dir.write("doc", "decoy");
    fs::create_directory_symlink(t.dir / "real/inner", t.dir / "link");
    result r = run(with_start({"/wait", "/unix", "link/../doc"}), t.with_opener());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(t.opener().all("argv"), (std::vector<std::string>{OPENER_BINARY, doc}));
}

// A target opened in its own folder: the folder of a top-level entry is the
// root, not the current directory of drive C (start's own).
TEST(Names, TheFolderOfATopLevelEntryIsTheRoot)
{
    names_env t;
    result r = run(with_start({"/wait", "/unix", "/tmp"}), t.with_opener());
    EXPECT_EQ(r.status, 0) << r.out;
    record o = t.opener();
    EXPECT_EQ(o.all("argv"), (std::vector<std::string>{OPENER_BINARY, "/tmp"}));
    EXPECT_EQ(o.get("cwd"), "/");
}
