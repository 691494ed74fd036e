// SPDX-License-Identifier: MIT
// Support for the launch and shell tests: records written by the probe and
// the opener, a start that runs in the background (own process group, nice
// value, ignored signals, extra descriptors), and the search for processes a
// test left behind.
#pragma once

#include <algorithm>
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>

namespace launch_support {

using namespace testing_support;

// The start-up failure text (string 103) and the fatal message format.
inline const std::string exec_fail =
    "Application could not be started, or no application associated with the specified file.\n"
    "ShellExecuteEx failed";
inline std::string failure(const std::string &system_text) { return exec_fail + ": " + system_text + "\n\n"; }

// "key<TAB>value" lines, values unescaped.
struct record {
    std::vector<std::pair<std::string, std::string>> lines;
    bool present = false;

    std::string get(const std::string &key) const
    {
        for (auto &[k, v] : lines)
            if (k == key) return v;
        return "<missing " + key + ">";
    }
    bool has(const std::string &key) const
    {
        for (auto &l : lines)
            if (l.first == key) return true;
        return false;
    }
    std::vector<std::string> all(const std::string &key) const
    {
        std::vector<std::string> out;
        for (auto &[k, v] : lines)
            if (k == key) out.push_back(v);
        return out;
    }
    // The value of an environment variable the program had, if it had it.
    std::optional<std::string> env(const std::string &name) const
    {
        for (const std::string &e : all("env"))
            if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
        return std::nullopt;
    }
};

inline std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else
            out += c;
    }
    return out;
}

inline record read_record(const std::string &path)
{
    record r;
    std::ifstream f(path, std::ios::binary);
    if (!f) return r;
    r.present = true;
    for (std::string line; std::getline(f, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        r.lines.emplace_back(line.substr(0, tab), unescape(line.substr(tab + 1)));
    }
    return r;
}

// Waits for `done` to hold, 20 s at most: long enough for any machine, short
// enough that a fault ends the test instead of hanging it.
template <class Pred> bool eventually(Pred done)
{
    for (int i = 0; i < 2000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A marker in the environment of everything a test starts, so that what it
// leaves behind can be found.
inline std::string new_marker()
{
    static std::atomic<int> n{0};
    return std::to_string(getpid()) + "-" + std::to_string(n++);
}
constexpr const char *marker_name = "LAUNCH_TEST_MARK";

// Live processes (zombies have no environment left) that carry the marker.
inline std::vector<pid_t> marked_processes(const std::string &marker)
{
    std::vector<pid_t> out;
    std::string needle = std::string(marker_name) + "=" + marker;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string env = read_file("/proc/" + std::string(e->d_name) + "/environ");
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, needle) == 0) out.push_back(pid);
            at = end + 1;
        }
    }
    closedir(d);
    return out;
}

inline bool nothing_left(const std::string &marker)
{
    return eventually([&] { return marked_processes(marker).empty(); });
}

// A pidfd, to watch a process that is not our child.
struct pid_watch {
    explicit pid_watch(pid_t pid) : fd((int)syscall(SYS_pidfd_open, pid, 0)) {}
    ~pid_watch()
    {
        if (fd >= 0) close(fd);
    }
    pid_watch(const pid_watch &) = delete;
    pid_watch &operator=(const pid_watch &) = delete;
    bool ended() const
    {
        pollfd p = {fd, POLLIN, 0};
        return fd < 0 || poll(&p, 1, 0) > 0;
    }
    void kill() const
    {
        if (fd >= 0) syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    int fd;
};

struct background_options {
    options base;
    bool own_group = false;
    std::optional<int> nice;
    std::vector<int> ignore; // signals ignored from the start
    int extra_fd = -1;       // kept open and inheritable in start as this number
};

// A start running in the background, its output going to files.
class background {
public:
    background(const std::vector<std::string> &argv, const background_options &o)
        : out_(dir_ / "stdout"), err_(dir_ / "stderr")
    {
        std::vector<std::string> env = make_env(o.base);
        int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int extra = o.extra_fd >= 0 ? open((dir_ / "extra").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
        std::vector<char *> av, ev;
        for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        for (auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
        ev.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (o.own_group) setpgid(0, 0);
            if (o.nice) setpriority(PRIO_PROCESS, 0, *o.nice);
            for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
            for (int s : o.ignore) signal(s, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(null, 0);
            dup2(out, 1);
            dup2(err, 2);
            // start gets 0, 1, 2 and the extra one only, whatever this process holds.
            int keep = 2;
            if (extra >= 0) {
                if (extra == o.extra_fd)
                    fcntl(extra, F_SETFD, 0);
                else
                    dup2(extra, o.extra_fd); // dup2 leaves the copy inheritable
                if (o.extra_fd > 3) close_range(3, (unsigned)o.extra_fd - 1, 0);
                keep = o.extra_fd;
            }
            close_range((unsigned)keep + 1, ~0U, 0);
            if (!o.base.cwd.empty() && chdir(o.base.cwd.c_str()) != 0) _exit(126);
            execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        for (int f : {out, err, null, extra})
            if (f >= 0) close(f);
    }
    ~background()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    background(const background &) = delete;
    background &operator=(const background &) = delete;

    pid_t pid() const { return pid_; }
    // Its exit status (code, or 128 + signal), killing it after 20 s.
    int wait()
    {
        if (status_ >= 0) return status_;
        int st = 0;
        bool ended = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; });
        if (!ended) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        status_ = ended ? status_of(st) : 1000;
        exited_ = ended && WIFEXITED(st);
        return status_;
    }
    // Whether it ended by itself, with an exit code, rather than by a signal.
    bool exited() { return wait() >= 0 && exited_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

    // True once start sits in its wait for the child: Ctrl+C ignored, and
    // blocked in the system call of the wait.
    bool waiting() const
    {
        std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
        size_t at = status.find("SigIgn:");
        if (at == std::string::npos) return false;
        unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
        if (!(ignored & (1ull << (SIGINT - 1)))) return false;
        std::string call = read_file("/proc/" + std::to_string(pid_) + "/syscall");
        if (call.empty() || call[0] < '0' || call[0] > '9') return false;
        long nr = std::stol(call);
        return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_waitid;
    }

private:
    temp_dir dir_;
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
};

// Whether this user may raise a priority (lower the nice value).
inline bool can_raise_priority()
{
    pid_t pid = fork();
    if (pid == 0) _exit(setpriority(PRIO_PROCESS, 0, -1) == 0 ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The probe fixture as start is given it.
inline const std::string probe_dos = dos(PROBE_BINARY);

// One test's setting for start and the probe: a fresh directory, a marker that
// finds everything the test started, and the probe's record file.
struct launch_env {
    temp_dir dir;
    std::string marker = new_marker();
    std::string out = dir / "probe.out";

    options opts() const
    {
        options o;
        o.env["PATH"] = "/usr/bin:/bin";
        o.env["PATHEXT"] = ".exe";
        o.env["MOSSOPENER"] = std::nullopt;
        o.env["MOSSDEBUG"] = std::nullopt;
        o.env["PROBE_OUT"] = out;
        o.env[marker_name] = marker;
        o.cwd = dir.path();
        o.timeout_ms = 20000;
        return o;
    }
    background_options background_opts() const
    {
        background_options b;
        b.base = opts();
        return b;
    }
    result start(const std::vector<std::string> &args) const { return run(with_start(args), opts()); }
    record probe() const { return read_record(out); }
};

// The descriptors the probe found open, by number.
inline std::vector<std::string> descriptors(const record &r)
{
    std::vector<std::string> out;
    for (const std::string &f : r.all("fd")) out.push_back(f.substr(0, f.find(' ')));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace launch_support
