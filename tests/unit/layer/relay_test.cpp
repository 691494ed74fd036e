// SPDX-License-Identifier: MIT
// The console relay, run on a terminal of the test's own and driven by the
// test as its creator: what it takes, what it refuses, and what it passes on.
#include "internal/io.h"
#include "relay/protocol.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using testing_support::temp_dir;

// Bytes that `f` gives within `ms` milliseconds, until `enough` holds.
std::string read_until(int f, int ms, const std::function<bool(const std::string &)> &enough)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!enough(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p = {f, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0) break;
        char buf[4096];
        ssize_t n = read(f, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

bool canonical(int f)
{
    termios t;
    return tcgetattr(f, &t) == 0 && (t.c_lflag & ICANON);
}

// The relay on a terminal whose other side the test holds (`screen`: what
// the emulator would show and type), connected to a socket the test listens
// on, as its creator.
class relay_run {
public:
    relay_run()
    {
        winsize ws = {30, 100, 0, 0};
        EXPECT_EQ(openpty(&screen, &terminal, nullptr, nullptr, &ws), 0);
        fcntl(screen, F_SETFD, FD_CLOEXEC);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        const std::string path = dir / "s";
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        pid = fork();
        if (pid == 0) {
            // The terminal is the relay's controlling terminal, as the
            // emulator makes it, so that its size changes reach it.
            setsid();
            ioctl(terminal, TIOCSCTTY, 0);
            for (int k = 0; k < 3; k++) dup2(terminal, k);
            execl(RELAY_BINARY, "moss-console", path.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(terminal);
        terminal = open(ptsname(screen), O_RDWR | O_NOCTTY | O_CLOEXEC); // to read its settings
        link = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~relay_run()
    {
        for (int f : {screen, terminal, listener, link})
            if (f >= 0) close(f);
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The relay's exit status, within 10 s.
    int end()
    {
        int st = 0;
        for (int i = 0; i < 1000 && waitpid(pid, &st, WNOHANG) == 0; i++) usleep(10000);
        status = testing_support::status_of(st);
        return status;
    }
    // The relay's answer, or 0 when it gave none.
    char answer() const
    {
        return read_until(link, 10000, [](const std::string &s) { return !s.empty(); })[0];
    }

    temp_dir dir;
    int screen = -1, terminal = -1, listener = -1, link = -1;
    pid_t pid = -1;
    int status = -1;
};

moss::relay::message header(uint32_t title_length, uint32_t state = 0)
{
    return {moss::relay::message_magic, moss::relay::message_version, state, title_length};
}

} // namespace

TEST(Relay, CopiesBothWaysPassesTheSizeOnAndEndsWithTheConsole)
{
    relay_run r;
    ASSERT_GE(r.link, 0);
    int console = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(console, 0);
    ASSERT_EQ(unlockpt(console), 0);
    int child = open(ptsname(console), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const std::string title = "Build \u241b";
    const moss::relay::message m = header((uint32_t)title.size(), (uint32_t)moss::relay::window_state::minimized);
    ASSERT_TRUE(moss::send_with_descriptor(r.link, &m, sizeof m, console));
    ASSERT_EQ(send(r.link, title.data(), title.size(), 0), (ssize_t)title.size());
    close(console); // the relay holds the master side now
    EXPECT_EQ(r.answer(), moss::relay::ready);

    // Its terminal: the title, the state's window operation, and raw mode.
    const std::string shown = "\033]2;" + title + "\007\033[2t";
    EXPECT_EQ(read_until(r.screen, 10000, [&](const std::string &s) { return s.size() >= shown.size(); }), shown);
    EXPECT_FALSE(canonical(r.terminal));
    // The console: the terminal's size and its settings from before raw mode.
    winsize ws = {};
    ASSERT_EQ(ioctl(child, TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, 30);
    EXPECT_EQ(ws.ws_col, 100);
    EXPECT_TRUE(canonical(child));

    // Output reaches the terminal, typed keys the console's line discipline.
    ASSERT_EQ(write(child, "out\n", 4), 4);
    EXPECT_EQ(read_until(r.screen, 10000, [](const std::string &s) { return s.size() >= 5; }), "out\r\n");
    ASSERT_EQ(write(r.screen, "typed\r", 6), 6);
    EXPECT_EQ(read_until(child, 10000, [](const std::string &s) { return s.find('\n') != std::string::npos; }),
              "typed\n");
    read_until(r.screen, 500, [](const std::string &s) { return s.size() >= 7; }); // the console's echo
    winsize bigger = {40, 120, 0, 0};
    ASSERT_EQ(ioctl(r.screen, TIOCSWINSZ, &bigger), 0);
    for (int i = 0; i < 500 && ioctl(child, TIOCGWINSZ, &ws) == 0 && ws.ws_row != 40; i++) usleep(10000);
    EXPECT_EQ(ws.ws_row, 40);
    EXPECT_EQ(ws.ws_col, 120);

    // The last holder of the console's slave side closes it: the relay
    // restores its terminal and ends.
    close(child);
    EXPECT_EQ(r.end(), 0);
    EXPECT_TRUE(canonical(r.terminal));
}

// A message that is not a console's, or a descriptor that is no
// pseudo-terminal's master side: the relay ends with 1 and leaves its
// terminal as it was, having written no control sequence to it.
TEST(Relay, RefusesWhatIsNotAConsole)
{
    const struct {
        const char *what;
        moss::relay::message m;
        bool with_console; // else /dev/null
    } cases[] = {
        {"a file", header(0), false},
        {"another magic", {0x12345678, moss::relay::message_version, 0, 0}, true},
        {"another version", {moss::relay::message_magic, 99, 0, 0}, true},
        {"a title too long", header(moss::relay::max_title + 1), true},
        {"an unknown state", header(0, 7), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        relay_run r;
        ASSERT_GE(r.link, 0);
        int sent = c.with_console ? posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC) : open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(sent, 0);
        ASSERT_TRUE(moss::send_with_descriptor(r.link, &c.m, sizeof c.m, sent));
        close(sent);
        EXPECT_EQ(r.end(), 1);
        EXPECT_TRUE(canonical(r.terminal));
        const std::string screen = read_until(r.screen, 200, [](const std::string &) { return false; });
        EXPECT_EQ(screen.find('\033'), std::string::npos) << screen;
        EXPECT_NE(screen.find("moss-console: no console to show"), std::string::npos) << screen;
    }
}
