// SPDX-License-Identifier: MIT
// The install: cmake --install puts the program, the runner of Windows images,
// the manual page, the shell's completion and the documents where a Linux
// command's go, also under DESTDIR, and what is installed works from there;
// cpack makes a Debian package of the same install.
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

using namespace testing_support;

namespace {

// The regular files under `root`, as paths relative to it.
std::set<std::string> files_under(const std::string &root)
{
    std::set<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

result install(const std::string &build_dir, const std::string &prefix, const std::string &destdir = "")
{
    options o;
    o.timeout_ms = 120000;
    o.env["DESTDIR"] = destdir.empty() ? std::nullopt : std::optional<std::string>(destdir);
    return run({CMAKE_PROGRAM, "--install", build_dir, "--prefix", prefix}, o);
}

// What the host build installs, relative to the prefix.
std::set<std::string> host_install_files()
{
    const std::string name = START_PROGRAM_NAME;
    return {"bin/run-pe",
            "bin/moss-console",
            "bin/" + name,
            "share/man/man1/" + name + ".1",
            "share/bash-completion/completions/" + name,
            "share/doc/start/LICENSE",
            "share/doc/start/NEWS.md"};
}

// The usage of the program, the runner and the relay, run from where they were installed.
void expect_the_programs_run(const std::string &bindir)
{
    options o;
    o.env["MOSSDEBUG"] = std::nullopt;
    result usage = run({bindir + "/" + START_PROGRAM_NAME, "/?"}, o);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out.rfind("Start a program, or open a document", 0), 0u) << usage.out;
    EXPECT_NE(usage.out.find("/ProgIDOpen"), std::string::npos) << usage.out;
    result runner = run({bindir + "/run-pe"}, o);
    EXPECT_EQ(runner.status, 2);
    EXPECT_EQ(runner.err, "usage: run-pe IMAGE [ARG...]\n");
    result version = run({bindir + "/run-pe", "--version"}, o);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("run-pe ") + START_VERSION + "\n");
    result relay = run({bindir + "/moss-console"}, o);
    EXPECT_EQ(relay.status, 2);
    EXPECT_EQ(relay.err.rfind("usage: moss-console SOCKET\n", 0), 0u) << relay.err;
}

} // namespace

TEST(Install, TheHostBuildInstallsTheCommandTheRunnerAndTheManualPage)
{
    if (image_form())
        GTEST_SKIP() << "this installs and runs the host program, whatever the form: the host form's run makes it";
    temp_dir prefix;
    result r = install(BUILD_DIR, prefix.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(files_under(prefix.path()), host_install_files());
    expect_the_programs_run(prefix / "bin");

    // The page as man shows it, through the formatter a user's man uses.
    options m;
    m.env["MANPAGER"] = "cat";
    m.env["PAGER"] = "cat";
    m.env["MANWIDTH"] = "80";
    m.env["LANG"] = "C.UTF-8";
    m.env["LC_ALL"] = std::nullopt;
    result page = run({"/usr/bin/man", "-l", prefix / "share/man/man1/" + START_PROGRAM_NAME + ".1"}, m);
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.err, "");
    for (const char *part : {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO",
                             "/progIDOpen class path", "MOSSOPENER", "xdg-open(1)"})
        EXPECT_NE(page.out.find(part), std::string::npos) << part << " is not on the page:\n" << page.out;
    const std::string footer = std::string("start ") + START_VERSION;
    EXPECT_EQ(page.out.substr(page.out.rfind('\n', page.out.size() - 2) + 1).find(footer), 0u)
        << "the page's last line does not begin with " << footer << ":\n"
        << page.out;
}

TEST(Install, UnderDestdirLandsBelowItAndNowhereElse)
{
    if (image_form())
        GTEST_SKIP() << "this installs and runs the host program, whatever the form: the host form's run makes it";
    // The prefix is a folder of its own, so that an install that ignored
    // DESTDIR would land there, and be seen.
    temp_dir destdir, prefix;
    result r = install(BUILD_DIR, prefix.path(), destdir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(files_under(prefix.path()), std::set<std::string>{});
    EXPECT_EQ(files_under(destdir.path() + prefix.path()), host_install_files());
    expect_the_programs_run(destdir.path() + prefix.path() + "/bin");
}

TEST(Package, TheDebianPackageHoldsTheInstallWithItsMetadata)
{
    if (image_form()) GTEST_SKIP() << "this packages the host program, whatever the form: the host form's run makes it";
    if (access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "dpkg-deb is not installed: no Debian package to make";
    temp_dir out;
    options o;
    o.timeout_ms = 300000;
    o.cwd = BUILD_DIR;
    result made = run({CPACK_PROGRAM, "-G", "DEB", "-B", out.path(), "--config", BUILD_DIR "/CPackConfig.cmake"}, o);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    result arch = run({"/usr/bin/dpkg", "--print-architecture"});
    ASSERT_EQ(arch.status, 0) << arch.err;
    const std::string deb = out / ("start_" + std::string(START_VERSION) + "_" +
                                   arch.out.substr(0, arch.out.find('\n')) + ".deb");
    ASSERT_EQ(access(deb.c_str(), R_OK), 0) << deb << " was not made:\n" << made.out;

    // The control fields, as dpkg-deb -I shows them (" Field: value").
    result info = run({"/usr/bin/dpkg-deb", "-I", deb});
    ASSERT_EQ(info.status, 0) << info.err;
    std::map<std::string, std::string> fields;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        if (line.size() > 1 && line[0] == ' ' && line[1] != ' ' && colon != std::string::npos)
            fields[line.substr(1, colon - 1)] = line.substr(colon + 2);
    }
    EXPECT_EQ(fields["Package"], "start") << info.out;
    EXPECT_EQ(fields["Version"], START_VERSION) << info.out;
    EXPECT_EQ(fields["Architecture"], arch.out.substr(0, arch.out.find('\n'))) << info.out;
    EXPECT_EQ(fields["Section"], "utils") << info.out;
    EXPECT_EQ(fields["Maintainer"], "The start developers") << info.out;
    EXPECT_EQ(fields["Recommends"], "xdg-utils") << info.out;
    EXPECT_EQ(fields.count("Depends"), 0u) << "the static programs depend on no package:\n" << info.out;
    EXPECT_NE(info.out.find("start opens a program, a document"), std::string::npos) << "no long description:\n"
                                                                                     << info.out;

    temp_dir root;
    result x = run({"/usr/bin/dpkg-deb", "-x", deb, root.path()});
    ASSERT_EQ(x.status, 0) << x.err;
    std::set<std::string> want;
    for (const std::string &f : host_install_files()) want.insert("usr/" + f);
    EXPECT_EQ(files_under(root.path()), want);
    expect_the_programs_run(root / "usr/bin");
}

TEST(Install, TheWindowsBuildInstallsTheExecutable)
{
    const std::string build = WINDOWS_BUILD_DIR;
    if (build.empty() || access((build + "/cmake_install.cmake").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no Windows build is configured in '" << build
                     << "': configure it (cmake --preset windows) to check its install";
    temp_dir prefix;
    result r = install(build, prefix.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(files_under(prefix.path()), (std::set<std::string>{"bin/start.exe"}));

    // In the image form, the installed image also runs from there.
    if (image_form()) {
        options o;
        o.env["MOSSDEBUG"] = std::nullopt;
        result usage = run({RUN_PE_BINARY, prefix / "bin/start.exe", "/?"}, o);
        EXPECT_EQ(usage.status, 1);
        EXPECT_EQ(usage.out.rfind("Start a program, or open a document", 0), 0u) << usage.out;
    }
}
