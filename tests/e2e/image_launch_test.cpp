// SPDX-License-Identifier: MIT
// Windows images that start starts: the layer runs an x86-64 console image
// through the runner, from either form of start, with the command line and
// the options a Win32 creator gives; an image the runner would refuse, or a
// host without a runner, keeps the error Windows gives.
#include "launch_support.h"

using namespace launch_support;

namespace {

std::string image_or_skip()
{
    const std::string &image = windows_image();
    if (image.empty() || access(image.c_str(), R_OK) != 0) return "";
    return image;
}

} // namespace

TEST(ImageLaunch, StartRunsTheWindowsStartThroughTheRunner)
{
    const std::string image = image_or_skip();
    if (image.empty()) GTEST_SKIP() << "no Windows build: configure and build it (cmake --preset windows)";
    launch_env t;
    result r = t.start({"/b", "/wait", dos(image), "/b", "/wait", probe_dos, "one", "two words", "--exit", "5"});
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_EQ(r.out, "");
    record p = t.probe();
    EXPECT_EQ(p.get("cmdline"), "\"" + probe_dos + "\" one \"two words\" --exit 5");
    // Neither the hand-over nor the image's descriptor reaches the image's child.
    for (const std::string &e : p.all("env")) EXPECT_NE(e.rfind("__MOSS_", 0), 0u) << e;
    EXPECT_EQ(descriptors(p), (std::vector<std::string>{"0", "1", "2"}));
}

// The image reads its own arguments (and its own usage text); a machine
// forced for it is checked against its own.
TEST(ImageLaunch, TheImageRunsWithItsArgumentsAndAForcedMachineIsChecked)
{
    const std::string image = image_or_skip();
    if (image.empty()) GTEST_SKIP() << "no Windows build: configure and build it (cmake --preset windows)";
    launch_env t;
    result r = t.start({"/b", "/wait", dos(image), "/?"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Start a program, or open a document", 0), 0u) << r.out;
    // A forced machine other than the image's own is refused before anything runs.
    r = t.start({"/machine", "arm64", "/b", "/wait", dos(image), "/?"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure("The request is not supported."));
}

// Without a runner beside start or along the host's PATH an image cannot run:
// the error is the one Windows gives an image it cannot run.
TEST(ImageLaunch, WithoutARunnerAnImageIsNoValidApplication)
{
    if (image_form()) GTEST_SKIP() << "start.exe runs under the runner, which is beside it by construction";
    const std::string image = image_or_skip();
    if (image.empty()) GTEST_SKIP() << "no Windows build: configure and build it (cmake --preset windows)";
    launch_env t;
    std::string lone = t.dir / "start";
    std::filesystem::copy_file(START_BINARY, lone);
    options o = t.opts();
    result r = run({lone, "/b", "/wait", dos(image), "/?"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure(dos(image) + " is not a valid Win32 application."));
}

// A file that starts with MZ is an image, never a document: one that holds no
// PE image of a known machine is a DOS program, which no creator runs here.
// On every route (process creation, with or without a wait, a host path, the
// shell's search by PATHEXT) start says so, and the opener never sees it.
TEST(ImageLaunch, AnMzFileWithoutARunnableImageIsNoValidApplicationAndNeverOpened)
{
    launch_env t;
    std::string pe(0x100, '\0');
    pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = 0x80;
    pe.replace(0x80, 6, std::string("PE\0\0\x64\x86", 6));
    auto with = [&pe](size_t at, const std::string &bytes) { return std::string(pe).replace(at, bytes.size(), bytes); };
    const struct {
        const char *what;
        std::string bytes;
    } files[] = {
        {"a DOS header only", pe.substr(0, 0x40)},
        {"a bad PE signature", with(0x80, "PX")},
        {"e_lfanew past the end", with(0x3c, std::string("\x00\x10\x00\x00", 4))},
        {"an unknown machine", with(0x84, std::string("\x34\x12", 2))},
    };
    const std::string opened = t.dir / "opened";
    options o = t.opts();
    o.env["MOSSOPENER"] = OPENER_BINARY;
    o.env["OPENER_OUT"] = opened;
    o.env["PATHEXT"] = ".exe";
    const std::string where = t.dir.mkdir("where");
    for (const auto &f : files) {
        SCOPED_TRACE(f.what);
        const std::string image = t.dir.write("where/app.exe", f.bytes);
        const struct {
            std::vector<std::string> args;
            std::string name;
        } routes[] = {
            {{"/b", "/wait", dos(image)}, dos(image)},
            {{dos(image)}, dos(image)},
            {{"/unix", image}, dos(image)},
            {{"/d", dos(where), "app"}, "app"},
        };
        for (const auto &r : routes) {
            SCOPED_TRACE(r.args.front());
            result res = run(with_start(r.args), o);
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.out, failure(r.name + " is not a valid Win32 application."));
            EXPECT_FALSE(exists(opened)) << "the image reached the opener";
            std::filesystem::remove(opened);
        }
    }
    EXPECT_TRUE(nothing_left(t.marker));
}

// Descriptors that run out while an image is made ready (the runner cannot
// be opened) are said as such, never as a bad image.
TEST(ImageLaunch, RunningOutOfDescriptorsIsNoBadImage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own memory checks need a free descriptor (a pipe), and report a false fault "
                    "without one";
#endif
    const std::string fixture = std::string(PE_FIXTURES) + "/fixture.exe";
    if (access(fixture.c_str(), R_OK) != 0) GTEST_SKIP() << "the cross toolchain is not installed: no image to run";
    const std::string prlimit = find_tool("prlimit");
    ASSERT_FALSE(prlimit.empty()) << "prlimit (util-linux) is not installed";
    launch_env t;
    std::vector<std::string> argv = with_start({"/b", "/wait", dos(fixture), "exit", "3"});
    ASSERT_EQ(run(argv, t.opts()).status, 3);
    // 0, 1 and 2 open, and room for one more.
    argv.insert(argv.begin(), {prlimit, "--nofile=4:4", "--"});
    result r = run(argv, t.opts());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, failure("The system cannot open the file."));
}

namespace {

// The runner with the test images, run with no form of start: the host
// form's run makes these. `o` passes the probe on to inherit.exe.
class ImageHandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (image_form()) GTEST_SKIP() << "no form of start runs here: the host form's run makes it";
        if (access(inherit.c_str(), R_OK) != 0) GTEST_SKIP() << "the cross toolchain is not installed: no image to run";
        o.env["INHERIT_CHILD"] = probe_dos;
    }
    const std::string fixture = std::string(PE_FIXTURES) + "/fixture.exe";
    const std::string inherit = std::string(PE_FIXTURES) + "/inherit.exe";
    launch_env t;
    options o = t.opts();
};

} // namespace

// An image under the runner creates an image, or a program on the layer, with
// no command line: the child's command line is the application name as given,
// blank and all, unquoted, as Win32 makes it, so the hand-over holds. The
// descriptor the child's runner read its image from reaches none of the
// image's own children (inherit.exe starts the probe inheriting handles).
TEST_F(ImageHandOver, HoldsForANullCommandLineAndItsImageDescriptorStaysBehind)
{
    for (const char *dir : {"with blank", "plain"}) {
        SCOPED_TRACE(dir);
        std::filesystem::remove(t.out);
        t.dir.mkdir(dir);
        const std::string child = t.dir / (std::string(dir) + "/inherit.exe");
        std::filesystem::copy_file(inherit, child);
        result r = run({RUN_PE_BINARY, fixture, "create", dos(child)}, o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, dos(child) + "\n");
        EXPECT_EQ(descriptors(t.probe()), (std::vector<std::string>{"0", "1", "2"}));
    }
    const std::string probe = t.dir / "with blank/probe";
    std::filesystem::copy_file(PROBE_BINARY, probe);
    std::filesystem::remove(t.out);
    result r = run({RUN_PE_BINARY, fixture, "create", dos(probe)}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(t.probe().get("cmdline"), dos(probe));
    EXPECT_TRUE(nothing_left(t.marker));
}

// A hand-over for the runner's own pid that it refuses (its command line does
// not agree with the arguments) still names a descriptor handed to it: that
// one, too, never reaches the image's children.
TEST_F(ImageHandOver, ARefusedOnesImageDescriptorStaysBehind)
{
    o.env["RUN_PE"] = RUN_PE_BINARY;
    o.env["IMAGE"] = inherit;
    // The shell keeps its pid across the exec, and descriptor 7 open.
    result r = run({"/bin/sh", "-c",
                    "exec 7<\"$IMAGE\"; export __MOSS_HANDOVER_PID=$$ __MOSS_HANDOVER_CMDLINE='forged words' "
                    "__MOSS_HANDOVER_IMAGE=7; exec \"$RUN_PE\" \"$IMAGE\""},
                   o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, inherit + "\n") << "the forged command line was taken";
    EXPECT_EQ(descriptors(t.probe()), (std::vector<std::string>{"0", "1", "2"}));
}
