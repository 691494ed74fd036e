// SPDX-License-Identifier: MIT
// What reaches a terminal through WriteConsoleW and WriteFile: every control
// character but BEL, BS, TAB, LF and CR as a visible symbol, as the console
// shows them without virtual-terminal processing; and the bytes as they are
// on a pipe.
#include <windows.h>
#include "internal/handles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// A terminal in raw mode (no translation of line ends), its writing end the
// slave, its reading end the master.
class pty {
public:
    pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char *name = ptsname(master_);
        if (!name) return;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw;
        if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave_, TCSANOW, &raw);
        }
    }
    ~pty()
    {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    pty(const pty &) = delete;
    pty &operator=(const pty &) = delete;
    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    HANDLE handle() const { return moss::handle_from_fd(slave_); }
    // What has reached the terminal: all of it once nothing more comes for 50 ms.
    std::string received() const
    {
        std::string got;
        char buf[4096];
        pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }

private:
    int master_ = -1, slave_ = -1;
};

// The Control Pictures' UTF-8 for C0 code `c` (U+2400 + c), and DEL's (U+2421).
std::string picture(unsigned c)
{
    const unsigned cp = 0x2400 + c;
    return {(char)(0xe0 | (cp >> 12)), (char)(0x80 | ((cp >> 6) & 0x3f)), (char)(0x80 | (cp & 0x3f))};
}
const std::string replacement = "\xef\xbf\xbd";

} // namespace

TEST(Console, WriteConsoleShowsControlCharactersAsSymbols)
{
    const struct {
        std::u16string text;
        std::string shown;
    } cases[] = {
        {u"a\x1b]0;PWNED\ab", "a" + picture(0x1b) + "]0;PWNED\ab"},
        {u"x\x1b[2Jy", "x" + picture(0x1b) + "[2Jy"},
        {u"\a\b\t\n\r", "\a\b\t\n\r"},
        {std::u16string(u"\0\x01\x0b\x0c\x0e\x1f", 6),
         picture(0) + picture(1) + picture(0x0b) + picture(0x0c) + picture(0x0e) + picture(0x1f)},
        {u"\x7f", picture(0x21)},
        // C1 controls (CSI, NEL, OSC): the replacement character.
        {u"\x9b"
         u"2J\x85\x9d",
         replacement + "2J" + replacement + replacement},
        // The first characters past the controls, and others, as they are.
        {u" ~\xa0\xe9\x20ac\xd83d\xde00", " ~\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {u"\xd800x", replacement + "x"},
    };
    for (const auto &c : cases) {
        pty t;
        ASSERT_TRUE(t.ok());
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleW(t.handle(), c.text.data(), (DWORD)c.text.size(), &written, nullptr));
        EXPECT_EQ(written, c.text.size());
        EXPECT_EQ(t.received(), c.shown);
    }
}

// WriteFile on a terminal shows its bytes (UTF-8, the console's code page) by
// the same rule; a character cut by the end of one write is completed by the
// next, and what is not UTF-8 is the replacement character.
TEST(Console, WriteFileOnATerminalShowsControlCharactersAsSymbols)
{
    const struct {
        std::vector<std::string> writes;
        std::string shown;
    } cases[] = {
        {{"x\x1b]0;T\ay"}, "x" + picture(0x1b) + "]0;T\ay"},
        {{"\r\n\t\b\x7f"}, "\r\n\t\b" + picture(0x21)},
        {{"caf\xc3\xa9 \xe2\x82\xac"}, "caf\xc3\xa9 \xe2\x82\xac"},
        {{"\xc2\x9b"
          "2J"},
         replacement + "2J"},
        {{"\x9b"
          "2J\xff"},
         replacement + "2J" + replacement},
        {{"caf\xc3", "\xa9!"}, "caf\xc3\xa9!"},
        {{"\xf0\x9f", "\x98", "\x80"}, "\xf0\x9f\x98\x80"},
        {{"a\xc2",
          "\x9b"
          "2J"},
         "a" + replacement + "2J"},
        {{"\xc3", "x"}, replacement + "x"},
    };
    for (const auto &c : cases) {
        pty t;
        ASSERT_TRUE(t.ok());
        for (const std::string &w : c.writes) {
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(t.handle(), w.data(), (DWORD)w.size(), &written, nullptr));
            EXPECT_EQ(written, w.size());
        }
        EXPECT_EQ(t.received(), c.shown) << c.writes[0];
    }
}

// A pipe gets every byte as it is: only a terminal shows text.
TEST(Console, WriteFileOnAPipeKeepsEveryByte)
{
    std::string all;
    for (int b = 0; b < 256; b++) all += (char)b;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(moss::handle_from_fd(p[1]), all.data(), (DWORD)all.size(), &written, nullptr));
    EXPECT_EQ(written, all.size());
    close(p[1]);
    std::string got(512, '\0');
    ssize_t n = read(p[0], got.data(), got.size());
    close(p[0]);
    got.resize(n > 0 ? (size_t)n : 0);
    EXPECT_EQ(got, all);
}
