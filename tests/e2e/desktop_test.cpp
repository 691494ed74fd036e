// SPDX-License-Identifier: MIT
// start on a Linux desktop: error texts that name the real cause, the
// desktop's own opener (xdg-open) in a desktop of the test's own, classes that
// name installed desktop entries, and an opener named relative to the caller.
#include "launch_support.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

using namespace launch_support;

namespace {

const std::string no_association = "No application is associated with the specified file for this operation.";
const std::string file_not_found = "The system cannot find the file specified.";

// A host tool along this process's PATH (argv only: the runner takes no names).
std::string host_tool(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path && *path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "/usr/bin/" + name;
}

// A desktop of the test's own: home, configuration, data and runtime folders,
// and no desktop named, so xdg-open takes its generic way through the MIME
// database and mimeapps.list. That way is taken only while DISPLAY is set (it
// is only looked at, so no X server is needed). The session bus cannot be
// reached, so xdg-open's probe for a desktop's session manager finds none.
// Nothing of the caller's own desktop comes in (XDG_CURRENT_DESKTOP and the
// like): the environment is made from nothing. The default application for
// text/plain, inode/directory and https records how it was started: the
// opener fixture, under a name of its own.
struct desktop {
    temp_dir dir;
    std::string marker = new_marker();
    std::string cwd = dir.mkdir("cwd");
    std::string home = dir.mkdir("home");
    std::string config = dir.mkdir("config");
    std::string config_dirs = dir.mkdir("config-dirs");
    std::string data = dir.mkdir("data");
    std::string data_dirs = dir.mkdir("data-dirs");
    std::string runtime = dir.mkdir("runtime");
    std::string out = dir / "app.out";
    std::string default_app = app("default-app");

    desktop()
    {
        chmod(runtime.c_str(), 0700);
        // The system's MIME database, without the system's applications.
        if (exists("/usr/share/mime"))
            std::filesystem::create_directory_symlink("/usr/share/mime", data_dirs + "/mime");
        entry(data, "recorder", default_app + " %u", "MimeType=text/plain;inode/directory;x-scheme-handler/https;\n");
        result r = run({host_tool("xdg-mime"), "default", "recorder.desktop", "text/plain", "inode/directory",
                        "x-scheme-handler/https"},
                       opts());
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // A recording application: the opener fixture under `name`, so that its
    // record's argv[0] tells which application ran.
    std::string app(const std::string &name) const
    {
        std::string p = dir.mkdir("bin") + "/" + name;
        std::filesystem::create_symlink(OPENER_BINARY, p);
        return p;
    }
    // An application's desktop entry `id`.desktop in `folder`/applications.
    void entry(const std::string &folder, const std::string &id, const std::string &exec,
               const std::string &more = "") const
    {
        std::filesystem::create_directories(folder + "/applications");
        std::ofstream(folder + "/applications/" + id + ".desktop")
            << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec << "\n"
            << more;
    }

    options opts() const
    {
        options o;
        o.clear_env = true;
        o.env["PATH"] = "/usr/bin:/bin";
        o.env["HOME"] = home;
        o.env["XDG_CONFIG_HOME"] = config;
        o.env["XDG_CONFIG_DIRS"] = config_dirs;
        o.env["XDG_DATA_HOME"] = data;
        o.env["XDG_DATA_DIRS"] = data_dirs;
        o.env["XDG_RUNTIME_DIR"] = runtime;
        o.env["DISPLAY"] = ":4711";
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir / "no-bus";
        o.env["OPENER_OUT"] = out;
        o.env[marker_name] = marker;
        o.cwd = cwd;
        o.timeout_ms = 20000;
        return o;
    }
    result start(const std::vector<std::string> &args, const options &o) const { return run(with_start(args), o); }
    result start(const std::vector<std::string> &args) const { return start(args, opts()); }

    // The record of the application that was started, once it is written.
    record opened() const
    {
        eventually([&] { return exists(out); });
        return read_record(out);
    }
    void forget() const { std::filesystem::remove(out); }
};

} // namespace

// A mistyped name, and a document with no opener, are reported as what they
// are: not the variable that the host never sets, and not a candidate of the
// retry that does not exist. A candidate that exists but fails still names
// its own error.
TEST(Desktop, ShellFailuresNameTheRealCause)
{
    temp_dir dir;
    std::string where = dir.mkdir("where");
    dir.write("notes.txt", "text");
    std::string pe(0x100, '\0');
    pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = 0x80;
    pe.replace(0x80, 6, std::string("PE\0\0\x64\x86", 6));
    dir.write("where/app.exe", pe);
    dir.write("where/memo.txt", "text");
    dir.write("where/memo.txt.exe", pe);
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> pathext;
        std::string text;
    } cases[] = {
        {{"notes.txt"}, std::nullopt, no_association},
        {{"notes.txt"}, ".a;.b", no_association},
        {{"nosuchprog"}, std::nullopt, file_not_found},
        {{"nosuchprog"}, "", file_not_found},
        {{"nosuchprog"}, ";", file_not_found},
        {{"/d", dos(where), "app"}, ".a;.exe", "app is not a valid Win32 application."},
        {{"/d", dos(where), "memo.txt"}, ".a;.exe", "memo.txt is not a valid Win32 application."},
    };
    for (const auto &c : cases) {
        options o;
        o.env["PATH"] = "/nonexistent"; // no xdg-open, nothing found along it
        o.env["PATHEXT"] = c.pathext;
        o.env["MOSSOPENER"] = std::nullopt;
        o.env["MOSSDEBUG"] = std::nullopt;
        o.cwd = dir.path();
        o.timeout_ms = 20000;
        result r = run(with_start(c.args), o);
        EXPECT_EQ(r.status, 1) << c.args.back() << " with " << c.pathext.value_or("no PATHEXT");
        EXPECT_EQ(r.out, failure(c.text)) << c.args.back() << " with " << c.pathext.value_or("no PATHEXT");
    }
}

// The PATH and PATHEXT that Win32 callers see are views: a host child gets the
// environment as the host has it.
TEST(Desktop, AHostChildGetsTheHostsPathAndNoPathextFromTheViews)
{
    temp_dir dir;
    std::string env_out = dir / "env.out";
    std::string script = dir.write("env.sh", "#!/bin/sh\nexec /usr/bin/env >\"$ENV_OUT\"\n", 0755);
    options o;
    o.env["PATH"] = "/usr/bin::/bin";
    o.env["PATHEXT"] = std::nullopt;
    o.env["MOSSDEBUG"] = std::nullopt;
    o.env["ENV_OUT"] = env_out;
    o.cwd = dir.path();
    o.timeout_ms = 20000;
    result r = run(with_start({"/b", "/wait", dos(script)}), o);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string env = "\n" + read_file(env_out);
    EXPECT_NE(env.find("\nENV_OUT="), std::string::npos);
    EXPECT_EQ(env.find("\nPATHEXT="), std::string::npos);
    EXPECT_NE(env.find("\nPATH=/usr/bin::/bin\n"), std::string::npos) << env;
}

// Documents, folders and URLs reach the desktop's real opener, and through it
// the default application, as the exact host path or URL in one argument.
TEST(Desktop, TheDesktopsOpenerPassesTheExactTargetToTheDefaultApplication)
{
    desktop d;
    std::string docs = d.dir.mkdir("docs");
    std::string odd = d.dir.write("docs/it's a `doc` $(touch x) & ; | <a> * ? [b] ~ #%20.txt", "text\n");
    std::string folder = d.dir.mkdir("a folder");
    std::string in_home = d.dir.write("home/x.txt", "text\n");
    const std::string url = "https://example.org/search?q=a b&lang=en&x=$(id)#top";
    const struct {
        std::vector<std::string> args;
        std::string target, cwd;
    } cases[] = {
        {{"/unix", odd}, odd, docs},
        {{dos(folder)}, folder, d.cwd},
        {{url}, url, d.cwd},
        // `start /unix ~/x.txt`, as the user's shell expands it.
        {{"/unix", d.home + "/x.txt"}, in_home, d.home},
    };
    for (const auto &c : cases) {
        d.forget();
        result r = d.start(c.args);
        EXPECT_EQ(r.status, 0) << c.target << ": " << r.out;
        record o = d.opened();
        ASSERT_TRUE(o.present) << c.target;
        EXPECT_EQ(o.all("argv"), (std::vector<std::string>{d.default_app, c.target}));
        EXPECT_EQ(o.get("cwd"), c.cwd) << c.target;
    }
    EXPECT_FALSE(exists(d.cwd + "/x") || exists(docs + "/x"));
    EXPECT_TRUE(nothing_left(d.marker));
}

// The call waits for the desktop's opener and takes its verdict: xdg-open
// ends with 0 once the application has opened the target, 2 for a file that
// does not exist and 4 when the application failed; gio, for a class, fails
// when the entry's program cannot be started. With /wait or without, a
// failure is start's own, after the opener's messages.
TEST(Desktop, TheDesktopsOpenerGivesTheVerdict)
{
    desktop d;
    std::string doc = d.dir.write("docs/notes.txt", "text\n");
    d.entry(d.data, "broken", d.dir / "no-such-program" + " %f");
    options failing = d.opts();
    failing.env["OPENER_EXIT"] = "3";
    const struct {
        std::vector<std::string> args;
        options o;
        std::optional<std::string> text; // none: success
        bool opened;
    } cases[] = {
        {{"/unix", doc}, d.opts(), std::nullopt, true},
        {{"file://" + d.dir / "docs/missing.txt"}, d.opts(), file_not_found, false},
        {{"/unix", doc}, failing, no_association, true},
        {{"/progIDOpen", "broken", doc}, d.opts(), no_association, false},
    };
    for (const auto &c : cases)
        for (bool wait : {false, true}) {
            const std::string label = c.args.back() + (wait ? " /wait" : "");
            d.forget();
            std::vector<std::string> args = c.args;
            if (wait) args.insert(args.begin(), "/wait");
            result r = d.start(args, c.o);
            EXPECT_EQ(r.status, c.text ? 1 : 0) << label << ": " << r.out << r.err;
            EXPECT_EQ(r.out, c.text ? failure(*c.text) : "") << label;
            // xdg-open waits for the application, so its record is complete.
            record o = read_record(d.out);
            EXPECT_EQ(o.present, c.opened) << label;
            if (c.opened) {
                EXPECT_EQ(o.all("argv"), (std::vector<std::string>{d.default_app, doc})) << label;
            }
        }
    EXPECT_TRUE(nothing_left(d.marker));
}

// With no desktop at all, xdg-open finds no way to open anything: start
// reports that, after every message of xdg-open's, and never success.
TEST(Desktop, WithNoDesktopNothingOpensAndStartSaysSoLast)
{
    desktop d;
    for (const char *browser : {"www-browser", "links2", "elinks", "links", "lynx", "w3m"})
        for (const char *dir : {"/usr/bin/", "/bin/"})
            if (access((std::string(dir) + browser).c_str(), X_OK) == 0)
                GTEST_SKIP() << "the host has a browser for the terminal: " << dir << browser;
    std::string doc = d.dir.write("cwd/README.md", "text\n");
    const struct {
        std::vector<std::string> args;
        std::string target; // as xdg-open is given it
    } cases[] = {
        {{"https://example.org"}, "https://example.org"},
        {{"README.md"}, doc},
        {{"/unix", "./README.md"}, doc},
    };
    for (const auto &c : cases) {
        const std::string both = d.dir / "output";
        int fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        options o = d.opts();
        o.env["DISPLAY"] = std::nullopt;
        o.stdout_fd = o.stderr_fd = fd;
        result r = d.start(c.args, o);
        close(fd);
        const std::string out = read_file(both);
        EXPECT_EQ(r.status, 1) << c.target << ": " << out;
        const size_t said = out.find("no method available for opening '" + c.target + "'");
        EXPECT_NE(said, std::string::npos) << out;
        // start's message is the last thing written, once.
        const std::string last = failure(no_association);
        ASSERT_GE(out.size(), last.size()) << out;
        EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
        EXPECT_EQ(out.find(exec_fail), out.size() - last.size()) << out;
    }
    EXPECT_FALSE(exists(d.out));
    EXPECT_TRUE(nothing_left(d.marker));
}

// /progIDOpen with the ID of an installed desktop entry opens with that
// application, which is not the default for the document's type; a class
// that names no entry, or a host without gio, goes to the opener with the
// class, and MOSSOPENER still comes first.
TEST(Desktop, AClassThatNamesADesktopEntryOpensWithThatApplication)
{
    desktop d;
    std::string doc = d.dir.write("docs/notes.txt", "text\n");
    std::string class_app = d.app("class-app"), listed_app = d.app("listed-app"), home_app = d.app("home-app");
    d.entry(d.data, "classapp", class_app + " %f");
    std::string second = d.dir.mkdir("data-dirs-2");
    d.entry(second, "listedapp", listed_app + " %f");
    // A relative data directory is not valid, and is passed over.
    d.entry(d.cwd + "/relative/dir", "listedapp", class_app + " %f");
    d.entry(d.home + "/.local/share", "homeapp", home_app + " %f");
    // A host whose only program is an xdg-open: the recording opener.
    std::string no_gio = d.dir.mkdir("no-gio");
    std::filesystem::create_symlink(OPENER_BINARY, no_gio + "/xdg-open");

    options two_dirs = d.opts();
    two_dirs.env["XDG_DATA_DIRS"] = "relative/dir:" + d.data_dirs + ":" + second;
    options default_home = d.opts();
    default_home.env["XDG_DATA_HOME"] = std::nullopt;
    options named = d.opts();
    named.env["MOSSOPENER"] = OPENER_BINARY;
    options without_gio = d.opts();
    without_gio.env["PATH"] = no_gio;
    const struct {
        std::string cls;
        options o;
        std::string app;
    } cases[] = {
        {"classapp", d.opts(), class_app},
        {"classapp.desktop", d.opts(), class_app},
        {"listedapp", two_dirs, listed_app},
        {"homeapp", default_home, home_app},
        // Not in XDG_DATA_HOME, which replaces ~/.local/share.
        {"homeapp", d.opts(), d.default_app},
        {"txtfile", d.opts(), d.default_app},
        {"../data/applications/classapp", d.opts(), d.default_app},
        {"classapp", named, OPENER_BINARY},
        {"classapp", without_gio, no_gio + "/xdg-open"},
    };
    for (const auto &c : cases) {
        d.forget();
        result r = d.start({"/progIDOpen", c.cls, doc}, c.o);
        EXPECT_EQ(r.status, 0) << c.cls << ": " << r.out << r.err;
        record o = d.opened();
        ASSERT_TRUE(o.present) << c.cls << " for " << c.app;
        EXPECT_EQ(o.all("argv"), (std::vector<std::string>{c.app, doc})) << c.cls;
        EXPECT_EQ(o.env("MOSSOPENER_CLASS"), c.cls) << c.cls;
    }
    EXPECT_TRUE(nothing_left(d.marker));
}

// A MOSSOPENER relative to the caller's directory names the program there,
// never one beside the document, where the opener starts.
TEST(Desktop, ARelativeOpenerIsTakenFromTheCallersDirectory)
{
    temp_dir dir;
    std::string cwd = dir.mkdir("cwd");
    std::string tools = dir.mkdir("cwd/tools");
    std::filesystem::create_symlink(OPENER_BINARY, tools + "/open");
    std::string doc = dir.write("cwd/docs/readme.txt", "text");
    std::string planted = dir.write("cwd/docs/tools/open", "#!/bin/sh\n: >\"$0.ran\"\n", 0755);
    std::string out = dir / "opener.out";
    const std::vector<std::string> cases[] = {
        {"/wait", "/unix", doc},
        {"/wait", "/d", "docs", "readme.txt"},
    };
    for (const auto &args : cases) {
        std::filesystem::remove(out);
        options o;
        o.env["MOSSOPENER"] = "tools/open";
        o.env["MOSSDEBUG"] = std::nullopt;
        o.env["OPENER_OUT"] = out;
        o.env["OPENER_EXIT"] = std::nullopt;
        o.cwd = cwd;
        o.timeout_ms = 20000;
        result r = run(with_start(args), o);
        EXPECT_EQ(r.status, 0) << args[1] << ": " << r.out;
        EXPECT_FALSE(exists(planted + ".ran")) << args[1];
        EXPECT_EQ(read_record(out).all("argv"), (std::vector<std::string>{tools + "/open", doc})) << args[1];
    }
}
