// SPDX-License-Identifier: MIT
// File queries: attributes and the first match of a wildcard search.
#include <windows.h>
#include "internal/text.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// The tables below hold UTF-8 bytes, such as "T\xc3\x89x", while the calls take UTF-16, so names
// are converted on the way in and turned back by u8 for comparison.
std::u16string w(const std::string &s) { return moss::utf8_to_utf16(s); }
std::string u8(const std::u16string &s) { return moss::utf16_to_utf8(s); }

// The first match of `pattern`, or "(none)" with the error checked.
std::string first_match(const std::string &pattern, WIN32_FIND_DATAW *data = nullptr)
{
    // Callers that check only the name pass no record; this one takes its place so the search has
    // somewhere to write.
    WIN32_FIND_DATAW local;
    if (!data) data = &local;
    // Cleared first, so the number in "(none:N)" comes from this search and is not left over from
    // an earlier call.
    SetLastError(0);
    HANDLE h = FindFirstFileW(w(pattern).c_str(), data);
    if (h == INVALID_HANDLE_VALUE) return "(none:" + std::to_string(GetLastError()) + ")";
    // The handle can go before the name is read, because the match is held in the caller's record
    // and not in the search.
    EXPECT_TRUE(FindClose(h));
    return u8(data->cFileName);
}

DWORD attributes(const std::string &name, DWORD *error)
{
    // Cleared so that a failed query cannot pass on an older error. The value stored in *error is
    // compared only for missing names.
    SetLastError(0);
    DWORD a = GetFileAttributesW(w(name).c_str());
    *error = GetLastError();
    return a;
}

} // namespace

TEST(FileAttributes, KindsAndMissingParts)
{
    temp_dir t;
    t.write("f.txt", "x");
    t.mkdir("sub");
    const std::string d = dos(t.path());
    DWORD error;
    EXPECT_EQ(attributes(d + "\\sub", &error), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(attributes(d + "\\f.txt", &error), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    // The lookup ignores case: the file on disk is f.txt.
    EXPECT_EQ(attributes(d + "\\F.TXT", &error), (DWORD)FILE_ATTRIBUTE_ARCHIVE);

    // The error tells which part is missing. If only the last name is absent it is
    // ERROR_FILE_NOT_FOUND; if a parent is absent, or is a file as in f.txt\x, it is
    // ERROR_PATH_NOT_FOUND.
    struct row {
        std::string name;
        DWORD error;
    } missing[] = {
        {d + "\\nothing", ERROR_FILE_NOT_FOUND},
        {d + "\\nodir\\f.txt", ERROR_PATH_NOT_FOUND},
        {d + "\\f.txt\\x", ERROR_PATH_NOT_FOUND},
    };
    for (const row &r : missing) {
        EXPECT_EQ(attributes(r.name, &error), INVALID_FILE_ATTRIBUTES) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
}

// The check runs in the child process of EXPECT_EXIT, so giving up root there leaves the other
// tests' rights alone. The child exits with 2 if it could not change user and with 1 if an
// attribute was wrong.
TEST(FileAttributes, ReadOnlyWhenTheUserMayNotWrite)
{
    temp_dir t;
    // After setuid the child no longer owns the directory, so it needs the search permission for
    // others to reach the files.
    std::filesystem::permissions(t.path(), std::filesystem::perms(0755));
    const std::string ro = dos(t.write("ro.txt", "", 0444));
    // Writable by everyone, since the child may be neither the owner nor in the group.
    const std::string rw = dos(t.write("rw.txt", "", 0666));
    // As an unprivileged user, since a privileged one may write anything.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
            bool ok = GetFileAttributesW(w(ro).c_str()) == (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY) &&
                      GetFileAttributesW(w(rw).c_str()) == FILE_ATTRIBUTE_ARCHIVE;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FindFirstFile, WildcardRules)
{
    // `expected` is what first_match returns: the name as stored on disk, or "(none:2)", where 2
    // is ERROR_FILE_NOT_FOUND. In "a*c" the star takes "bbb" of "abbbc", but "abcd" fails because
    // the pattern must reach the end of the name.
    struct row {
        const char *pattern;
        std::vector<std::string> names;
        const char *expected;
    } rows[] = {
        {"*", {"x"}, "."}, // every name, "." and ".." first as on Windows
        {"*.*", {"noext"}, "."},
        {"name.*", {"name"}, "name"}, // a pattern ending in ".*" matches a name with no dot
        {"name.*", {"namex"}, "(none:2)"},
        {"name.*", {"name.tar.gz"}, "name.tar.gz"},
        {"NAME.*", {"name.txt"}, "name.txt"},
        {"t?ol.exe", {"tool.exe"}, "tool.exe"},
        {"t?ol.exe", {"tol.exe"}, "(none:2)"},
        {"a*c", {"abbbc"}, "abbbc"},
        {"a*c", {"abcd"}, "(none:2)"},
        {"*.txt", {"a.txt.bak", "b.TXT"}, "b.TXT"},
        {"*.txt", {"b.txt", "A.txt"}, "A.txt"}, // first in case-folded order
        {"TOOL", {"tool"}, "tool"},
        {"x*", {"y"}, "(none:2)"},
        // Names are passed over by their first two bytes only where those cannot match.
        {"x.*", {"x"}, "x"},
        {"tB*", {"TA", "Tb"}, "Tb"},
        {"t1.*", {"t2", "T1"}, "T1"},
        {"1a*", {"1A"}, "1A"},
        {"ab*", {"a"}, "(none:2)"},
        {"tk*", {"t\xe2\x84\xaa"}, "(none:2)"}, // U+212A is not 'K'
        {"t\xc3\xa9*", {"T\xc3\x89x"}, "T\xc3\x89x"},
    };
    for (const row &r : rows) {
        // A new directory for each row, so a name from an earlier row cannot match.
        temp_dir t;
        for (const std::string &n : r.names) t.write(n, "");
        EXPECT_EQ(first_match(dos(t.path()) + "\\" + r.pattern), r.expected) << r.pattern;
    }
}

TEST(FindFirstFile, FindDataAndDirectories)
{
    temp_dir t;
    std::string f = t.write("Data/Report.txt", "hello");
    // 1000 seconds and 500 nanoseconds after 1970. The small fraction shows that the conversion
    // keeps 100 ns units and does not round to whole seconds.
    timespec times[2] = {{1000, 0}, {0, 500}}; // access, modification
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    t.mkdir("Data/Sub.d");
    const std::string d = dos(t.path());

    WIN32_FIND_DATAW data;
    EXPECT_EQ(first_match(d + "\\data\\report.*", &data), "Report.txt");
    EXPECT_EQ(data.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    const uint64_t epoch = 116444736000000000ull; // 1970-01-01 in 100 ns units since 1601
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    auto value = [](FILETIME ft) { return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime; };
    // 500 ns are 5 units of 100 ns; the 1000 seconds below are 1000 * 10000000 units.
    EXPECT_EQ(value(data.ftLastWriteTime), epoch + 5);
    EXPECT_EQ(value(data.ftLastAccessTime), epoch + 1000 * 10000000ull);
    EXPECT_EQ(data.cAlternateFileName[0], 0);

    // The same record is used again, so the attributes checked next must have been overwritten by
    // this search.
    EXPECT_EQ(first_match(d + "\\Data\\sub.*", &data), "Sub.d");
    EXPECT_EQ(data.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);

    // 3 is ERROR_PATH_NOT_FOUND: the directory to search is missing, at whatever depth. A
    // directory that exists but has no match gives 2.
    EXPECT_EQ(first_match(d + "\\nodir\\*"), "(none:3)");
    EXPECT_EQ(first_match(d + "\\nodir\\deeper\\*"), "(none:3)");
    EXPECT_EQ(first_match(d + "\\DATA\\nodir\\*"), "(none:3)");
    EXPECT_EQ(first_match(d + "\\data\\report.txt\\*"), "(none:3)"); // a file, not a directory
    // The directory exists, but nothing follows the last backslash, so there is no name to find.
    EXPECT_EQ(first_match(d + "\\Data\\"), "(none:2)");
    // A drive's root has no "." or "..".
    std::string root = first_match("C:\\*");
    // What the root holds depends on the host, so the test only rules out the two dot entries.
    EXPECT_NE(root, ".");
    EXPECT_NE(root, "..");
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}
