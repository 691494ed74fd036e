// SPDX-License-Identifier: MIT
// The console relay: the program a terminal emulator runs for a new console.
// It connects to its creator through the socket it is given, takes the
// console's pseudo-terminal (the master side), and copies bytes both ways
// between it and its own terminal, the emulator's, in raw mode, so that every
// key, Ctrl+C among them, reaches the console's line discipline and the
// program on it. It passes on the window's size as it changes, and ends when
// every holder of the console's slave side has closed it, which closes the
// window. When the window is closed first, the relay ends with it, and the
// console's master side, closed with it, hangs the program's terminal up.
//
//     moss-console SOCKET
#include "protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <utility>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A descriptor closed with its owner.
class descriptor {
public:
    explicit descriptor(int v = -1) : v_(v) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    descriptor &operator=(descriptor &&o) noexcept
    {
        std::swap(v_, o.v_);
        return *this;
    }
    ~descriptor()
    {
        if (v_ >= 0) ::close(v_);
    }
    int get() const { return v_; }
    int release() { return std::exchange(v_, -1); }

private:
    int v_;
};

// Each line of the relay's own complaints: on its standard error, which is the
// window, where they stay until it closes.
int complain(const char *what)
{
    std::fprintf(stderr, "moss-console: %s%s%s\n", what, errno ? ": " : "", errno ? std::strerror(errno) : "");
    return 1;
}

bool write_all(int f, const char *p, size_t n)
{
    while (n) {
        ssize_t w = ::write(f, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd pfd = {f, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool read_all(int f, char *p, size_t n)
{
    while (n) {
        ssize_t r = ::read(f, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// Whether the locale this relay runs in, as the emulator reads its bytes,
// is UTF-8: the first of LC_ALL, LC_CTYPE and LANG that is set names it.
bool utf8_locale()
{
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = std::getenv(name);
        if (!v || !*v) continue;
        std::string s(v);
        for (char &c : s) c = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
    }
    return false;
}

// The title's OSC 2 sequence, and the window operations of xterm's control
// sequences for the state: iconify (CSI 2 t), maximize (CSI 9 ; 1 t). The
// title holds no control (its creator shows each as a glyph); in a locale that
// is not UTF-8, where an emulator may read the bytes of a character as C1
// controls, each byte outside ASCII is sent as '?'.
std::string window_sequences(std::string title, moss::relay::window_state state)
{
    if (!utf8_locale())
        for (char &c : title)
            if ((unsigned char)c >= 0x80) c = '?';
    for (char &c : title)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    std::string out = "\033]2;" + title + "\007";
    if (state == moss::relay::window_state::minimized) out += "\033[2t";
    if (state == moss::relay::window_state::maximized) out += "\033[9;1t";
    return out;
}

volatile sig_atomic_t resized = 0;
void on_resize(int) { resized = 1; }

void copy_size(int from, int to)
{
    winsize ws;
    if (::ioctl(from, TIOCGWINSZ, &ws) == 0) ::ioctl(to, TIOCSWINSZ, &ws);
}

// Takes the console from the creator: its master side and what to show.
int take_console(const char *path, std::string &title, moss::relay::window_state &state, descriptor &link)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    // The creator is this user's: a socket of another's is not listened to.
    ucred peer = {};
    socklen_t len = sizeof peer;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return -1;
    if (peer.uid != ::getuid()) {
        errno = EPERM;
        return -1;
    }

    moss::relay::message m = {};
    const int master = moss::relay::receive_message(s.get(), m);
    if (master < 0) return -1;
    descriptor held(master);
    errno = EPROTO;
    if (m.magic != moss::relay::message_magic || m.version != moss::relay::message_version ||
        m.title_length > moss::relay::max_title || m.state > (uint32_t)moss::relay::window_state::maximized)
        return -1;
    // What came must be a pseudo-terminal's master side.
    unsigned number = 0;
    if (::ioctl(master, TIOCGPTN, &number) != 0) return -1;
    title.resize(m.title_length);
    if (!read_all(s.get(), title.data(), title.size())) return -1;
    state = (moss::relay::window_state)m.state;
    link = std::move(s);
    return held.release();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs(
            "usage: moss-console SOCKET\n"
            "The terminal window of a new console: run by a terminal emulator for its creator.\n",
            stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    termios saved;
    if (::tcgetattr(0, &saved) != 0) return complain("the standard input is not a terminal");

    std::string title;
    moss::relay::window_state state = moss::relay::window_state::normal;
    descriptor link;
    errno = 0;
    descriptor console(take_console(argv[1], title, state, link));
    if (console.get() < 0) return complain("no console to show");

    // The console starts with the emulator's settings and size; the relay's
    // own terminal passes every byte on as it comes.
    ::tcsetattr(console.get(), TCSANOW, &saved);
    copy_size(0, console.get());
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
    std::string shown = window_sequences(title, state);
    write_all(1, shown.data(), shown.size());

    sigset_t blocked, none;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGWINCH);
    sigemptyset(&none);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction sa = {};
    sa.sa_handler = on_resize;
    ::sigaction(SIGWINCH, &sa, nullptr);
    // A size that changed before the handler was set is taken now.
    copy_size(0, console.get());

    const char ready = moss::relay::ready;
    if (!write_all(link.get(), &ready, 1)) {
        ::tcsetattr(0, TCSANOW, &saved);
        return complain("the creator gave up the console");
    }
    link = descriptor();

    // Input waits in `typed` while the console does not take it: the relay
    // never blocks on the console, so the program's output always flows.
    ::fcntl(console.get(), F_SETFL, ::fcntl(console.get(), F_GETFL) | O_NONBLOCK);
    std::string typed;
    constexpr size_t most_typed = 1 << 16;
    char buf[16384];
    for (;;) {
        pollfd fds[2] = {{console.get(), (short)(POLLIN | (typed.empty() ? 0 : POLLOUT)), 0},
                         {0, (short)(typed.size() < most_typed ? POLLIN : 0), 0}};
        int r = ::ppoll(fds, 2, nullptr, &none);
        if (resized) {
            resized = 0;
            copy_size(0, console.get());
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(console.get(), buf, sizeof buf);
            // EIO: every holder of the slave side has closed it.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
            if (n > 0 && !write_all(1, buf, (size_t)n)) break;
        }
        if (!typed.empty() && (fds[0].revents & POLLOUT)) {
            ssize_t n = ::write(console.get(), typed.data(), typed.size());
            if (n > 0) typed.erase(0, (size_t)n);
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(0, buf, sizeof buf);
            // The window is gone: the relay ends, and its end hangs the console up.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
            if (n > 0) typed.append(buf, (size_t)n);
        }
    }
    ::tcsetattr(0, TCSADRAIN, &saved);
    return 0;
}
