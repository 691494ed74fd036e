// SPDX-License-Identifier: MIT
// The host layer's base: environment, code pages, formatted messages, strings, modules,
// string comparison and the runtime's command-line splitting.
#include <windows.h>
#include "internal/cmdline.h"
#include "internal/environment.h"
#include "moss_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using moss::split_command_line;

// The return value has two meanings. When the value fits, it is the length without the terminator;
// when it does not, it is the size to allocate, terminator included. For "abc" that is 3 and 4.
TEST(Environment, GetEnvironmentVariableReturnsWhatTheWin32DocumentationGives)
{
    ::setenv("MOSS_T_VALUE", "abc", 1);
    ::setenv("MOSS_T_EMPTY", "", 1);
    ::unsetenv("MOSS_T_MISSING");
    WCHAR buf[8];

    EXPECT_EQ(GetEnvironmentVariableW(u"MOSS_T_VALUE", buf, 8), 3u);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(GetEnvironmentVariableW(u"MOSS_T_VALUE", nullptr, 0), 4u);
    EXPECT_EQ(GetEnvironmentVariableW(u"MOSS_T_VALUE", buf, 3), 4u); // too small: size with terminator
    // Names match without regard to case.
    EXPECT_EQ(GetEnvironmentVariableW(u"moss_t_value", buf, 8), 3u);

    // An empty value still needs one unit for its terminator, so the size query gives 1, while a
    // missing variable gives 0.
    EXPECT_EQ(GetEnvironmentVariableW(u"MOSS_T_EMPTY", nullptr, 0), 1u);
    // A copied empty value returns 0, the same number as a failure, and the last error alone tells
    // the two apart. The 1234 put there first shows that the call itself resets it to 0.
    SetLastError(1234);
    EXPECT_EQ(GetEnvironmentVariableW(u"MOSS_T_EMPTY", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), 0u);

    EXPECT_EQ(GetEnvironmentVariableW(u"MOSS_T_MISSING", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
}

// Both spellings exist on the host at once, so a lookup that took the first match without regard
// to case would answer one of the two queries wrongly. Both values have 5 letters, so the length
// proves nothing and the text comparison decides.
TEST(Environment, AnExactMatchWinsOverOneThatDiffersInCase)
{
    ::setenv("Moss_T_Case", "mixed", 1);
    ::setenv("MOSS_T_CASE", "upper", 1);
    WCHAR buf[16];
    ASSERT_EQ(GetEnvironmentVariableW(u"MOSS_T_CASE", buf, 16), 5u);
    EXPECT_EQ(std::u16string(buf), u"upper");
    ASSERT_EQ(GetEnvironmentVariableW(u"Moss_T_Case", buf, 16), 5u);
    EXPECT_EQ(std::u16string(buf), u"mixed");
}

// Every variable of the hand-over is the layer's own: a Win32 caller never
// reads one, and no child is given one the caller's environment holds.
TEST(Environment, NoHandoverVariableIsReadOrPassedOn)
{
    for (const char *name :
         {moss::handover_cmdline, moss::handover_startup, moss::handover_pid, moss::handover_image}) {
        ::setenv(name, "1", 1);
        WCHAR buf[8];
        // Widens the name one byte to one unit, which is correct as long as the names are ASCII.
        std::u16string wide(name, name + strlen(name));
        EXPECT_EQ(GetEnvironmentVariableW(wide.c_str(), buf, 8), 0u) << name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND) << name;
        // The list can hold null entries, hence the check before a string is built from one.
        for (char *entry : moss::child_environment())
            if (entry) {
                // A reverse search limited to position 0 returns 0 exactly when the entry starts
                // with "name=", so anything but 0 means the child is not given the variable.
                EXPECT_NE(std::string(entry).rfind(std::string(name) + "=", 0), 0u) << name;
            }
        ::unsetenv(name);
    }
    // A longer name that merely starts like one is an ordinary variable.
    EXPECT_FALSE(moss::is_handover_variable(std::string(moss::handover_image) + "X=1"));
}

extern "C" int _initialize_wide_environment(void);
extern "C" WCHAR **_get_initial_wide_environment(void);

// The runtime's wide environment holds every entry of the host's, in order:
// ASCII ones, UTF-8 ones, and bytes that are not UTF-8 kept as their units.
TEST(Environment, TheWideEnvironmentHoldsEveryEntryConverted)
{
    setenv("MOSS_WIDE_A", "plain", 1);
    setenv("MOSS_WIDE_B", "caf\xc3\xa9", 1);
    // A lone 0xff cannot occur in UTF-8. It is expected back as the unit 0xdc00 + 0xff = 0xdcff,
    // which keeps the byte recoverable.
    setenv("MOSS_WIDE_C", "x\xffy", 1);
    // Non-ASCII after whole blocks of ASCII, and a character of two units.
    setenv("MOSS_WIDE_D", "0123456789abcdefghijklmnopqrst\xf0\x9f\x98\x80!", 1);
    setenv("MOSS_WIDE_E", "", 1);
    // The variables are set before this call so that they are among the host entries it converts.
    ASSERT_EQ(_initialize_wide_environment(), 0);
    std::vector<std::u16string> wide;
    // The array ends with a null pointer, as the host's environ does. The entries are copied into
    // strings, so the searches below do not depend on the runtime's storage.
    for (WCHAR **e = _get_initial_wide_environment(); *e; e++) wide.emplace_back(*e);
    size_t host = 0;
    for (char **e = environ; *e; e++) host++;
    // Comparing the counts catches an entry that was dropped or added, which the searches for five
    // known names would miss.
    EXPECT_EQ(wide.size(), host);
    auto has = [&](const std::u16string &entry) { return std::find(wide.begin(), wide.end(), entry) != wide.end(); };
    EXPECT_TRUE(has(u"MOSS_WIDE_A=plain"));
    EXPECT_TRUE(has(u"MOSS_WIDE_B=caf\u00e9"));
    EXPECT_TRUE(has(std::u16string(u"MOSS_WIDE_C=x") + (char16_t)0xdcff + u"y"));
    EXPECT_TRUE(has(u"MOSS_WIDE_D=0123456789abcdefghijklmnopqrst\U0001F600!"));
    EXPECT_TRUE(has(u"MOSS_WIDE_E="));
    for (const char *n : {"MOSS_WIDE_A", "MOSS_WIDE_B", "MOSS_WIDE_C", "MOSS_WIDE_D", "MOSS_WIDE_E"}) unsetenv(n);
}

TEST(CodePages, InvalidUtf8BecomesReplacementCharacters)
{
    // The literal is split because a hex escape takes in all hex digits that follow: "\xffb" would
    // be read as one escape. The invalid parts are a stray 0xff, a three-byte character cut after
    // two bytes, and the encoded surrogate U+D800.
    const char bytes[] =
        "a\xff"
        "b\xe2\x82"
        "c\xed\xa0\x80";
    WCHAR buf[32];
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes, -1, buf, 32);
    ASSERT_GT(n, 0);
    // With a length of -1 the input runs to its terminator, which is converted and counted too, so
    // the text is one unit shorter than n.
    std::u16string s(buf, (size_t)n - 1);
    EXPECT_EQ(s.substr(0, 2), u"a\xfffd");
    // Finding 'b' at index 2 proves that the stray byte became a single unit. How many
    // replacements the two longer sequences give is left open; 'c' just has to survive them.
    EXPECT_EQ(s[2], u'b');
    EXPECT_NE(s.find(u'c'), std::u16string::npos);
    // This conversion differs from the wide environment's: bad bytes must not turn into surrogate
    // units such as 0xdcff here.
    for (char16_t c : s) EXPECT_TRUE(c < 0xd800 || c > 0xdfff);
}

TEST(CodePages, WideToBytesAsksForTheSizeThenConverts)
{
    const WCHAR text[] = u"h\u00e9\u20ac\U0001F600";
    int n = WideCharToMultiByte(GetOEMCP(), 0, text, -1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(n, 1 + 2 + 3 + 4 + 1);
    std::string out((size_t)n, '\0');
    EXPECT_EQ(WideCharToMultiByte(65010, 0, text, -1, out.data(), n, nullptr, nullptr), n);
    // The explicit length of 11 brings the terminator into the comparison; without it the expected
    // string would stop after 10 bytes.
    EXPECT_EQ(out, std::string("h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 11));
    // An unpaired surrogate becomes U+FFFD.
    const WCHAR lone[] = {0xd800, u'x', 0};
    // An explicit length of 2 leaves the terminator out: three bytes for U+FFFD and one for 'x'.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, out.data(), n, nullptr, nullptr), 4);
    EXPECT_EQ(out.substr(0, 4), "\xef\xbf\xbdx");
    // A code page the layer does not convert to is refused with an error, even for a mere size
    // query.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, text, -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(MessageFormatting, SystemTextsWithInserts)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter receives the address of this
    // pointer, hence the cast, and the text it is set to must be released with LocalFree.
    LPWSTR text = nullptr;
    // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last parameter an array of pointer-sized values
    // instead of a va_list, so %1 is args[0].
    DWORD_PTR args[] = {(DWORD_PTR)u"C:\\x.exe"};
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    ASSERT_GT(FormatMessageW(flags, nullptr, ERROR_BAD_EXE_FORMAT, 0, (LPWSTR)&text, 0, (va_list *)args), 0u);
    EXPECT_EQ(std::u16string(text), u"C:\\x.exe is not a valid Win32 application.\n");
    LocalFree(text);

    ASSERT_GT(FormatMessageW(flags, nullptr, ERROR_ENVVAR_NOT_FOUND, 0, (LPWSTR)&text, 0, (va_list *)args), 0u);
    EXPECT_EQ(std::u16string(text), u"The system could not find the environment option that was entered.\n");
    LocalFree(text);

    text = nullptr;
    EXPECT_EQ(FormatMessageW(flags, nullptr, 9999, 0, (LPWSTR)&text, 0, (va_list *)args), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
}

TEST(MessageFormatting, FormatEscapesFromAString)
{
    WCHAR buf[64];
    DWORD_PTR args[] = {(DWORD_PTR)u"one", (DWORD_PTR)u"two"};
    DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    // Traced: %2 gives "two", %1!s! gives "one" through an explicit string format, %% gives one
    // percent sign, %n gives "\r\n", and %0 ends the message, so "ignored" is dropped.
    ASSERT_GT(FormatMessageW(flags, u"%2-%1!s! 100%% %n%0ignored", 0, 0, buf, 64, (va_list *)args), 0u);
    EXPECT_EQ(std::u16string(buf), u"two-one 100% \r\n");
    // A text that does not fit fails as a whole, unlike LoadStringW, which cuts it and succeeds.
    EXPECT_EQ(FormatMessageW(flags, u"too long for the buffer", 0, 0, buf, 4, (va_list *)args), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST(Strings, LoadStringCutsToTheBufferAndReportsMissingIds)
{
    WCHAR buf[2048];
    HINSTANCE self = GetModuleHandleW(nullptr);
    EXPECT_EQ(LoadStringW(self, 104, buf, 2048), 66);
    EXPECT_EQ(std::u16string(buf), u"Could not translate the specified Unix filename to a DOS filename.");
    // Room for 6 units holds 5 of the text and the terminator. The result is the number copied, so
    // it does not tell the caller that 61 units are missing.
    EXPECT_EQ(LoadStringW(self, 104, buf, 6), 5);
    EXPECT_EQ(std::u16string(buf), u"Could");
    EXPECT_EQ(LoadStringW(self, 101, buf, 2048), 1425);
    EXPECT_EQ(LoadStringW(self, 102, buf, 2048), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST(Modules, OwnImageHeaderAndExportsByName)
{
    // A module handle is the address of the module's image, so the headers can be read straight
    // through it.
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(GetModuleHandleW(nullptr));
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    // e_lfanew is an offset in bytes from the start of the image, so it is added to a char pointer
    // and not to the structure pointer.
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(reinterpret_cast<const char *>(dos) + dos->e_lfanew);
    EXPECT_EQ(nt->Signature, (DWORD)IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);

    // A name without an extension means the .dll, and case is ignored; all three spellings must
    // give the same handle.
    HMODULE k32 = GetModuleHandleA("KERNEL32");
    ASSERT_NE(k32, nullptr);
    EXPECT_EQ(GetModuleHandleA("kernel32.dll"), k32);
    EXPECT_EQ(GetModuleHandleW(u"Kernel32.DLL"), k32);
    EXPECT_NE(GetProcAddress(k32, "moss_get_dos_file_name"), nullptr);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(GetProcAddress(ntdll, "__moss_dbg_header"), nullptr);
    EXPECT_EQ(GetModuleHandleA("advapi32"), nullptr);
}

// The errors of a failed module or export lookup have their system texts, as
// every error the layer gives does.
TEST(Modules, FailedLookupsGiveErrorsWithTexts)
{
    // No inserts are passed, so FORMAT_MESSAGE_IGNORE_INSERTS keeps a %1 in a system text from
    // being looked up. The text goes into the caller's buffer, whose size is given in units.
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    WCHAR text[128];
    ASSERT_EQ(GetModuleHandleW(u"advapi32.dll"), nullptr);
    // The error is saved at once, because the lookups that follow may replace it.
    DWORD module_error = GetLastError();
    ASSERT_EQ(GetProcAddress(GetModuleHandleA("kernel32"), "NoSuchExport"), nullptr);
    DWORD export_error = GetLastError();
    ASSERT_GT(FormatMessageW(flags, nullptr, module_error, 0, text, 128, nullptr), 0u);
    EXPECT_EQ(std::u16string(text), u"The specified module could not be found.\n");
    ASSERT_GT(FormatMessageW(flags, nullptr, export_error, 0, text, 128, nullptr), 0u);
    EXPECT_EQ(std::u16string(text), u"The specified procedure could not be found.\n");
}

TEST(Strings, CompareIgnoringCase)
{
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"/WAIT", -1, u"/wait", -1), CSTR_EQUAL);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"\u00c9T\u00c9", -1, u"\u00e9t\u00e9", -1),
              CSTR_EQUAL);
    // The shorter string is a prefix of the other and sorts first. In the next check the second
    // character already decides, 'x' after 'w', whatever the lengths.
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"/w", -1, u"/wait", -1), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"/x", -1, u"/wait", -1), CSTR_GREATER_THAN);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"A", -1, u"a", -1), CSTR_LESS_THAN);
}

// One command line and the arguments expected from it, with the program name at index 0.
struct split_case {
    std::u16string line;
    std::vector<std::u16string> args;
};

class Splitting : public ::testing::TestWithParam<split_case> {};

TEST_P(Splitting, FollowsTheRuntimeRules) { EXPECT_EQ(split_command_line(GetParam().line), GetParam().args); }

// Before a quote, backslashes pair up: two give one backslash and the quote still toggles, so
// a\\"b c" is a\b c; three give one backslash and a literal quote. Elsewhere they stand for
// themselves. Inside quotes a doubled quote is one literal quote, an unclosed quote runs to the
// end of the line, and a leading blank makes the program name empty. Wildcards are not expanded.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Splitting,
    ::testing::Values(split_case{u"prog a b", {u"prog", u"a", u"b"}},
                      split_case{u"\"C:\\my dir\\prog\" x", {u"C:\\my dir\\prog", u"x"}},
                      // argv[0]: backslashes literal, quotes toggle anywhere.
                      split_case{u"C:\\a\\\"b c\" d", {u"C:\\a\\b c", u"d"}}, split_case{u" lead", {u"", u"lead"}},
                      split_case{u"p \"a b\"\t\tc", {u"p", u"a b", u"c"}},
                      split_case{u"p a\\\\\"b c\"", {u"p", u"a\\b c"}}, split_case{u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
                      split_case{u"p a\\\\b", {u"p", u"a\\\\b"}}, split_case{u"p \"a\"\"b\"", {u"p", u"a\"b"}},
                      split_case{u"p \"\"", {u"p", u""}}, split_case{u"p \"open", {u"p", u"open"}},
                      split_case{u"p *.txt ?", {u"p", u"*.txt", u"?"}}));

TEST(CommandLine, QuotingGivesEachArgumentBack)
{
    // Each value is a case where plain joining would fail: an empty argument vanishes, blanks and
    // tabs split, and the final backslash of "sp ace\" would escape the closing quote unless it is
    // doubled.
    std::vector<std::u16string> args = {u"plain",   u"",         u"a b",    u"tab\there",   u"q\"uote",
                                        u"trail\\", u"sp ace\\", u"\\\\\"", u"\u00e9\u20ac"};
    // The program name follows rules of its own, so a plain word takes its place and the quoted
    // arguments start at index 1.
    std::u16string line = u"prog";
    for (auto &a : args) line += u" " + moss::quote_argument(a);
    auto got = split_command_line(line);
    // Must stop the test on a mismatch, since the loop indexes got by the number of arguments.
    ASSERT_EQ(got.size(), args.size() + 1);
    for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(got[i + 1], args[i]) << i;
}
