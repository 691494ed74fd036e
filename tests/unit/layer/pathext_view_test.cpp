// SPDX-License-Identifier: MIT
// The PATH and PATHEXT that Win32 callers see: PATHEXT the host's when it has
// a non-empty one, else the list a search takes by default and the bare name; PATH the
// host's directories as a DOS list.
#include <windows.h>

#include "internal/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

// PATHEXT and pathext as the case sets them, put back afterwards.
class PathextView : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"PATHEXT", "pathext"})
            if (const char *v = getenv(name)) saved_.emplace_back(name, v);
    }
    void TearDown() override
    {
        unsetenv("PATHEXT");
        unsetenv("pathext");
        for (auto &[k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

} // namespace

// Windows has no empty variables: an empty PATHEXT is as unset.
TEST_F(PathextView, TheHostsValueWinsAndOnlyItsAbsenceOrEmptinessGivesTheDefault)
{
    const struct {
        std::optional<std::string> upper, lower;
        std::u16string seen;
    } cases[] = {
        {std::nullopt, std::nullopt, u".bat;.com;.cmd;.exe;"},
        {".X;.Y", std::nullopt, u".X;.Y"},
        {"", std::nullopt, u".bat;.com;.cmd;.exe;"},
        {";", std::nullopt, u";"},
        {std::nullopt, ".y", u".y"}, // names match without regard to case
    };
    for (const auto &c : cases) {
        unsetenv("PATHEXT");
        unsetenv("pathext");
        if (c.upper) setenv("PATHEXT", c.upper->c_str(), 1);
        if (c.lower) setenv("pathext", c.lower->c_str(), 1);
        std::string label = c.upper.value_or("-") + "/" + c.lower.value_or("-");
        for (const char16_t *name : {u"PATHEXT", u"PathExt"}) {
            EXPECT_EQ(GetEnvironmentVariableW(name, nullptr, 0), c.seen.size() + 1) << label;
            WCHAR buf[64];
            DWORD n = GetEnvironmentVariableW(name, buf, 64);
            EXPECT_EQ(n, c.seen.size()) << label;
            EXPECT_EQ(std::u16string(buf, n), c.seen) << label;
            // A buffer one unit short gets the size needed.
            EXPECT_EQ(GetEnvironmentVariableW(name, buf, (DWORD)c.seen.size()), c.seen.size() + 1) << label;
        }
        // The view is not the host's environment.
        EXPECT_EQ(getenv("PATHEXT") != nullptr, c.upper.has_value()) << label;
    }
}

// The host's PATH as a Win32 caller reads it, and the process's own PATH as it was.
TEST(PathView, AHostListBecomesDosPathsAndAWin32ListStaysAsItIs)
{
    const char *saved = getenv("PATH");
    const std::string host = saved ? saved : "";
    const struct {
        const char *path;
        std::u16string seen;
    } cases[] = {
        {"/usr/local/bin:/usr/bin:/bin", u"C:\\usr\\local\\bin;C:\\usr\\bin;C:\\bin"},
        // Empty entries (the current directory, which a search takes first) go;
        // repeated and trailing slashes fold.
        {":/a::/b//c/:", u"C:\\a;C:\\b\\c"},
        // An absolute entry's ".." resolves on the disk, its "." folds.
        {"/usr/./lib/../bin", u"C:\\usr\\bin"},
        {"/", u"C:\\"},
        {"bin:./x", u"bin;.\\x"},
        // Names by the DOS-name rules: a trailing dot and a quote are codes
        // that lead back to the host's bytes.
        {"/odd./q\"t", u"C:\\odd\uF02E\\q\uF022t"},
        {"/caf\xc3\xa9", u"C:\\caf\u00e9"},
        // Already in Win32 form: a ';', a backslash or a leading drive.
        {"C:\\x;D:\\y", u"C:\\x;D:\\y"},
        {"/a;/b", u"/a;/b"},
        {"C:\\only", u"C:\\only"},
        {"c:/dir", u"c:/dir"},
        {"", u""},
    };
    for (const auto &c : cases) {
        setenv("PATH", c.path, 1);
        WCHAR buf[256];
        DWORD n = GetEnvironmentVariableW(u"Path", buf, 256);
        EXPECT_EQ(std::u16string(buf, n), c.seen) << c.path;
        EXPECT_EQ(GetEnvironmentVariableW(u"PATH", nullptr, 0), c.seen.size() + 1) << c.path;
        EXPECT_STREQ(getenv("PATH"), c.path);
    }
    setenv("PATH", host.c_str(), 1);
}

// A `..` after a symbolic link is the parent of the link's target, as the
// kernel takes it, in absolute and relative entries alike; an entry whose
// part up to its `..` leads nowhere names no directory, and is left out.
TEST(PathView, DotDotAfterALinkNamesTheDirectoryTheHostNames)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "path-view-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::unique_ptr<char, decltype(&free)> real(realpath(tmpl.c_str(), nullptr), &free);
    const std::string v = real.get();
    std::filesystem::create_directories(v + "/real/sub");
    std::filesystem::create_directories(v + "/real/bin");
    std::filesystem::create_directories(v + "/bin");
    std::filesystem::create_directory_symlink("real/sub", v + "/link");
    const std::u16string dos_v = moss::dos_path_from_host(v);
    const std::string saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(v);
    const char *saved = getenv("PATH");
    const std::string host = saved ? saved : "";
    const struct {
        std::string path;
        std::u16string seen;
    } cases[] = {
        {v + "/link/../bin", dos_v + u"\\real\\bin"},
        {"link/../bin", dos_v + u"\\real\\bin"},
        {"./link/../../bin:link", dos_v + u"\\bin;link"},
        // Folded after its last `..`: a link there stays as written.
        {v + "/real/../link/./", dos_v + u"\\link"},
        {v + "/missing/../bin:/usr/bin", u"C:\\usr\\bin"},
        {"missing/..:link/../missing/..", u""},
    };
    for (const auto &c : cases) {
        setenv("PATH", c.path.c_str(), 1);
        WCHAR buf[512];
        DWORD n = GetEnvironmentVariableW(u"PATH", buf, 512);
        EXPECT_EQ(std::u16string(buf, n), c.seen) << c.path;
        EXPECT_EQ(GetEnvironmentVariableW(u"PATH", nullptr, 0), c.seen.size() + 1) << c.path;
    }
    setenv("PATH", host.c_str(), 1);
    std::filesystem::current_path(saved_cwd);
    std::filesystem::remove_all(v);
}
