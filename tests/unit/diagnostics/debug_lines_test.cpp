// SPDX-License-Identifier: MIT
// The launcher's log lines that end-to-end runs cannot reach (a string or a
// system text that cannot be had), and the quick class test in front of every
// line: a line whose class is off renders nothing.
#include "debug_child.h"
#include "moss_host.h"
#include "start.h"

using namespace debug_testing;

namespace {

class LauncherLines : public FreshProcess {};

const char *const header = "^[0-9a-f]{4,}:err:start:";

int renderings;
char rendered[512];

// A host string keeper that counts and announces every rendering.
const char *counting_strdup(const char *str)
{
    renderings++;
    fputs("rendered\n", stderr);
    snprintf(rendered, sizeof rendered, "%s", str);
    return rendered;
}

void register_counting_strdup()
{
    moss_host_register_export("ntdll", "__moss_dbg_strdup",
                              reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&counting_strdup)));
}

} // namespace

TEST_F(LauncherLines, FailedStringLoadsAndAMissingSystemText)
{
    EXPECT_EXIT(
        {
            unsetenv("MOSSDEBUG");
            fatal_string(999);
        },
        ::testing::ExitedWithCode(1), std::string(header) + "fatal_string LoadString failed, error 1814\n$");
    EXPECT_EXIT(
        {
            unsetenv("MOSSDEBUG");
            fatal_string_error(999, ERROR_FILE_NOT_FOUND, u"f");
        },
        ::testing::ExitedWithCode(1), std::string(header) + "fatal_string_error LoadString failed, error 1814\n$");
    EXPECT_EXIT(
        {
            unsetenv("MOSSDEBUG");
            fatal_error(u"m", 0x7fff, u"f");
        },
        ::testing::ExitedWithCode(1), std::string(header) + "fatal_error FormatMessage failed\n$");
    EXPECT_EXIT(
        {
            setenv("MOSSDEBUG", "-start", 1);
            fatal_string(999);
        },
        ::testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(
        {
            setenv("MOSSDEBUG", "err-all", 1);
            fatal_error(u"m", 0x7fff, u"f");
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LauncherLines, AnErrorLineWithItsClassOffRendersNothing)
{
    static WCHAR name[] = u"start", option[] = u"/foo";
    static WCHAR *argv[] = {name, option, nullptr};
    EXPECT_EXIT(
        {
            unsetenv("MOSSDEBUG");
            register_counting_strdup();
            __moss_dbch_start.flags = 0x01;
            parse_command_line(2, argv);
        },
        ::testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(
        {
            unsetenv("MOSSDEBUG");
            register_counting_strdup();
            __moss_dbch_start.flags = 0x02;
            parse_command_line(2, argv);
        },
        ::testing::ExitedWithCode(1),
        "^rendered\n[0-9a-f]{4,}:err:start:parse_command_line Unknown option 'L\"/foo\"'\n$");
}

TEST_F(LauncherLines, TheSearchLineWithItsClassOffRendersNothing)
{
    EXPECT_IN_FRESH_PROCESS(nullptr, [] {
        register_counting_strdup();
        stderr_capture err;
        WCHAR *found = nullptr;
        std::string failure;
        __moss_dbch_start.flags = 0x02;
        search_path(u"no-such-program-here", &found);
        failure += differs("renderings with trace off", std::to_string(renderings), "0");
        // With the bit set, both strings are rendered before the flag query
        // (MOSSDEBUG unset: trace off) drops the line.
        __moss_dbch_start.flags = 0x08;
        search_path(u"no-such-program-here", &found);
        failure += differs("renderings with trace on", std::to_string(renderings), "2");
        failure += differs("standard error", err.take(), "rendered\nrendered\n");
        return failure;
    });
}
