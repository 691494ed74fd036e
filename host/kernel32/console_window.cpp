// SPDX-License-Identifier: MIT
// A new console is a terminal window. The creator makes a pseudo-terminal,
// starts a terminal emulator that runs the layer's console relay, hands the
// master side to the relay through a Unix socket in a directory only this user
// can enter, and only once the relay has taken it starts the child, with the
// slave side as its controlling terminal and standard streams. The emulator
// is started argv only, in a session of its own, with /dev/null for its
// standard streams and no other descriptor of the creator's; it is no member
// of a job and nobody waits for it (it is reaped as an orphan). Whatever keeps
// the window from opening in time leaves the child to the windowless session.
// Described in docs/host-layer.md, "A new console is a window".
#include <windows.h>

#include "../internal/console_window.h"
#include "../internal/handles.h"
#include "../internal/io.h"
#include "../internal/paths.h"
#include "../internal/process.h"
#include "../internal/text.h"
#include "../relay/protocol.h"

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace moss {

namespace {

// How long the creator waits for the relay to take the console.
constexpr std::chrono::milliseconds window_bound(5000);

// wShowWindow's minimised states, besides SW_SHOWMINIMIZED.
constexpr WORD sw_minimize = 6, sw_showminnoactive = 7, sw_forceminimize = 11;

relay::window_state state_for(WORD show)
{
    switch (show) {
    case SW_SHOWMINIMIZED:
    case sw_minimize:
    case sw_showminnoactive:
    case sw_forceminimize: return relay::window_state::minimized;
    case SW_SHOWMAXIMIZED: return relay::window_state::maximized;
    default: return relay::window_state::normal;
    }
}

bool set_in_environment(const char *name)
{
    const char *v = getenv(name);
    return v && *v;
}

struct emulator {
    std::string path;
    bool xterm; // takes xterm's own -iconic and -maximized
};

// MOSSTERMINAL (a path, or a name along the host's PATH; "none": no
// windows), else x-terminal-emulator, else xterm, along the host's PATH.
std::optional<emulator> find_emulator()
{
    std::optional<std::string> path;
    const char *named = getenv("MOSSTERMINAL");
    if (named && *named) {
        if (std::strcmp(named, "none") == 0) return std::nullopt;
        if (std::strchr(named, '/')) {
            path = absolute_host_path(named);
            if (path && !is_executable_file(*path)) path.reset();
        } else
            path = search_host_path(named, is_executable_file);
    } else {
        path = search_host_path("x-terminal-emulator", is_executable_file);
        if (!path) path = search_host_path("xterm", is_executable_file);
    }
    if (!path) return std::nullopt;
    // x-terminal-emulator is a link to the one the system chose: xterm, or
    // one of its own wrappers, takes its window-state options.
    std::string real = *path;
    if (char *r = ::realpath(path->c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    const std::string base = real.substr(real.rfind('/') + 1);
    return emulator{*path, base == "xterm" || base == "uxterm" || base == "lxterm"};
}

// A directory of the user's own, mode 0700, holding the socket; both are
// removed with it.
class socket_place {
public:
    bool make()
    {
        const char *bases[] = {getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR"), "/tmp"};
        for (const char *base : bases) {
            if (!base || base[0] != '/') continue;
            std::string dir = std::string(base) + "/moss-console-XXXXXX";
            if (dir.size() + 3 > sizeof(sockaddr_un{}.sun_path)) continue;
            if (!::mkdtemp(dir.data())) continue;
            dir_ = dir;
            socket_ = dir + "/s";
            return true;
        }
        return false;
    }
    ~socket_place()
    {
        if (socket_.empty()) return;
        ::unlink(socket_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string &socket() const { return socket_; }

private:
    std::string dir_, socket_;
};

int retrying_poll(pollfd *fds, nfds_t n, std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        int r = ::poll(fds, n, (int)std::max<long long>(0, std::min<long long>(left, INT_MAX)));
        if (r >= 0 || errno != EINTR) return r;
    }
}

bool send_console(int link, int master, const std::string &title, relay::window_state state)
{
    const relay::message m = {relay::message_magic, relay::message_version, (uint32_t)state, (uint32_t)title.size()};
    if (!send_with_descriptor(link, &m, sizeof m, master)) return false;
    for (size_t done = 0; done < title.size();) {
        ssize_t w = ::send(link, title.data() + done, title.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += (size_t)w;
    }
    return true;
}

// The title as the window shows it, cut at a character's start within the
// message's bound.
std::string window_title(std::u16string_view title)
{
    std::string shown = shown_as_title(title);
    if (shown.size() <= relay::max_title) return shown;
    size_t end = relay::max_title;
    while (end > 0 && ((unsigned char)shown[end] & 0xc0) == 0x80) end--;
    return shown.substr(0, end);
}

// The pseudo-terminal of a console: its master side, and its slave side open
// (so the master never reads end-of-file before the child has it).
struct pseudo_terminal {
    fd master, slave;
    bool open()
    {
        master = fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return false;
        char name[128];
        if (::ptsname_r(master.get(), name, sizeof name) != 0) return false;
        slave = fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        return (bool)slave;
    }
};

// Starts the emulator: argv only, in a session of its own, its standard
// streams /dev/null, none of the creator's descriptors.
HANDLE start_emulator(const emulator &e, const std::string &title, relay::window_state state, const std::string &relay,
                      const std::string &socket)
{
    fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return nullptr;
    spawn_request r;
    r.program = e.path;
    r.argv = {e.path, "-T", title};
    if (e.xterm && state == relay::window_state::minimized) r.argv.push_back("-iconic");
    if (e.xterm && state == relay::window_state::maximized) r.argv.push_back("-maximized");
    for (const std::string &a : {std::string("-e"), relay, socket}) r.argv.push_back(a);
    r.cwd.emplace("/");
    r.new_session = true;
    r.console_descriptor = null.get();
    return spawn_process(r);
}

// Waits, until the bound, for the relay to connect, take the console and say
// it is ready. An emulator that fails (a non-zero status or a signal) ends the
// wait at once; one that ends with success may have handed the window to a
// server of its own, and the wait goes on.
bool hand_over(int listener, HANDLE emulator_process, int master, const std::string &title, relay::window_state state)
{
    const auto deadline = std::chrono::steady_clock::now() + window_bound;
    auto *emulator = object_as<process_object>(emulator_process, object_kind::process);
    bool watching = emulator != nullptr;
    fd link;
    for (;;) {
        pollfd fds[2] = {{link ? link.get() : listener, POLLIN, 0}, {watching ? emulator->pidfd.get() : -1, POLLIN, 0}};
        int r = retrying_poll(fds, 2, deadline);
        if (r <= 0) return false;
        if (fds[1].revents) {
            watching = false;
            if (emulator->collect(false) == reap_state::ended && *emulator->exit_code != 0) return false;
        }
        if (!fds[0].revents) continue;
        if (link) {
            char answer = 0;
            ssize_t n = ::recv(link.get(), &answer, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            return n == 1 && answer == relay::ready;
        }
        link = fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!link) continue;
        // Only a relay of this user's is given the console.
        ucred peer = {};
        socklen_t len = sizeof peer;
        if (::getsockopt(link.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid() ||
            !send_console(link.get(), master, title, state))
            link = fd();
    }
}

// The window's pseudo-terminal, its slave side to give the child, once the
// relay holds the master side; none where no window can be had.
std::optional<pseudo_terminal> open_window(std::u16string_view title, WORD show)
{
    if (!set_in_environment("DISPLAY") && !set_in_environment("WAYLAND_DISPLAY")) return std::nullopt;
    std::optional<emulator> e = find_emulator();
    if (!e) return std::nullopt;
    std::optional<std::string> relay = companion_program(relay::program_name, is_executable_file);
    if (!relay) return std::nullopt;

    pseudo_terminal pty;
    socket_place place;
    if (!pty.open() || !place.make()) return std::nullopt;
    fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, place.socket().c_str(), place.socket().size() + 1);
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 4) != 0)
        return std::nullopt;

    const std::string shown = window_title(title);
    const relay::window_state state = state_for(show);
    HANDLE emulator_process = start_emulator(*e, shown, state, *relay, place.socket());
    if (!emulator_process) return std::nullopt;
    const bool taken = hand_over(listener.get(), emulator_process, pty.master.get(), shown, state);
    // Nobody waits for the emulator: it is reaped as it ends, at the next chance.
    CloseHandle(emulator_process);
    if (!taken) return std::nullopt;
    return pty;
}

} // namespace

HANDLE spawn_in_console(spawn_request &r, std::u16string_view title, WORD show)
{
    if (!r.new_session || r.console_descriptor >= 0) return spawn_process(r);
    std::optional<pseudo_terminal> window = open_window(title, show);
    if (!window) return spawn_process(r);
    r.console_descriptor = window->slave.get();
    HANDLE process = spawn_process(r);
    r.console_descriptor = -1;
    // The child holds the slave side now, or, where it failed to start,
    // nobody does, and the relay ends and closes the window. The master side
    // is closed only now: a relay already gone (its window closed at once)
    // leaves this the last one, whose close hangs the console up for the
    // child, as closing the window does.
    return process;
}

} // namespace moss
