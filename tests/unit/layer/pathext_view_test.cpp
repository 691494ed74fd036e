// SPDX-License-Identifier: MIT
// The PATHEXT that Win32 callers see: the host's when it has one, else the
// list a search takes by default.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

TEST_F(PathextView, TheHostsValueWinsAndOnlyItsAbsenceGivesTheDefault)
{
    const struct {
        std::optional<std::string> upper, lower;
        std::u16string seen;
    } cases[] = {
        {std::nullopt, std::nullopt, u".bat;.com;.cmd;.exe"},
        {".X;.Y", std::nullopt, u".X;.Y"},
        {"", std::nullopt, u""},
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
            SetLastError(1234);
            DWORD n = GetEnvironmentVariableW(name, buf, 64);
            EXPECT_EQ(n, c.seen.size()) << label;
            EXPECT_EQ(std::u16string(buf, n), c.seen) << label;
            if (c.seen.empty()) {
                EXPECT_EQ(GetLastError(), 0u) << label;
            }
            // A buffer one unit short gets the size needed.
            EXPECT_EQ(GetEnvironmentVariableW(name, buf, (DWORD)c.seen.size()), c.seen.size() + 1) << label;
        }
        // The view is not the host's environment.
        EXPECT_EQ(getenv("PATHEXT") != nullptr, c.upper.has_value()) << label;
    }
}
