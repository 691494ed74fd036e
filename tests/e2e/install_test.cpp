// The install: cmake --install puts the program, the runner of Windows images
// and the manual page where a Linux command's go, and what is installed works
// from there.
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

#include <set>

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

result install(const std::string &build_dir, const std::string &prefix)
{
    options o;
    o.timeout_ms = 120000;
    return run({CMAKE_PROGRAM, "--install", build_dir, "--prefix", prefix}, o);
}

} // namespace

TEST(Install, TheHostBuildInstallsTheCommandTheRunnerAndTheManualPage)
{
    if (image_form())
        GTEST_SKIP() << "this installs and runs the host program, whatever the form: the host form's run makes it";
    temp_dir prefix;
    result r = install(BUILD_DIR, prefix.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(files_under(prefix.path()), (std::set<std::string>{"bin/run-pe", "bin/start", "share/man/man1/start.1"}));

    options o;
    o.env["MOSSDEBUG"] = std::nullopt;
    result usage = run({prefix / "bin/start", "/?"}, o);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out.rfind("Start a program, or open a document", 0), 0u) << usage.out;
    EXPECT_NE(usage.out.find("/ProgIDOpen"), std::string::npos) << usage.out;
    result runner = run({prefix / "bin/run-pe"}, o);
    EXPECT_EQ(runner.status, 2);
    EXPECT_EQ(runner.err, "usage: run-pe IMAGE [ARG...]\n");

    // The page as man shows it, through the formatter a user's man uses.
    options m;
    m.env["MANPAGER"] = "cat";
    m.env["PAGER"] = "cat";
    m.env["MANWIDTH"] = "80";
    m.env["LANG"] = "C.UTF-8";
    m.env["LC_ALL"] = std::nullopt;
    result page = run({"/usr/bin/man", "-l", prefix / "share/man/man1/start.1"}, m);
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.err, "");
    for (const char *part : {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO",
                             "/progIDOpen class path", "MOSSOPENER", "xdg-open(1)"})
        EXPECT_NE(page.out.find(part), std::string::npos) << part << " is not on the page:\n" << page.out;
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
