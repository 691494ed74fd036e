// SPDX-License-Identifier: MIT
// Option parsing into the launch record.
#include "start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Parses `args` (after the program name) into a fresh record. Targets used here
// name no existing file, so the search leaves them as typed. PATHEXT is the
// list Windows sets, without the empty entry the host's view ends with: with
// it, the empty target would name the current directory itself.
struct parsed {
    std::vector<std::u16string> storage;
    std::vector<WCHAR *> argv;
};

parsed parse(std::vector<std::u16string> args)
{
    parsed p;
    p.storage.push_back(u"start");
    for (auto &a : args) p.storage.push_back(a);
    for (auto &s : p.storage) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    memset(&opts, 0, sizeof(opts));
    const char *pathext = getenv("PATHEXT");
    const std::string saved = pathext ? pathext : "";
    setenv("PATHEXT", ".COM;.EXE;.BAT;.CMD", 1);
    parse_command_line((int)p.storage.size(), p.argv.data());
    if (pathext)
        setenv("PATHEXT", saved.c_str(), 1);
    else
        unsetenv("PATHEXT");
    return p;
}

std::u16string str(const WCHAR *s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

constexpr ULONG default_mask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;

} // namespace

TEST(Options, DefaultsWithoutArguments)
{
    auto p = parse({});
    EXPECT_EQ(opts.sei.cbSize, 112u);
    EXPECT_EQ(opts.sei.fMask, default_mask);
    EXPECT_EQ(str(opts.sei.lpVerb), u"open");
    EXPECT_EQ(opts.sei.nShow, SW_SHOWNORMAL);
    EXPECT_EQ(opts.creation_flags, (DWORD)CREATE_NEW_CONSOLE);
    EXPECT_FALSE(opts.cp_inherit);
    EXPECT_EQ(opts.title, nullptr);
    EXPECT_EQ(opts.machine, 0);
    EXPECT_EQ(opts.sei.lpDirectory, nullptr);
    EXPECT_EQ(opts.sei.lpClass, nullptr);
    EXPECT_EQ(opts.sei.hProcess, nullptr);
    EXPECT_EQ(str(opts.sei.lpParameters), u"");
}

constexpr DWORD NC = CREATE_NEW_CONSOLE;
constexpr ULONG WAIT = default_mask | SEE_MASK_NOCLOSEPROCESS;

// Each row: the arguments, then what the record holds afterwards; a row
// names only what differs from a record without options.
struct option_case {
    std::vector<std::u16string> args;
    DWORD creation_flags = NC;
    ULONG mask = default_mask;
    int show = SW_SHOWNORMAL;
    USHORT machine = 0;
    const char16_t *directory = nullptr; // nullptr: none
    const char16_t *title = nullptr;     // nullptr: none
    const char16_t *file = nullptr;      // lpFile as left by resolution (name as typed)
    const char16_t *parameters = u"";
};

class OptionTable : public ::testing::TestWithParam<option_case> {};

TEST_P(OptionTable, SetsTheRecord)
{
    const option_case &c = GetParam();
    auto p = parse(c.args);
    EXPECT_EQ(opts.creation_flags, c.creation_flags);
    EXPECT_EQ(opts.sei.fMask, c.mask);
    EXPECT_EQ(opts.sei.nShow, c.show);
    EXPECT_EQ(opts.machine, c.machine);
    EXPECT_EQ(str(opts.sei.lpDirectory), str(c.directory));
    EXPECT_EQ(str(opts.title), str(c.title));
    EXPECT_EQ(str(opts.sei.lpFile), str(c.file));
    EXPECT_EQ(str(opts.sei.lpParameters), str(c.parameters));
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        option_case{.args = {u"/min"}, .show = SW_SHOWMINIMIZED, .file = u"cmd.exe"},
        option_case{.args = {u"/MIN", u"/max", u"prog"}, .show = SW_SHOWMAXIMIZED, .file = u"prog"},
        option_case{.args = {u"/b", u"prog"}, .creation_flags = 0, .file = u"prog"},
        option_case{.args = {u"/Wait", u"prog"}, .mask = WAIT, .file = u"prog"},
        option_case{.args = {u"/w", u"prog"}, .mask = WAIT, .file = u"prog"},
        option_case{.args = {u"/low", u"/high", u"prog"},
                    .creation_flags = NC | IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS,
                    .file = u"prog"},
        option_case{
            .args = {u"/normal", u"/realtime", u"/abovenormal", u"/belownormal", u"/separate", u"/shared", u"p"},
            .creation_flags = NC | NORMAL_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS |
                              BELOW_NORMAL_PRIORITY_CLASS | CREATE_SEPARATE_WOW_VDM | CREATE_SHARED_WOW_VDM,
            .file = u"p"},
        // Machine names, whole and case-insensitive; the last one given wins.
        option_case{.args = {u"/MACHINE", u"X86", u"p"}, .machine = IMAGE_FILE_MACHINE_I386, .file = u"p"},
        option_case{.args = {u"/machine", u"arm", u"/machine", u"arm64", u"p"},
                    .machine = IMAGE_FILE_MACHINE_ARM64,
                    .file = u"p"},
        option_case{.args = {u"/machine", u"amd64", u"p"}, .machine = IMAGE_FILE_MACHINE_AMD64, .file = u"p"},
        // The directory: joined, separate (even when it begins with a slash), and
        // any argument whose second unit is d.
        option_case{.args = {u"/dC:\\work", u"p"}, .directory = u"C:\\work", .file = u"p"},
        option_case{.args = {u"/d", u"C:\\work", u"p"}, .directory = u"C:\\work", .file = u"p"},
        option_case{.args = {u"/D", u"/x", u"p"}, .directory = u"/x", .file = u"p"},
        option_case{.args = {u"/debug", u"p"}, .directory = u"ebug", .file = u"p"},
        option_case{.args = {u"/d", u"one", u"/d", u"two", u"p"}, .directory = u"two", .file = u"p"},
        // Ignored options, with their arguments.
        option_case{.args = {u"/i", u"/IGNORE", u"/node", u"0", u"/affinity", u"ff", u"p"}, .file = u"p"},
        // Titles: quotes dropped wherever they stand; only the first quoted
        // argument is a title, the second is the target.
        option_case{.args = {u"\"My title\"", u"p"}, .title = u"My title", .file = u"p"},
        option_case{.args = {u"\"a\"b\"c", u"p"}, .title = u"abc", .file = u"p"},
        option_case{.args = {u"\"", u"p"}, .title = u"", .file = u"p"},
        option_case{.args = {u"/min", u"\"t\"", u"\"target\"", u"x"},
                    .show = SW_SHOWMINIMIZED,
                    .title = u"t",
                    .file = u"\"target\"",
                    .parameters = u"x"},
        // Nothing after the target is an option; an empty argument is a target.
        option_case{.args = {u"prog", u"/min", u"a b"}, .file = u"prog", .parameters = u"/min \"a b\""},
        option_case{.args = {u"", u"/max"}, .file = u"", .parameters = u"/max"},
        // /exec replaces the mask and the flags, and ends the options.
        option_case{.args = {u"/wait", u"/high", u"/exec"},
                    .creation_flags = 0,
                    .mask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE,
                    .file = u"cmd.exe"},
        option_case{.args = {u"/exec", u"/min", u"x"},
                    .creation_flags = 0,
                    .mask = 0x8440,
                    .file = u"/min",
                    .parameters = u"x"}));

TEST(Options, ExecInheritsHandles)
{
    auto p = parse({u"/exec", u"prog"});
    EXPECT_TRUE(opts.cp_inherit);
}

TEST(Options, ProgIdOpenKeepsTheClassAndEndsTheOptions)
{
    // The target is a host path: translated, not searched.
    auto p = parse({u"/progIDOpen", u"txtfile", u"/tmp", u"arg"});
    EXPECT_EQ(str(opts.sei.lpClass), u"txtfile");
    EXPECT_TRUE(opts.sei.fMask & SEE_MASK_CLASSNAME);
    EXPECT_EQ(str(opts.sei.lpParameters), u"arg");
}

TEST(Options, WholeMatchesOnly)
{
    EXPECT_TRUE(is_option(u"/WaIt", u"/wait"));
    EXPECT_FALSE(is_option(u"/waits", u"/wait"));
    EXPECT_FALSE(is_option(u"/wai", u"/wait"));
    EXPECT_FALSE(is_option(u"/mi", u"/min"));
}

TEST(Options, OptionWithArgumentAdvancesOntoIt)
{
    std::u16string a0 = u"start", a1 = u"/node", a2 = u"1";
    WCHAR *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    int pos = 1;
    EXPECT_FALSE(is_option_with_arg(argv, &pos, u"/affinity"));
    EXPECT_EQ(pos, 1);
    EXPECT_TRUE(is_option_with_arg(argv, &pos, u"/node"));
    EXPECT_EQ(pos, 2);
}
