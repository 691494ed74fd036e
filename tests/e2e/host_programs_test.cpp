// SPDX-License-Identifier: MIT
// Programs of the host named by a bare name along the host's own PATH: the
// search finds them through the layer's PATH view, so start creates them
// itself and every option applies, as it does for a program named by path.
#include "launch_support.h"

#include <filesystem>

using namespace launch_support;

namespace {

const char standard_path[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A run with the host's `path` as PATH, and no PATHEXT, opener or log.
options along(const std::string &path, const std::string &cwd)
{
    options o;
    o.env["PATH"] = path;
    o.env["PATHEXT"] = std::nullopt;
    o.env["MOSSDEBUG"] = std::nullopt;
    o.env["MOSSOPENER"] = std::nullopt;
    o.cwd = cwd;
    o.timeout_ms = 20000;
    return o;
}

result start_along_host_path(const std::vector<std::string> &args, const std::string &cwd)
{
    return run(with_start(args), along(standard_path, cwd));
}

} // namespace

TEST(HostPrograms, ABareNameAlongTheHostsPathTakesEveryOption)
{
    temp_dir dir;
    const std::string sub = dir.mkdir("work dir");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out; // "": not compared
    } cases[] = {
        {{"/low", "/b", "/wait", "sh", "-c", "nice"}, 0, "19\n"},
        {{"/BelowNormal", "/b", "/wait", "sh", "-c", "nice"}, 0, "10\n"},
        {{"/b", "/wait", "/d", dos(sub), "sh", "-c", "pwd"}, 0, sub + "\n"},
        {{"/b", "/wait", "sh", "-c", "exit 7"}, 7, ""},
#if defined(__x86_64__)
        {{"/machine", "arm64", "/wait", "true"}, 1, failure("The request is not supported.")},
        {{"/machine", "amd64", "/b", "/wait", "true"}, 0, ""},
#endif
    };
    for (const auto &c : cases) {
        result r = start_along_host_path(c.args, dir.path());
        const std::string label = c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.status, c.status) << label << ": " << r.out;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << label;
        }
    }
    // Arguments reach a program found by its bare name.
    result r = start_along_host_path({"/b", "/wait", "make", "--version"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Make"), std::string::npos) << r.out;
}

// A PATHEXT that is set but empty is as unset (Windows has no empty
// variables): the search still tries the bare name, so start creates the
// program itself and /low and /b hold, in the caller's session.
TEST(HostPrograms, AnEmptyPathextFindsABareNameAsAnUnsetOneDoes)
{
    temp_dir dir;
    const std::string bin = dir.mkdir("bin");
    std::filesystem::create_symlink(PROBE_BINARY, bin + "/probe");
    const std::string out = dir / "probe.out";
    options o = along(bin + ":/usr/bin:/bin", dir.path());
    o.env["PATHEXT"] = "";
    o.env["PROBE_OUT"] = out;
    result r = run(with_start({"/low", "/b", "/wait", "probe"}), o);
    ASSERT_EQ(r.status, 0) << r.out;
    record p = read_record(out);
    ASSERT_TRUE(p.present);
    EXPECT_EQ(p.get("nice"), "19");
    EXPECT_EQ(p.get("session_leader"), "0");
}

// The PATH view names the directories the host's entries name: after a
// symbolic link, `..` is the link target's parent, so `link/../bin` is
// real/bin, in an absolute entry and in a relative one.
TEST(HostPrograms, APathEntryWithDotDotAfterALinkFindsWhatTheHostFinds)
{
    temp_dir dir;
    dir.mkdir("real");
    dir.mkdir("real/sub");
    dir.mkdir("real/bin");
    dir.mkdir("bin");
    dir.write("real/bin/tool3", "#!/bin/sh\necho real/bin\n", 0755);
    dir.write("bin/tool3", "#!/bin/sh\necho bin\n", 0755);
    std::filesystem::create_directory_symlink("real/sub", dir / "link");
    const std::string cwd = dir.mkdir("cwd");
    const struct {
        std::string path, cwd;
    } cases[] = {
        {dir / "link/../bin", cwd},
        {"link/../bin", dir.path()},
    };
    for (const auto &c : cases) {
        result r = run(with_start({"/b", "/wait", "tool3"}), along(c.path + ":/usr/bin:/bin", c.cwd));
        EXPECT_EQ(r.status, 0) << c.path << ": " << r.out;
        EXPECT_EQ(r.out, "real/bin\n") << c.path;
    }
}
