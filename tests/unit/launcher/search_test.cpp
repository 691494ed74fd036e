// SPDX-License-Identifier: MIT
// The executable search, called in-process: the current directory, PATH and
// PATHEXT, the probe, and text longer than the working buffers.
#include "start.h"

#include <windows.h>
#include "internal/text.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

using namespace testing_support;

namespace {

std::u16string w(const std::string &s) { return moss::utf8_to_utf16(s); }
std::string u8(const std::u16string &s) { return moss::utf16_to_utf8(s); }

// Each test runs in a fresh current directory with PATH and PATHEXT unset;
// all three come back afterwards.
class Search : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"PATH", "PATHEXT"}) {
            const char *v = getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override
    {
        for (auto &[name, v] : saved_)
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

    static void set_path(const std::string &v) { setenv("PATH", v.c_str(), 1); }
    static void set_pathext(const std::string &v) { setenv("PATHEXT", v.c_str(), 1); }

    // The found path, or "(not found)".
    static std::string search(const std::string &name)
    {
        WCHAR *found = nullptr;
        if (!search_path(w(name).c_str(), &found)) {
            EXPECT_EQ(found, nullptr);
            return "(not found)";
        }
        std::string s = u8(found);
        free(found);
        return s;
    }

    // The DOS form of a path below the current directory.
    std::string here(const std::string &rel = "") const { return dos(cwd_.path()) + (rel.empty() ? "" : "\\" + rel); }

    current_temp_dir cwd_;
    temp_dir other_; // for PATH directories
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Counts the openings of one directory: the probe reads the directory, and an
// attribute query of a missing candidate lists it for a case-insensitive match.
class open_counter {
public:
    explicit open_counter(const std::string &dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Closes are watched as well: the queue merges an event into an equal
        // one before it, and an open followed by a close is never equal.
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    }
    ~open_counter()
    {
        if (fd_ >= 0) close(fd_);
    }
    int count()
    {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t r;
        while ((r = read(fd_, buf, sizeof buf)) > 0)
            for (char *p = buf; p < buf + r; p += sizeof(inotify_event) + ((inotify_event *)p)->len)
                if ((((inotify_event *)p)->mask & IN_OPEN) && !((inotify_event *)p)->len) n++; // the directory itself
        return n;
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace

TEST_F(Search, CurrentDirectoryComesBeforePath)
{
    cwd_.write("tool.exe", "");
    other_.write("a/tool.exe", "");
    set_path(dos(other_ / "a"));
    open_counter path_dir(other_ / "a");
    EXPECT_EQ(search("tool"), here("tool.exe"));
    ASSERT_TRUE(path_dir.ok());
    EXPECT_EQ(path_dir.count(), 0); // the first hit ends the walk
}

TEST_F(Search, OrderOfTries)
{
    // Entries in list order, and within an entry the name as typed, then each
    // extension in PATHEXT order; extensions as written, case included.
    struct row {
        std::vector<std::string> files; // below other_
        std::string path;               // entries below other_, ';'-separated
        const char *pathext;            // null: unset
        std::string name;
        std::string expected; // below other_, or "(not found)"
    } rows[] = {
        {{"a/tool.exe", "b/tool.bat"}, "a;b", nullptr, "tool", "a\\tool.exe"},
        {{"b/tool.exe"}, "a;b", nullptr, "tool", "b\\tool.exe"},
        {{"a/tool.cmd", "a/tool.exe", "a/tool.com"}, "a", nullptr, "tool", "a\\tool.com"},
        {{"a/tool.com", "a/tool.exe"}, "a", ".EXE;.COM", "tool", "a\\tool.EXE"},
        {{"a/tool.exe"}, "a", ".EXE", "tool", "a\\tool.EXE"}, // found case-insensitively, named as PATHEXT says
        {{"a/tool.txt", "a/tool.txt.bat"}, "a", nullptr, "tool.txt", "a\\tool.txt"},
        {{"a/tool.txt.bat", "b/tool.txt"}, "a;b", nullptr, "tool.txt", "a\\tool.txt.bat"},
        {{"a/cmd.exe", "a/cmd.exe.bat"}, "a", nullptr, "cmd.exe", "a\\cmd.exe"},
        // Without a PATHEXT of the host's, the default list ends with an empty
        // entry: a host program, which has no extension, is found, and last.
        {{"a/tool"}, "a", nullptr, "tool", "a\\tool"},
        {{"a/tool", "a/tool.cmd"}, "a", nullptr, "tool", "a\\tool.cmd"},
        {{"a/TOOL"}, "a", nullptr, "tool", "a\\tool"},
        {{"a/tool", "a/tool.com"}, "a", ".EXE;;.COM", "tool", "a\\tool"},
        {{"a/tool"}, "a", ".EXE;", "tool", "a\\tool"},
        // An empty PATHEXT is no list: the search takes its default one.
        {{"a/tool", "a/tool.bat"}, "a", "", "tool", "a\\tool.bat"},
        {{"a/toolEXE", "a/tool.txt"}, "a", "EXE", "tool", "a\\toolEXE"},
        // No name matches tool.*: the directory is passed over without any extension tried.
        {{"a/toolEXE"}, "a", "EXE", "tool", "(not found)"},
        {{"a/x.exe"}, "a", nullptr, "tool", "(not found)"},
    };
    for (const row &r : rows) {
        temp_dir dirs;
        for (const std::string &f : r.files) dirs.write(f, "");
        std::string path;
        for (size_t i = 0, j; i <= r.path.size(); i = j + 1) {
            j = r.path.find(';', i);
            if (j == std::string::npos) j = r.path.size();
            path += (path.empty() ? "" : ";") + dos(dirs / r.path.substr(i, j - i));
        }
        set_path(path);
        if (r.pathext)
            set_pathext(r.pathext);
        else
            unsetenv("PATHEXT");
        std::string expected = r.expected == "(not found)" ? r.expected : dos(dirs.path()) + "\\" + r.expected;
        EXPECT_EQ(search(r.name), expected) << r.name << " in " << r.path << " with " << (r.pathext ? r.pathext : "-");
    }
}

TEST_F(Search, ADirectoryWithoutProbeMatchCostsOneProbe)
{
    other_.write("a/other.exe", "");
    other_.write("b/tool.exe", "");
    set_path(dos(other_ / "a") + ";" + dos(other_ / "b"));
    open_counter a(other_ / "a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(search("tool"), dos(other_ / "b") + "\\tool.exe");
    EXPECT_EQ(a.count(), 1);

    // With a match, each missing extension is one more query of the directory.
    other_.write("a/tool.cmd", "");
    EXPECT_EQ(search("tool"), dos(other_ / "a") + "\\tool.cmd");
    EXPECT_EQ(a.count(), 3); // the probe, tool.bat, tool.com
}

TEST_F(Search, DotAndDirectories)
{
    EXPECT_EQ(search("."), here() + "\\.");
    cwd_.mkdir("dir.d");
    EXPECT_EQ(search("dir.d"), here("dir.d"));
}

TEST_F(Search, PathTargetIsSearchedOnlyInItsDirectory)
{
    cwd_.write("sub/tool.exe", "");
    cwd_.write("other.exe", "");
    other_.write("other.exe", "");
    set_path(dos(other_.path()));
    EXPECT_EQ(search("sub\\tool"), here("sub\\tool.exe"));
    EXPECT_EQ(search("sub/tool.exe"), here("sub\\tool.exe"));
    EXPECT_EQ(search(here("SUB\\TOOL")), here("SUB\\TOOL.exe"));
    EXPECT_EQ(search("sub\\other"), "(not found)");
    EXPECT_EQ(search(".\\other"), here("other.exe"));
    // A trailing backslash leaves an empty stem: the candidates are the extensions alone.
    cwd_.write("sub/.bat", "");
    EXPECT_EQ(search("sub\\"), here("sub\\.bat"));
    EXPECT_EQ(search("https://example.com/x"), "(not found)");
}

TEST_F(Search, QuotesAndSemicolonsInTheSearchList)
{
    other_.write("semi;dir/tool.exe", "");
    other_.write("q\"x/qt.exe", "");
    other_.write("b/late.exe", "");
    const std::string semi = dos(other_ / "semi;dir");

    set_path("\"" + semi + "\"");
    EXPECT_EQ(search("tool"), semi + "\\tool.exe");
    set_path(semi);
    EXPECT_EQ(search("tool"), "(not found)");
    // A quote inside an entry is part of the directory's name.
    set_path(dos(other_ / "q\"x"));
    EXPECT_EQ(search("qt"), dos(other_ / "q\"x") + "\\qt.exe");

    // An unclosed quote makes the rest of the list one entry: here the
    // directory "a;C:" with the rest of the text below it.
    set_path("\"" + dos(other_ / "a") + ";" + dos(other_ / "b"));
    EXPECT_EQ(search("late"), "(not found)");
    const std::string merged = other_.path() + "/a;C:" + other_.path() + "/b";
    std::filesystem::create_directories(merged);
    std::ofstream(merged + "/late.exe");
    EXPECT_EQ(search("late"), dos(merged) + "\\late.exe");
}

// The directory of a path target is the one directory searched: a semicolon
// in it is part of its name, never a separator of a search list, whether
// the target is relative or full, and whatever lies at either half's name.
TEST_F(Search, APathTargetsDirectoryIsOneEntry)
{
    cwd_.write("a;b/tool.exe", "");
    cwd_.write("a/tool.exe", "");
    cwd_.write("b/tool.exe", "");
    cwd_.write("a;b/p.exe", "");
    EXPECT_EQ(search("a;b\\tool.exe"), here("a;b\\tool.exe"));
    EXPECT_EQ(search(here("a;b\\tool.exe")), here("a;b\\tool.exe"));
    EXPECT_EQ(search(here("a;b\\p")), here("a;b\\p.exe"));
    cwd_.write("c;d/x.txt", "");
    cwd_.write("d/q.exe", "");
    EXPECT_EQ(search("c;d\\q"), "(not found)");
}

TEST_F(Search, EmptyEntriesAreSkipped)
{
    other_.write("tool.exe", "");
    set_path(";;" + dos(other_.path()) + ";\"\";");
    EXPECT_EQ(search("tool"), dos(other_.path()) + "\\tool.exe");
    // Tried, an empty entry would name the drive's root, where etc exists and
    // the empty extension finds it.
    set_path(";");
    set_pathext(";");
    EXPECT_EQ(search("etc"), "(not found)");
    set_path("C:\\");
    EXPECT_EQ(search("etc"), "C:\\etc");
}

TEST_F(Search, LengthsOfPathAndPathext)
{
    other_.write("bin/tool.exe", "");
    const std::string bin = dos(other_ / "bin");
    // PATH read into 8190 units: 8189 characters are used whole, 8190 dropped whole.
    auto path_of = [&](size_t total) {
        std::string filler = "C:\\" + std::string(total - bin.size() - 4, 'x');
        std::string p = filler + ";" + bin;
        EXPECT_EQ(p.size(), total);
        return p;
    };
    set_path(path_of(8189));
    EXPECT_EQ(search("tool"), bin + "\\tool.exe");
    set_path(path_of(8190));
    EXPECT_EQ(search("tool"), "(not found)");
    cwd_.write("tool.exe", "");
    EXPECT_EQ(search("tool"), here("tool.exe")); // the current directory is still searched
    std::filesystem::remove(cwd_ / "tool.exe");

    // PATHEXT read into 8192 units: 8191 characters are used, 8192 give the default.
    set_path(bin);
    auto pathext_of = [](size_t total) {
        std::string p;
        while (p.size() + 300 + 5 < total) p += "." + std::string(299, 'e') + ";"; // candidates over 260 units
        p += std::string(total - p.size() - 4, ';');
        p += ".EXE";
        EXPECT_EQ(p.size(), total);
        return p;
    };
    set_pathext(pathext_of(8191));
    EXPECT_EQ(search("tool"), bin + "\\tool.EXE");
    set_pathext(pathext_of(8192));
    EXPECT_EQ(search("tool"), bin + "\\tool.exe");
}

TEST_F(Search, LongNamesEntriesAndCandidates)
{
    // Plain names: 260 characters or more are not searched; 259 are, but no
    // candidate of them fits.
    EXPECT_EQ(search(std::string(260, 'n')), "(not found)");
    EXPECT_EQ(search(std::string(259, 'n')), "(not found)");
    EXPECT_EQ(search(std::string(250, 'n') + ".exe.txt"), "(not found)");

    // An entry over 260 units is skipped, and the walk goes on.
    other_.write("bin/tool.exe", "");
    const std::string bin = dos(other_ / "bin");
    set_path("C:\\" + std::string(300, 'x') + ";\"C:\\" + std::string(300, 'y') + "\";" + bin);
    EXPECT_EQ(search("tool"), bin + "\\tool.exe");

    // Candidates are judged one by one against 260 units with the terminator.
    std::string deep = other_.mkdir("d/" + std::string(100, 'd'));
    const size_t dir_len = dos(deep).size() + 1; // with the backslash
    ASSERT_LT(dir_len, 200u);
    set_path(dos(deep));
    const std::string fits = std::string(259 - dir_len - 4, 'f') + ".txt"; // candidate of 259
    const std::string over = std::string(260 - dir_len - 4, 'o') + ".txt"; // candidate of 260
    std::ofstream(deep + "/" + fits);
    std::ofstream(deep + "/" + over);
    EXPECT_EQ(search(fits), dos(deep) + "\\" + fits);
    EXPECT_EQ(search(over), "(not found)");
    // Too long with .exe, short enough with .x: the long one is skipped, the next tried.
    const std::string stem = std::string(256 - dir_len, 's');
    std::ofstream(deep + "/" + stem + ".exe");
    std::ofstream(deep + "/" + stem + ".x");
    set_pathext(".exe;.x");
    EXPECT_EQ(search(stem), dos(deep) + "\\" + stem + ".x");
}

TEST_F(Search, PathTargetsThatDoNotFit)
{
    cwd_.write("tool.exe", "");
    // Full paths past 8192 units, absolute and relative.
    std::string deep_abs = "C:";
    while (deep_abs.size() < 8200) deep_abs += "\\a";
    EXPECT_EQ(search(deep_abs + "\\tool.exe"), "(not found)");
    std::string deep_rel = ".";
    while (deep_rel.size() < 8200) deep_rel += "\\.";
    EXPECT_EQ(search(deep_rel + "\\tool.exe"), here("tool.exe")); // folds to a short path
    std::string up;
    while (up.size() < 8200) up += "x\\..\\";
    EXPECT_EQ(search(up + "tool.exe"), here("tool.exe"));
    std::string long_rel;
    while (long_rel.size() < 8200) long_rel += "abcdefgh\\";
    EXPECT_EQ(search(long_rel + "tool.exe"), "(not found)");
    // A stem of 260 characters or more.
    EXPECT_EQ(search(".\\" + std::string(300, 's')), "(not found)");
}

TEST_F(Search, FailedFullPathOfTheCurrentDirectory)
{
    // A current directory that no longer exists has no full path: relative
    // names find nothing, absolute PATH entries still work.
    std::string gone = cwd_.mkdir("gone");
    other_.write("tool.exe", "");
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    set_path(dos(other_.path()));
    EXPECT_EQ(search("sub\\tool"), "(not found)");
    EXPECT_EQ(search("tool"), dos(other_.path()) + "\\tool.exe");
}
