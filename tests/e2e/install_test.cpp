// SPDX-License-Identifier: MIT
// The install: cmake --install puts the program, the runner of Windows images,
// their manual pages, the shell's completion and the documents where a Linux
// command's go, also under DESTDIR, and what is installed works from there;
// cpack makes a Debian package of the same install, and the package preset's
// build makes the distribution's package, which lintian passes.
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
    // Only regular files count, so folders never appear in the set, and a symbolic link counts
    // when it leads to a regular file. An empty root gives an empty set; a root that does not
    // exist throws.
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

// Runs the install step of an already configured build tree and hands back the result unchecked,
// so callers assert on status before they look at the files.
result install(const std::string &build_dir, const std::string &prefix, const std::string &destdir = "")
{
    options o;
    o.timeout_ms = 120000;
    // An empty destdir becomes an entry without a value rather than an empty string, and setting
    // the entry in both cases keeps the choice explicit for the tests that compare where files
    // land.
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
            "share/man/man1/" + name + ".1.gz",
            "share/man/man1/run-pe.1.gz",
            "share/man/man1/moss-console.1.gz",
            "share/bash-completion/completions/" + name,
            "share/doc/start/copyright",
            "share/doc/start/changelog.gz"};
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

std::string host_architecture()
{
    result arch = run({"/usr/bin/dpkg", "--print-architecture"});
    EXPECT_EQ(arch.status, 0) << arch.err;
    return arch.out.substr(0, arch.out.find('\n'));
}

// Packages the build in `build_dir` with its cpack into `out`, and gives the
// package's path ("" when it failed, with the failure reported).
std::string make_package(const std::string &build_dir, const std::string &out)
{
    options o;
    o.timeout_ms = 300000;
    o.cwd = build_dir;
    o.env["SOURCE_DATE_EPOCH"] = std::nullopt;
    result made = run({CPACK_PROGRAM, "-G", "DEB", "-B", out, "--config", build_dir + "/CPackConfig.cmake"}, o);
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    const std::string deb = out + "/start_" + START_VERSION + "_" + host_architecture() + ".deb";
    if (access(deb.c_str(), R_OK) != 0) {
        ADD_FAILURE() << deb << " was not made:\n" << made.out << made.err;
        return "";
    }
    return deb;
}

// The control fields of a package, as dpkg-deb -I shows them (" Field: value").
std::map<std::string, std::string> control_fields(const std::string &deb)
{
    result info = run({"/usr/bin/dpkg-deb", "-I", deb});
    EXPECT_EQ(info.status, 0) << info.err;
    std::map<std::string, std::string> fields;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        if (line.size() > 1 && line[0] == ' ' && line[1] != ' ' && colon != std::string::npos)
            fields[line.substr(1, colon - 1)] = line.substr(colon + 2);
    }
    fields["(description)"] = info.out.substr(info.out.find(" Description: ") + 1);
    return fields;
}

// The package's files, unpacked under `root`, are the install's.
void expect_the_install_unpacks(const std::string &deb, const std::string &root)
{
    result x = run({"/usr/bin/dpkg-deb", "-x", deb, root});
    ASSERT_EQ(x.status, 0) << x.err;
    std::set<std::string> want;
    for (const std::string &f : host_install_files()) want.insert("usr/" + f);
    EXPECT_EQ(files_under(root), want);
    expect_the_programs_run(root + "/usr/bin");
}

// Configures, builds and packages the package preset's build in `build`
// (the workflow's steps, in a folder of the test's own), and gives the
// package's path, or "".
std::string make_distribution_package(const std::string &build, const std::string &out)
{
    options o;
    o.timeout_ms = 600000;
    o.cwd = SOURCE_DIR;
    o.env["SOURCE_DATE_EPOCH"] = std::nullopt;
    for (const std::vector<std::string> &step :
         {std::vector<std::string>{CMAKE_PROGRAM, "--preset", "package", "-B", build},
          std::vector<std::string>{CMAKE_PROGRAM, "--build", build, "-j", "4"}}) {
        result r = run(step, o);
        if (r.status != 0) {
            ADD_FAILURE() << step[1] << " " << step[2] << ": " << r.out << r.err;
            return "";
        }
    }
    return make_package(build, out);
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
    result page = run({"/usr/bin/man", "-l", prefix / "share/man/man1/" + START_PROGRAM_NAME + ".1.gz"}, m);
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
    // DESTDIR is put in front of the full prefix, so /tmp/a and /tmp/b give /tmp/a/tmp/b. Joining
    // the strings directly relies on the prefix beginning with a slash.
    EXPECT_EQ(files_under(destdir.path() + prefix.path()), host_install_files());
    expect_the_programs_run(destdir.path() + prefix.path() + "/bin");
}

TEST(Package, TheDebianPackageHoldsTheInstallWithItsMetadata)
{
    if (image_form()) GTEST_SKIP() << "this packages the host program, whatever the form: the host form's run makes it";
    if (access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "dpkg-deb is not installed: no Debian package to make";
    temp_dir out;
    const std::string deb = make_package(BUILD_DIR, out.path());
    ASSERT_FALSE(deb.empty());
    std::map<std::string, std::string> fields = control_fields(deb);
    EXPECT_EQ(fields["Package"], "start");
    EXPECT_EQ(fields["Version"], START_VERSION);
    EXPECT_EQ(fields["Architecture"], host_architecture());
    EXPECT_EQ(fields["Section"], "utils");
    EXPECT_EQ(fields["Maintainer"], "The start developers <start-devel@lists.start.invalid>");
    EXPECT_EQ(fields["Recommends"], "xdg-utils");
    if (START_LINKED_STATIC) {
        EXPECT_EQ(fields.count("Depends"), 0u) << "the static programs depend on no package: " << fields["Depends"];
    } else {
        EXPECT_NE(fields["Depends"].find("libc6"), std::string::npos) << fields["Depends"];
    }
    EXPECT_NE(fields["(description)"].find("start opens a program, a document"), std::string::npos)
        << "no long description:\n"
        << fields["(description)"];

    temp_dir root;
    expect_the_install_unpacks(deb, root.path());
}

// The package a distribution ships: the package preset's programs (dynamic,
// position-independent, hardened, stripped), lintian-clean, small, depending
// on the libraries they link, and the same bytes from two builds made at two
// times in two folders. Lintian's informational tags are not errors or
// warnings and are left: `binary-has-unneeded-section .comment` (the
// compiler's identification, which strip keeps).
TEST(Package, TheDistributionPackageIsCleanSmallHardenedAndReproducible)
{
    if (image_form()) GTEST_SKIP() << "this packages the host program, whatever the form: the host form's run makes it";
    if (access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "dpkg-deb is not installed: no Debian package to make";
    temp_dir first_build, second_build, first_out, second_out;
    const std::string deb = make_distribution_package(first_build.path(), first_out.path());
    ASSERT_FALSE(deb.empty());
    const std::string again = make_distribution_package(second_build.path(), second_out.path());
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(read_file(deb) == read_file(again)) << "two builds of the same sources give two packages";

    std::map<std::string, std::string> fields = control_fields(deb);
    EXPECT_EQ(fields["Maintainer"], "The start developers <start-devel@lists.start.invalid>");
    for (const char *library : {"libc6", "libstdc++6"})
        EXPECT_NE(fields["Depends"].find(library), std::string::npos) << fields["Depends"];
    EXPECT_LE(std::stoul(fields["Installed-Size"]), 2048u) << "KiB installed";

    temp_dir root;
    expect_the_install_unpacks(deb, root.path());
    for (const char *program : {"start", "run-pe"}) {
        const std::string path = root / (std::string("usr/bin/") + program);
        result sections = run({"/usr/bin/readelf", "-W", "-S", "-h", "-l", "-d", path});
        ASSERT_EQ(sections.status, 0) << sections.err;
        for (const char *present : {"DYN (Position-Independent Executable file)", "INTERP", "GNU_RELRO", "BIND_NOW"})
            EXPECT_NE(sections.out.find(present), std::string::npos) << program << " lacks " << present;
        for (const char *absent : {".symtab", ".debug_info"})
            EXPECT_EQ(sections.out.find(absent), std::string::npos) << program << " keeps " << absent;
    }

    if (access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is not installed (scripts/test.sh installs it)";
    options o;
    o.timeout_ms = 300000;
    result lint = run({"/usr/bin/lintian", "--pedantic", "--no-tag-display-limit", deb}, o);
    std::istringstream lines(lint.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
    EXPECT_NE(lint.status, 2) << lint.err; // lintian's own failure
}

TEST(Install, TheWindowsBuildInstallsTheExecutable)
{
    const std::string build = WINDOWS_BUILD_DIR;
    // Configuring writes cmake_install.cmake, so a tree that is configured but not built is not
    // skipped and has to pass the install below.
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
        // The Windows install holds no runner, so the one named by RUN_PE_BINARY runs the
        // installed image.
        result usage = run({RUN_PE_BINARY, prefix / "bin/start.exe", "/?"}, o);
        EXPECT_EQ(usage.status, 1);
        EXPECT_EQ(usage.out.rfind("Start a program, or open a document", 0), 0u) << usage.out;
    }
}

// A plain configure, without a build type, builds optimised (Release), and a
// build with nothing changed runs nothing: not the Windows build's check
// either, only CMake's own look at the globbed folders.
TEST(Build, APlainConfigureIsOptimisedAndASecondBuildRunsNothing)
{
    if (image_form()) GTEST_SKIP() << "this builds the host build, whatever the form: the host form's run makes it";
    temp_dir build;
    options o;
    o.timeout_ms = 600000;
    o.cwd = SOURCE_DIR;
    o.env["CMAKE_BUILD_TYPE"] = std::nullopt;
    o.env["CMAKE_GENERATOR"] = "Ninja";
    result configured = run({CMAKE_PROGRAM, "-S", SOURCE_DIR, "-B", build.path(),
                             std::string("-DSTART_WINDOWS_BUILD_DIR=") + WINDOWS_BUILD_DIR},
                            o);
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    EXPECT_NE(read_file(build / "CMakeCache.txt").find("\nCMAKE_BUILD_TYPE:STRING=Release\n"), std::string::npos);

    std::vector<std::string> targets = {"start"};
    if (access((std::string(WINDOWS_BUILD_DIR) + "/start-image.txt").c_str(), R_OK) == 0)
        targets.push_back("windows_image");
    std::vector<std::string> command = {CMAKE_PROGRAM, "--build", build.path(), "-j", "4", "--target"};
    command.insert(command.end(), targets.begin(), targets.end());
    result first = run(command, o);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(read_file(build / "build.ninja").find("-O3"), std::string::npos) << "Release's flags are not used";
    result second = run(command, o);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.out, "[0/2] Re-checking globbed directories...\nninja: no work to do.\n");
}
