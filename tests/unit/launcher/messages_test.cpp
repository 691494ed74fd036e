// SPDX-License-Identifier: MIT
// What the launcher prints: its console output and its fatal messages.
#include "start.h"
#include "support/capture.h"

#include <gtest/gtest.h>

using testing_support::capture_exit;

// String 103 with its closing separator, shared by the tests that expect a system text after it or
// nothing at all. The tests run launcher calls inside capture_exit and compare the exit status and
// the output.
static const std::string launch_failure =
    "Application could not be started, or no application associated with the specified file.\n"
    "ShellExecuteEx failed: ";

TEST(LauncherOutput, FatalErrorAppendsTheSystemTextWithTheFileName)
{
    auto c = capture_exit([] { fatal_string_error(103, ERROR_BAD_EXE_FORMAT, u"C:\\bin\\tool.exe"); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, launch_failure + "C:\\bin\\tool.exe is not a valid Win32 application.\n\n");
}

TEST(LauncherOutput, WithoutASystemTextTheOutputEndsWithTheSeparator)
{
    auto c = capture_exit([] {
        setenv("MOSSDEBUG", "-all", 1);
        // No system text is expected for this code, so the output stops after the separator.
        fatal_string_error(103, 0x7fff, u"x");
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, launch_failure);
}

TEST(LauncherOutput, FatalErrorPrintsTheMessageAsGiven)
{
    auto c = capture_exit([] { fatal_error(u"msg", ERROR_FILE_NOT_FOUND, u"f"); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "msg: The system cannot find the file specified.\n\n");
}

TEST(LauncherOutput, FatalStringHasNoLineBreak)
{
    auto c = capture_exit([] { fatal_string(104); });
    EXPECT_EQ(c.status, 1);
    // No line feed follows, unlike the fatal messages with a system text, which end in two.
    EXPECT_EQ(c.out, "Could not translate the specified Unix filename to a DOS filename.");
}

TEST(LauncherOutput, AMissingStringPrintsNothingAndStillExitsWithOne)
{
    auto c = capture_exit([] {
        setenv("MOSSDEBUG", "-all", 1);
        fatal_string(102);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "");
    auto e = capture_exit([] {
        setenv("MOSSDEBUG", "-all", 1);
        fatal_string_error(102, ERROR_ACCESS_DENIED, u"f");
    });
    EXPECT_EQ(e.status, 1);
    // The missing string contributes nothing, but the separator and the system text are still
    // printed.
    EXPECT_EQ(e.out, ": Access is denied.\n\n");
}

TEST(LauncherOutput, OutputWritesOemBytesToAPipeAndNothingForAnEmptyText)
{
    auto c = capture_exit([] {
        output(u"");
        output(u"caf\u00e9\n\u20ac");
        // A status other than the 1 of the fatal calls shows that output returned normally.
        ExitProcess(7);
    });
    EXPECT_EQ(c.status, 7);
    // The expected bytes are UTF-8, two for the accented letter and three for the euro sign, and
    // the line feed gains no carriage return.
    EXPECT_EQ(c.out, "caf\xc3\xa9\n\xe2\x82\xac");
}

TEST(LauncherOutput, OutputToAClosedStandardOutputIsIgnored)
{
    auto c = capture_exit([] {
        close(1);
        output(u"lost");
        ExitProcess(3);
    });
    // Reaching status 3 proves that the failed write did not end the process.
    EXPECT_EQ(c.status, 3);
}
