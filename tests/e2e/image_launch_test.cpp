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
