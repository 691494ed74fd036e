// SPDX-License-Identifier: MIT
// Paths on the host: the full-path rules, the current directory, the mapping
// of DOS paths to host paths (the device and verbatim prefixes too), what a
// lookup finds, and the translation of host file names.
#include <windows.h>
#include "internal/text.h"
#include "internal/paths.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

std::u16string w(const std::string &s) { return moss::utf8_to_utf16(s); }
std::string u8(const std::u16string &s) { return moss::utf16_to_utf8(s); }

// Runs the test inside a fresh temporary directory and comes back after.
class PathTest : public ::testing::Test {
protected:
    std::string cwd_dos() const { return dos(dir_.path()); }

    current_temp_dir dir_;
};

std::u16string full_path(const std::u16string &name)
{
    WCHAR buf[1024];
    DWORD n = GetFullPathNameW(name.c_str(), 1024, buf, nullptr);
    if (!n || n >= 1024) return u"(failed)";
    EXPECT_EQ(n, wcslen(buf));
    return buf;
}

} // namespace

TEST_F(PathTest, FullPathRules)
{
    const std::string cwd = cwd_dos();
    struct row {
        const char *name;
        std::string expected;
    } rows[] = {
        {"a/b\\c", cwd + "\\a\\b\\c"},
        {".", cwd},
        {".\\", cwd + "\\"},
        {"..\\x", dos(std::filesystem::path(dir_.path()).parent_path().string()) + "\\x"},
        {"\\x", "C:\\x"},
        {"/x/y", "C:\\x\\y"},
        {"C:x", cwd + "\\x"},
        {"c:x", cwd + "\\x"},
        {"C:", cwd},
        {"D:x", "D:\\x"},
        {"C:\\", "C:\\"},
        {"C:/Dir/File.TXT", "C:\\Dir\\File.TXT"},
        {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
        {"C:\\a\\.", "C:\\a"},
        {"C:\\a\\b\\..\\", "C:\\a\\"},
        {"C:\\..\\..\\a", "C:\\a"},
        {"\\..", "C:\\"},
        {"C:\\a\\\\b", "C:\\a\\b"},
        // Dots and blanks: a single trailing dot of any segment goes; at the
        // end of a name without a final separator, all trailing dots and blanks.
        {"C:\\a.\\b", "C:\\a\\b"},
        {"C:\\a..\\b", "C:\\a..\\b"},
        {"C:\\...\\b", "C:\\...\\b"},
        {"C:\\a\\b. . .", "C:\\a\\b"},
        {"C:\\a\\b.", "C:\\a\\b"},
        {"C:\\a\\b \\", "C:\\a\\b \\"},
        {"C:\\a\\b.\\", "C:\\a\\b\\"},
        {"C:\\a\\b.c", "C:\\a\\b.c"},
        {"\\\\srv\\share\\x\\..\\..\\y", "\\\\srv\\share\\y"},
    };
    for (const row &r : rows) EXPECT_EQ(u8(full_path(w(r.name))), r.expected) << r.name;
}

TEST_F(PathTest, FullPathReturnValuesAndFilePart)
{
    const std::u16string name = u"C:\\abc\\def.txt"; // 14 units
    WCHAR buf[32];
    std::fill(std::begin(buf), std::end(buf), u'#');

    // Too small, by one and entirely: the size needed with the terminator, buffer untouched.
    EXPECT_EQ(GetFullPathNameW(name.c_str(), 14, buf, nullptr), 15u);
    EXPECT_EQ(buf[0], u'#');
    EXPECT_EQ(GetFullPathNameW(name.c_str(), 0, nullptr, nullptr), 15u);

    // Exact fit: the length without the terminator.
    LPWSTR part = nullptr;
    EXPECT_EQ(GetFullPathNameW(name.c_str(), 15, buf, &part), 14u);
    EXPECT_EQ(std::u16string(buf), name);
    EXPECT_EQ(buf[15], u'#');
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::u16string(part), u"def.txt");

    // A name that ends in a separator has no file part.
    part = buf;
    EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\", 32, buf, &part), 7u);
    EXPECT_EQ(part, nullptr);

    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(u"", 32, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

TEST_F(PathTest, CurrentDirectoryIsTheHostsOnDriveC)
{
    const std::u16string cwd = w(cwd_dos());
    WCHAR buf[1024];
    EXPECT_EQ(GetCurrentDirectoryW(1024, buf), cwd.size());
    EXPECT_EQ(std::u16string(buf), cwd);
    EXPECT_EQ(GetCurrentDirectoryW((DWORD)cwd.size(), buf), cwd.size() + 1);

    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(GetCurrentDirectoryW(1024, buf), 3u);
    EXPECT_EQ(std::u16string(buf), u"C:\\");
}

TEST_F(PathTest, LookupIsExactFirstThenCaseInsensitivePerComponent)
{
    dir_.write("Dir/Tool.exe", "");
    dir_.write("Dir/a", "");
    dir_.write("Dir/A", "");
    const std::u16string base = w(cwd_dos());
    DWORD error = 0;

    EXPECT_EQ(moss::host_path(base + u"\\DIR\\tool.EXE", &error), dir_ / "Dir/Tool.exe");
    // An exact name wins over one that differs only in case.
    EXPECT_EQ(moss::host_path(base + u"\\Dir\\a", &error), dir_ / "Dir/a");
    EXPECT_EQ(moss::host_path(base + u"\\Dir\\A", &error), dir_ / "Dir/A");
    // From the first component without a match on, the rest stays as written.
    EXPECT_EQ(moss::host_path(base + u"\\dir\\Missing\\X.txt", &error), dir_ / "Dir/Missing/X.txt");
    // Relative names are taken against the current directory, with the full-path rules.
    EXPECT_EQ(moss::host_path(u"dir/./TOOL.exe.", &error), dir_ / "Dir/Tool.exe");
    EXPECT_EQ(moss::host_path(u"C:\\", &error), "/");
    EXPECT_EQ(GetFileAttributesW((base + u"\\dIR\\TOOL.EXE").c_str()), (DWORD)FILE_ATTRIBUTE_ARCHIVE);

    // Beyond ASCII, by the units' folding; no name outside ASCII matches an
    // ASCII one (U+212A KELVIN SIGN is not 'K').
    dir_.write("Dir/\xc3\xa9t\xc3\xa9.txt", "");
    dir_.write(
        "Dir/\xe2\x84\xaa"
        "elvin",
        "");
    EXPECT_EQ(moss::host_path(base + u"\\Dir\\\u00c9T\u00c9.TXT", &error), dir_ / "Dir/\xc3\xa9t\xc3\xa9.txt");
    EXPECT_EQ(moss::host_path(base + u"\\Dir\\KELVIN", &error), dir_ / "Dir/KELVIN");
}

TEST_F(PathTest, HostPathsOfFullNamesAndOfNamesTheRulesChange)
{
    // A name that is full already maps straight to its host path; one that
    // the full-path rules change maps to what they make of it.
    struct row {
        std::u16string dos;
        std::string host;
    } rows[] = {
        {u"C:\\a\\b", "/a/b"},
        {u"c:\\a\\b\\", "/a/b/"},
        {u"C:\\", "/"},
        {u"C:\\a\\\\b", "/a/b"},
        {u"C:\\a\\b\\\\", "/a/b/"},
        {u"C:\\a\\.\\b", "/a/b"},
        {u"C:\\a\\..\\b", "/b"},
        {u"C:\\a\\..", "/"},
        {u"C:\\a.\\b", "/a/b"},
        {u"C:\\a..\\b", "/a../b"},
        {u"C:\\a \\b", "/a /b"},
        {u"C:\\a\\b. .", "/a/b"},
        {u"C:\\a/b", "/a/b"},
        {u"C:/a", "/a"},
        {u"C:\\x\\\u00e9", "/x/\xc3\xa9"},
        {u"C:\\x\\a\xdc80\\b", "/x/a\x80/b"},         // a host byte that is not UTF-8
        {u"C:\\x\\a\xd800\\b", "/x/a\xef\xbf\xbd/b"}, // an unpaired surrogate no host gave
    };
    for (const row &r : rows) {
        DWORD error = 0;
        EXPECT_EQ(moss::host_path_as_written(r.dos, &error), r.host) << u8(r.dos);
    }
}

TEST_F(PathTest, OnlyDriveCNamesAnything)
{
    for (const char16_t *name :
         {u"D:\\tmp", u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share", u"\\\\.\\pipe\\x", u""}) {
        DWORD error = 0;
        EXPECT_FALSE(moss::host_path(name, &error).has_value()) << u8(name);
        EXPECT_EQ(error, (DWORD)ERROR_PATH_NOT_FOUND) << u8(name);
    }
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(u"D:\\tmp"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(PathTest, DosFileNameOfHostNames)
{
    using fn_t = WCHAR *(*)(const char *);
    auto get = reinterpret_cast<fn_t>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("KERNEL32"), "moss_get_dos_file_name")));
    ASSERT_NE(get, nullptr);
    dir_.write("sub/f.txt", "");
    std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "ln");
    dir_.write("real/inner/x", "");
    std::filesystem::create_directory_symlink(dir_ / "real/inner", dir_ / "deep");
    auto translate = [&](const std::string &name) -> std::string {
        WCHAR *r = get(name.c_str());
        if (!r) return "(null)";
        std::string s = u8(r);
        HeapFree(GetProcessHeap(), 0, r);
        return s;
    };
    const std::string cwd = cwd_dos();
    struct row {
        std::string name, expected;
    } rows[] = {
        {dir_ / "sub/f.txt", cwd + "\\sub\\f.txt"},
        {"sub//./../sub/f.txt", cwd + "\\sub\\f.txt"},
        {"sub/", cwd + "\\sub"},
        {"nofile", cwd + "\\nofile"},             // the file need not exist
        {"deep/../f.txt", cwd + "\\real\\f.txt"}, // ".." after a link: the target's parent
        {"deep/..", cwd + "\\real"},
        {"deep/../../sub/./f.txt", cwd + "\\sub\\f.txt"},
        {"ln/f.txt", cwd + "\\ln\\f.txt"}, // without "..", a link stays as written
        {"gone/../f.txt", "(null)"},       // what ".." climbs out of must exist
        {"/", "C:\\"},
        {"/start-no-such-file", "C:\\start-no-such-file"}, // directly under the root
        {"\xc3\xa9t\xc3\xa9", cwd + "\\\xc3\xa9t\xc3\xa9"},
        {"nodir/f.txt", "(null)"},
        {"sub/f.txt/x", "(null)"}, // the "directory" is a file
        {"", "(null)"},
        {"a\\b", cwd + "\\a\xef\x81\x9c"
                       "b"},                 // a backslash in a name is no separator
        {"doc.", cwd + "\\doc\xef\x80\xae"}, // nor is a trailing dot stripped
        {"bad\xff", cwd + "\\bad\xff"},      // not UTF-8: its bytes come back as they are
    };
    for (const row &r : rows) EXPECT_EQ(translate(r.name), r.expected) << r.name;
}

// Every host name has a DOS name that leads back to it and only to it: what a
// Win32 name cannot hold (a backslash, ": * ? " < > |", control characters,
// trailing dots and blanks) is carried by U+F000 plus its byte, and a host
// character that is itself such a code by its bytes' escapes. Each name is
// made as a file and as a directory, and its DOS name is what every call that
// hands out host names gives: moss_get_dos_file_name, FindFirstFileW, the
// current directory, and the full path of a name in it; each leads back.
TEST_F(PathTest, HostNamesHaveDosNamesThatLeadBack)
{
    using fn_t = WCHAR *(*)(const char *);
    auto get = reinterpret_cast<fn_t>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("KERNEL32"), "moss_get_dos_file_name")));
    ASSERT_NE(get, nullptr);
    struct row {
        std::string host;
        std::u16string dos;
    } rows[] = {
        {"plain.txt", u"plain.txt"}, // ordinary names do not change
        {"a..b", u"a..b"},
        {".hidden", u".hidden"},
        {" lead", u" lead"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
        {"a\\b", u"a\uf05cb"},
        {"c:*?\"<>|d", u"c\uf03a\uf02a\uf03f\uf022\uf03c\uf03e\uf07cd"},
        {"x\x01y\x1fz\t", u"x\uf001y\uf01fz\uf009"},
        {"doc.", u"doc\uf02e"},
        {"sp ", u"sp\uf020"},
        {"a. .", u"a\uf02e\uf020\uf02e"},
        {"...", u"\uf02e\uf02e\uf02e"},
        {"bad\xff", u"bad\xdcff"},               // not UTF-8: the byte rule's escape
        {"\xef\x80\xae", u"\xdcef\xdc80\xdcae"}, // U+F02E itself, by its bytes
        {"\xef\x80\xaa.", u"\xdcef\xdc80\xdcaa\uf02e"},
        {"\xef\x81\x81", u"\uf041"}, // a private-use character no code uses
        {"\xef\x80\xaf", u"\uf02f"},
    };
    dir_.mkdir("f");
    const std::u16string files = w(cwd_dos()) + u"\\f\\";
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        dir_.write("f/" + r.host, "");
        dir_.mkdir("d/" + r.host);

        WCHAR *got = get(("f/" + r.host).c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::u16string(got), files + r.dos);
        HeapFree(GetProcessHeap(), 0, got);

        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((files + r.dos).c_str(), &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FindClose(h);
        EXPECT_EQ(std::u16string(data.cFileName), r.dos);
        DWORD error = 0;
        EXPECT_EQ(moss::host_path(files + r.dos, &error), dir_ / ("f/" + r.host));
        EXPECT_EQ(GetFileAttributesW((files + r.dos).c_str()), (DWORD)FILE_ATTRIBUTE_ARCHIVE);

        ASSERT_EQ(chdir((dir_ / ("d/" + r.host)).c_str()), 0);
        const std::u16string here = w(cwd_dos()) + u"\\d\\" + r.dos;
        WCHAR buf[1024];
        EXPECT_EQ(GetCurrentDirectoryW(1024, buf), here.size());
        EXPECT_EQ(std::u16string(buf), here);
        EXPECT_EQ(full_path(u"x"), here + u"\\x");
        EXPECT_EQ(moss::host_path(u"x", &error), dir_ / ("d/" + r.host + "/x"));
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Everything in the folder, by wildcard: the one name of each file.
    std::vector<std::u16string> found;
    for (const row &r : rows) {
        WIN32_FIND_DATAW data;
        std::u16string pattern = r.dos;
        pattern[0] = u'?';
        HANDLE h = FindFirstFileW((files + pattern).c_str(), &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << r.host;
        FindClose(h);
        EXPECT_EQ(std::u16string(data.cFileName).substr(1), r.dos.substr(1)) << r.host;
    }
}

// A DOS name typed by hand means what it always did: a character Win32 names
// do not hold goes to the host as it stands, a dot or blank at the end goes by
// the full-path rules, and a code that no host name is given (U+F000, U+F02F)
// or one that would make "." or ".." of a name is taken as its character.
TEST_F(PathTest, DosNamesTypedByHandKeepTheirMeaning)
{
    struct row {
        std::u16string dos;
        std::string host;
    } rows[] = {
        {u"C:\\x\\a:b", "/x/a:b"},
        {u"C:\\x\\doc.", "/x/doc"},
        {u"C:\\x\\sp ", "/x/sp"},
        {u"C:\\x\\a\uf03ab", "/x/a:b"},
        {u"\\\\?\\C:\\x\\doc.", "/x/doc."},
        {u"C:\\x\\\uf000", "/x/\xef\x80\x80"},
        {u"C:\\x\\a\uf02fb",
         "/x/a\xef\x80\xaf"
         "b"},
        {u"C:\\x\\\uf02e\uf02e\\y", "/x/\xef\x80\xae\xef\x80\xae/y"},
        {u"C:\\x\\\uf02e", "/x/\xef\x80\xae"},
    };
    for (const row &r : rows) {
        DWORD error = 0;
        EXPECT_EQ(moss::host_path_as_written(r.dos, &error), r.host) << u8(r.dos);
    }
}

// Lookups reuse a directory's listing while its stat shows no change. Each
// scenario warms the listing of its own directory, changes the directory and
// looks again; every answer must be the disk's.
namespace {

// FindFirstFileW's first match, "-" for none.
std::string query_pattern(const std::u16string &pattern)
{
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return "-";
    FindClose(h);
    return u8(data.cFileName);
}

// What a query under `t` gives: for a pattern, the first match; for a name,
// the host name (relative to `t`) it resolves to when that exists, else "-".
std::string query(const temp_dir &t, const std::string &q)
{
    const std::u16string name = w(dos(t.path()) + "\\" + q);
    if (q.find('*') != std::string::npos) return query_pattern(name);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return "-";
    DWORD error = 0;
    std::optional<std::string> p = moss::host_path(name, &error);
    return p ? p->substr(t.path().size() + 1) : "(no host path)";
}

namespace fs = std::filesystem;

struct step {
    std::function<void(const std::string &dir)> change;      // none for the first look
    std::vector<std::pair<std::string, std::string>> expect; // query, answer
};

struct scenario {
    const char *what;
    std::vector<std::string> files;
    std::vector<step> steps;
};

void touch(const std::string &p) { std::ofstream(p).put('x'); }

// Lets the directories settle: a listing is cached only for a directory whose
// last change is some time past, and the scenarios are about cached listings.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

} // namespace

TEST(DirectoryListings, NeverStaleAcrossAChange)
{
    const scenario scenarios[] = {
        {"created",
         {"Tool.exe"},
         {{nullptr, {{"tool.*", "Tool.exe"}, {"TOOL.BAT", "-"}}},
          {[](const std::string &d) { touch(d + "/tool.bat"); }, {{"TOOL.BAT", "tool.bat"}, {"tool.*", "tool.bat"}}}}},
        {"removed",
         {"Tool.exe", "tool.txt"},
         {{nullptr, {{"TOOL.EXE", "Tool.exe"}, {"tool.*", "Tool.exe"}}},
          {[](const std::string &d) { fs::remove(d + "/Tool.exe"); }, {{"TOOL.EXE", "-"}, {"tool.*", "tool.txt"}}}}},
        {"renamed in case only",
         {"Tool.exe"},
         {{nullptr, {{"TOOL.EXE", "Tool.exe"}}},
          {[](const std::string &d) { fs::rename(d + "/Tool.exe", d + "/tool.EXE"); },
           {{"TOOL.EXE", "tool.EXE"}, {"Tool.*", "tool.EXE"}}}}},
        {"a directory on the way renamed",
         {"Sub/f.txt"},
         {{nullptr, {{"SUB\\F.TXT", "Sub/f.txt"}}},
          {[](const std::string &d) { fs::rename(d + "/Sub", d + "/Other"); },
           {{"SUB\\F.TXT", "-"}, {"OTHER\\F.TXT", "Other/f.txt"}}}}},
        {"a directory replaced by another of the same name",
         {"Sub/a.txt"},
         {{nullptr, {{"Sub\\*.txt", "a.txt"}, {"SUB\\A.TXT", "Sub/a.txt"}}},
          {[](const std::string &d) {
               fs::remove_all(d + "/Sub");
               fs::create_directory(d + "/Sub");
               touch(d + "/Sub/b.txt");
           },
           {{"Sub\\*.txt", "b.txt"}, {"SUB\\A.TXT", "-"}, {"sub\\B.TXT", "Sub/b.txt"}}}}},
        {"changes in quick succession",
         {"Tool.exe"},
         {{nullptr, {{"TOOL.BAT", "-"}, {"tool.*", "Tool.exe"}}},
          {[](const std::string &d) { touch(d + "/tool.bat"); }, {{"TOOL.BAT", "tool.bat"}}},
          {[](const std::string &d) { fs::rename(d + "/tool.bat", d + "/tool.cmd"); },
           {{"TOOL.BAT", "-"}, {"TOOL.CMD", "tool.cmd"}}},
          {[](const std::string &d) { fs::remove(d + "/tool.cmd"); }, {{"TOOL.CMD", "-"}, {"tool.*", "Tool.exe"}}},
          // Two changes between two looks.
          {[](const std::string &d) {
               touch(d + "/x.txt");
               fs::rename(d + "/x.txt", d + "/y.txt");
           },
           {{"X.TXT", "-"}, {"Y.TXT", "y.txt"}, {"*.txt", "y.txt"}}}}},
        {"a wildcard lookup that finds nothing after a change",
         {"Tool.exe"},
         {{nullptr, {{"tool.*", "Tool.exe"}, {"TOOL.EXE", "Tool.exe"}}},
          {[](const std::string &d) { fs::rename(d + "/Tool.exe", d + "/Other.exe"); },
           {{"tool.*", "-"}, {"TOOL.EXE", "-"}, {"OTHER.EXE", "Other.exe"}, {"other.*", "Other.exe"}}},
          {[](const std::string &d) { touch(d + "/tool.EXE"); }, {{"tool.*", "tool.EXE"}, {"TOOL.EXE", "tool.EXE"}}}}},
    };
    std::vector<std::unique_ptr<temp_dir>> dirs;
    for (const scenario &s : scenarios) {
        dirs.push_back(std::make_unique<temp_dir>());
        for (const std::string &f : s.files) dirs.back()->write(f, "");
    }
    settle();
    for (size_t k = 0; k < std::size(scenarios); k++) {
        const temp_dir &t = *dirs[k];
        for (size_t n = 0; n < scenarios[k].steps.size(); n++) {
            const step &st = scenarios[k].steps[n];
            if (st.change) st.change(t.path());
            for (const auto &[q, answer] : st.expect)
                EXPECT_EQ(query(t, q), answer) << scenarios[k].what << ", step " << n << ": " << q;
        }
    }
}

// A name made in the current directory after a wildcard lookup found nothing
// there is found all the same, by a lookup and by a wildcard lookup.
TEST(DirectoryListings, TheCurrentDirectoryAfterAWildcardLookupThatFoundNothing)
{
    testing_support::current_temp_dir here;
    here.write("other.txt", "");
    settle();
    EXPECT_EQ(query_pattern(u".\\tool.*"), "-");
    EXPECT_EQ(GetFileAttributesW(u"TOOL.EXE"), INVALID_FILE_ATTRIBUTES);
    touch(here.path() + "/Tool.exe");
    EXPECT_EQ(GetFileAttributesW(u"TOOL.EXE"), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(query_pattern(u"tool.*"), "Tool.exe");
}

TEST(DirectoryListings, NamesOfEveryLength)
{
    // Each name's length is taken from the host's records: every length a
    // name can have, among others of every length, must come back whole,
    // read fresh and cached.
    temp_dir t;
    for (size_t len = 1; len <= 255; len++) t.write(std::string(len, 'n'), "");
    settle();
    for (size_t len = 1; len <= 255; len++) {
        const std::string upper(len, 'N');
        EXPECT_EQ(query(t, upper), std::string(len, 'n')) << len;
        if (len > 1) {
            EXPECT_EQ(query(t, upper.substr(0, len - 1) + "*"), std::string(len - 1, 'n')) << len;
        }
    }
}

// The next read takes the cached listing's buffer only when no caller holds
// that listing: one held across other reads keeps its names.
TEST(DirectoryListings, AHeldListingKeepsItsNamesAcrossOtherReads)
{
    temp_dir a, b;
    a.write("alpha.txt", "");
    b.write("beta.txt", "");
    settle();
    auto names = [](const moss::dir_listing &l) {
        std::vector<std::string> v;
        l.each([&](std::string_view n) {
            if (n != "." && n != "..") v.emplace_back(n);
        });
        return v;
    };
    std::shared_ptr<const moss::dir_listing> held = moss::read_listing(a.path());
    ASSERT_TRUE(held);
    for (int i = 0; i < 3; i++) {
        std::shared_ptr<const moss::dir_listing> other = moss::read_listing(i % 2 ? a.path() + "/" : b.path());
        ASSERT_TRUE(other);
        EXPECT_EQ(names(*other), std::vector<std::string>{i % 2 ? "alpha.txt" : "beta.txt"}) << i;
    }
    EXPECT_EQ(names(*held), std::vector<std::string>{"alpha.txt"});
}

TEST(DirectoryListings, SharedBetweenThreads)
{
    // More directories than listings are cached, so the threads keep
    // replacing each other's listings while they use them.
    const int count = 8;
    std::vector<std::unique_ptr<temp_dir>> dirs;
    for (int k = 0; k < count; k++) {
        dirs.push_back(std::make_unique<temp_dir>());
        dirs.back()->write("Name" + std::to_string(k) + ".txt", "");
    }
    settle();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; n++)
        threads.emplace_back([&, n] {
            for (int i = 0; i < 100; i++) {
                const int k = (i + n) % count;
                const std::string name = "Name" + std::to_string(k) + ".txt";
                if (query(*dirs[k], "NAME" + std::to_string(k) + ".TXT") != name) wrong++;
                if (query(*dirs[k], "name*") != name) wrong++;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DirectoryListings, PseudoFileSystemsAreReadEveryTime)
{
    // /proc changes its entries without moving a directory's times: a
    // descriptor opened after a look must be seen by the next one.
    auto look = [](int fd) { return query_pattern(u"C:\\proc\\self\\fd\\" + w(std::to_string(fd)) + u"*"); };
    const int probe = 907;
    ASSERT_EQ(fcntl(probe, F_GETFD), -1) << "descriptor " << probe << " is taken";
    look(probe); // /proc makes the directory's inode now, stamped with this moment
    settle();
    EXPECT_EQ(look(probe), "-");
    ASSERT_EQ(dup3(0, probe, O_CLOEXEC), probe);
    EXPECT_EQ(look(probe), std::to_string(probe));
    close(probe);
    EXPECT_EQ(look(probe), "-");
}

// "\\?\C:\..." and "\\.\C:\..." (and their forward-slash spellings) name drive
// C: as the plain form does; after "\\?\" the name is taken as it stands.
TEST(DosNames, DeviceAndVerbatimPrefixesNameDriveC)
{
    current_temp_dir dir;
    dir.write("Dir/tool", "x");
    dir.write("Dir/dot.", "x");
    const std::string base = dos(dir.path()).substr(2); // without "C:"
    auto slashes = [](std::string s) {
        for (char &c : s)
            if (c == '\\') c = '/';
        return s;
    };
    const std::string names[] = {
        "\\\\?\\C:" + base + "\\Dir\\tool",          "\\\\.\\C:" + base + "\\Dir\\tool",
        "\\\\?\\c:" + base + "\\dir\\TOOL", // the case of the drive and the names does not matter
        slashes("\\\\?\\C:" + base + "\\Dir\\tool"), slashes("\\\\.\\C:" + base + "\\Dir\\tool"),
        "\\\\.\\C:" + base + "\\Dir\\x\\..\\tool.",
    };
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        DWORD error = 0;
        EXPECT_EQ(moss::host_path(moss::utf8_to_utf16(n), &error), dir / "Dir/tool");
        EXPECT_EQ(GetFileAttributesW(moss::utf8_to_utf16(n).c_str()), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    }
    // Only "\\?\" keeps a trailing dot, and so reaches a host name that has one.
    DWORD error = 0;
    EXPECT_EQ(moss::host_path(moss::utf8_to_utf16("\\\\?\\C:" + base + "\\Dir\\dot."), &error), dir / "Dir/dot.");
    EXPECT_EQ(moss::host_path(moss::utf8_to_utf16("\\\\.\\C:" + base + "\\Dir\\dot."), &error), dir / "Dir/dot");
    for (const char16_t *other : {u"\\\\?\\D:\\x", u"\\\\.\\D:\\x", u"\\\\?\\C", u"\\\\?\\Cx\\y"}) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(other), INVALID_FILE_ATTRIBUTES) << moss::utf16_to_utf8(other);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND) << moss::utf16_to_utf8(other);
    }
}

// A lookup's own stat is the answer, which keeps the Win32 distinctions: a
// missing leaf, a missing directory, a link that leads nowhere (missing, and
// never a sibling that differs from it in case), and a link that is followed.
TEST(DosNames, AttributesOfWhatTheLookupFound)
{
    current_temp_dir dir;
    dir.write("d/Foo", "x");
    std::filesystem::create_symlink(dir / "nowhere", dir / "d/foo");
    std::filesystem::create_symlink(dir / "d", dir / "ln");
    const struct {
        const char16_t *name;
        DWORD attributes, error;
    } rows[] = {
        {u"d\\FOO", FILE_ATTRIBUTE_ARCHIVE, 0},                     // "Foo" and "foo" match: the first in byte order
        {u"d\\foo", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND}, // the link as written, not "Foo"
        {u"d\\Foo", FILE_ATTRIBUTE_ARCHIVE, 0},
        {u"D\\fOO.", FILE_ATTRIBUTE_ARCHIVE, 0},
        {u"LN", FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"d\\missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {u"nodir\\missing", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {u"d\\Foo\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(moss::utf16_to_utf8(r.name));
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(r.name), r.attributes);
        if (r.attributes == INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(GetLastError(), r.error);
        }
    }
}
