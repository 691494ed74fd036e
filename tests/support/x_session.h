// SPDX-License-Identifier: MIT
// A graphical session of a test's own: a virtual X server (Xvfb, on a display
// number it picks itself, told through -displayfd) and a window manager
// (openbox), and what the X server shows of a terminal window, read with
// xdotool, xprop and xwininfo. Only the window tests and their benchmark
// start one; every other test runs without DISPLAY and WAYLAND_DISPLAY.
#pragma once

#include "support/run.h"

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

class x_session {
public:
    // What this machine lacks for a session, said as the packages to install;
    // "" when it lacks nothing.
    static std::string missing()
    {
        std::string lacks;
        for (const char *tool : {"Xvfb", "openbox", "xterm", "xdotool", "xprop", "xwininfo"})
            if (find_tool(tool).empty()) lacks += std::string(lacks.empty() ? "" : ", ") + tool;
        return lacks.empty() ? "" : lacks + " missing (install xvfb, openbox, xterm, xdotool and x11-utils)";
    }

    x_session()
    {
        // A display number that another server takes between Xvfb's choice
        // and its listening makes it fail: it is started again.
        for (int tries = 0; tries < 3 && display_.empty(); tries++) start_server();
        if (display_.empty()) return;
        // A window manager that ends before it is up (on a loaded machine
        // its start can lose a race with the server's) is started again.
        for (int tries = 0; tries < 3 && !ready_; tries++) start_window_manager();
    }
    ~x_session()
    {
        for (pid_t p : {wm_, server_})
            if (p > 0) {
                kill(p, SIGTERM);
                int st;
                waitpid(p, &st, 0);
            }
    }

private:
    void start_window_manager()
    {
        if (wm_ > 0) {
            kill(wm_, SIGKILL);
            int st;
            waitpid(wm_, &st, 0);
        }
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        wm_ = spawn({find_tool("openbox")}, env(), null, null, null);
        close(null);
        // The window manager is up once it names itself on the root window
        // and has set the work area, which comes late in its start-up: a
        // window mapped before it answers may wait for it (Xt's toolkit waits
        // five seconds for a window manager that is there but silent). One
        // that has ended is given up at once.
        ready_ = wait_for([this] {
                     int st;
                     if (wm_ <= 0 || waitpid(wm_, &st, WNOHANG) == wm_) {
                         wm_ = -1;
                         return true;
                     }
                     const std::string root = tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA"}).out;
                     return root.find("window id") != std::string::npos &&
                            root.find("_NET_WORKAREA(CARDINAL) =") != std::string::npos;
                 }) &&
                 wm_ > 0;
    }
    void start_server()
    {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        const std::string xvfb = find_tool("Xvfb");
        server_ = fork();
        if (server_ == 0) {
            dup2(pipe_fds[1], 9); // dup2 leaves the copy inheritable
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            close_range(10, ~0U, 0);
            close_range(3, 8, 0);
            setpgid(0, 0);
            execl(xvfb.c_str(), "Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                  (char *)nullptr);
            _exit(127);
        }
        close(pipe_fds[1]);
        // The display number, on a line of its own, once the server listens.
        std::string number;
        pollfd p = {pipe_fds[0], POLLIN, 0};
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end;) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            ssize_t n = read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, (size_t)n);
        }
        close(pipe_fds[0]);
        if (number.find('\n') == std::string::npos) {
            kill(server_, SIGKILL);
            int st;
            waitpid(server_, &st, 0);
            server_ = -1;
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }

public:
    x_session(const x_session &) = delete;
    x_session &operator=(const x_session &) = delete;

    bool ready() const { return ready_; }
    const std::string &display() const { return display_; }

    // Options that put a program into this session, and no other.
    options env() const
    {
        options o;
        o.env["DISPLAY"] = display_;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        o.timeout_ms = 10000;
        return o;
    }
    result tool(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> a = argv;
        a[0] = find_tool(a[0]);
        return run(a, env());
    }

    // The terminal windows (class xterm) the server shows, by id.
    std::vector<std::string> terminals() const
    {
        std::vector<std::string> ids;
        std::stringstream out(tool({"xdotool", "search", "--class", "xterm"}).out);
        for (std::string id; std::getline(out, id);)
            if (!id.empty()) ids.push_back(id);
        return ids;
    }
    // The one terminal window, once it is mapped; "" when none comes within 10 s.
    std::string await_terminal() const
    {
        std::string id;
        wait_for([&] {
            std::vector<std::string> ids = terminals();
            if (ids.size() != 1) return false;
            id = ids[0];
            return tool({"xwininfo", "-id", id}).out.find("Map State: IsViewable") != std::string::npos ||
                   state(id) == "Iconic";
        });
        return id;
    }
    bool no_terminal_left() const
    {
        return wait_for([this] { return terminals().empty(); });
    }
    // WM_NAME, as its bytes.
    std::string name(const std::string &id) const
    {
        std::string n = tool({"xdotool", "getwindowname", id}).out;
        if (!n.empty() && n.back() == '\n') n.pop_back();
        return n;
    }
    // WM_STATE's state: "Normal", "Iconic", or "" while it has none.
    std::string state(const std::string &id) const
    {
        std::string out = tool({"xprop", "-id", id, "WM_STATE"}).out;
        size_t at = out.find("window state: ");
        if (at == std::string::npos) return "";
        at += 14;
        return out.substr(at, out.find('\n', at) - at);
    }
    // Maximised: _NET_WM_STATE holds both MAXIMIZED atoms, or the window fills
    // the work area but for the window manager's frame.
    bool maximized(const std::string &id) const
    {
        std::string atoms = tool({"xprop", "-id", id, "_NET_WM_STATE"}).out;
        if (atoms.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
            atoms.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos)
            return true;
        std::string area = tool({"xprop", "-root", "_NET_WORKAREA"}).out;
        std::string info = tool({"xwininfo", "-id", id}).out;
        int area_x, area_y, area_w = 0, area_h = 0, w = 0, h = 0;
        size_t eq = area.find("= ");
        if (eq == std::string::npos ||
            sscanf(area.c_str() + eq + 2, "%d, %d, %d, %d", &area_x, &area_y, &area_w, &area_h) != 4)
            return false;
        size_t wat = info.find("Width: "), hat = info.find("Height: ");
        if (wat == std::string::npos || hat == std::string::npos) return false;
        w = atoi(info.c_str() + wat + 7);
        h = atoi(info.c_str() + hat + 8);
        return w >= area_w - 40 && h >= area_h - 80;
    }
    // Gives the window the input focus (directly, not through the window
    // manager), then types through the XTEST extension, as a keyboard does
    // (an emulator may refuse events sent to a window).
    bool type(const std::string &id, const std::vector<std::string> &keys_after, const std::string &text = "") const
    {
        if (!wait_for([&] {
                tool({"xdotool", "windowfocus", id});
                return tool({"xdotool", "getwindowfocus"}).out == id + "\n";
            }))
            return false;
        if (!text.empty() && tool({"xdotool", "type", "--delay", "5", text}).status != 0) return false;
        for (const std::string &k : keys_after)
            if (tool({"xdotool", "key", k}).status != 0) return false;
        return true;
    }
    bool close_window(const std::string &id) const { return tool({"xdotool", "windowclose", id}).status == 0; }

    // Polls `done` every 20 ms, 20 s at most (a loaded machine, the
    // sanitizers' build beside others).
    template <class Pred> static bool wait_for(Pred done)
    {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

private:
    pid_t server_ = -1, wm_ = -1;
    std::string display_;
    bool ready_ = false;
};

} // namespace testing_support
