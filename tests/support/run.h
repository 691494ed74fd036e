// SPDX-License-Identifier: MIT
// Test support: run a program with argv only (never a shell), capture its
// output and status, within a time limit; and temporary directories.
#pragma once

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace testing_support {

// Whether the tests run in the sanitizer build, whose programs start several
// times slower: loops of many runs make fewer there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitizer_build = true;
#else
inline constexpr bool sanitizer_build = false;
#endif
inline constexpr int runs_for_build(int normal, int sanitized) { return sanitizer_build ? sanitized : normal; }

struct result {
    std::string out;
    std::string err;
    int status = -1;     // exit code, or 128 + signal
    bool exited = false; // ended by exit, not by a signal
    bool timed_out = false;
    pid_t pid = -1;
};

struct options {
    // Variables to set (value) or remove (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;
    std::string cwd;
    std::string input;
    int timeout_ms = 60000;
    // Descriptors for the child's standard streams instead of the pipes that
    // capture them (-1: capture; closed_fd: the child has the stream closed).
    // With stdin_fd set, `input` is not written.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// For options' descriptors: the child starts with that standard stream closed.
inline constexpr int closed_fd = -2;

inline std::vector<std::string> make_env(const options &o)
{
    std::vector<std::string> env;
    if (!o.clear_env)
        for (char **e = environ; *e; e++) {
            std::string s(*e);
            std::string name = s.substr(0, s.find('='));
            if (!o.env.count(name)) env.push_back(s);
        }
    for (auto &[k, v] : o.env)
        if (v) env.push_back(k + "=" + *v);
    return env;
}

inline int status_of(int st)
{
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Starts `argv` without waiting, with every signal at its default and none
// blocked, and no descriptor but the three streams; the caller reaps it. A descriptor of -1 leaves the stream as this
// process has it, closed_fd closes it.
inline pid_t spawn(const std::vector<std::string> &argv, const options &o, int in_fd, int out_fd, int err_fd)
{
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    std::vector<std::string> env = make_env(o);
    std::vector<char *> ev;
    for (auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const int fds[3] = {in_fd, out_fd, err_fd};
    for (int k = 0; k < 3; k++) {
        if (fds[k] == closed_fd)
            posix_spawn_file_actions_addclose(&fa, k);
        else if (fds[k] >= 0)
            posix_spawn_file_actions_adddup2(&fa, fds[k], k);
    }
    // Only the three streams: what the test runner leaves open in the tests
    // (ctest holds its log on descriptor 3) is not the program's to see.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigfillset(&def);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int r = posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return r == 0 ? pid : -1;
}

// Runs `argv` to its end and returns what it wrote and how it ended.
inline result run(const std::vector<std::string> &argv, const options &o = {})
{
    result res;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
    res.pid = spawn(argv, o, o.stdin_fd != -1 ? o.stdin_fd : in[0], o.stdout_fd != -1 ? o.stdout_fd : out[1],
                    o.stderr_fd != -1 ? o.stderr_fd : err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (res.pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return res;
    }
    signal(SIGPIPE, SIG_IGN);
    if (o.stdin_fd == -1 && !o.input.empty()) (void)!write(in[1], o.input.data(), o.input.size());
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timed_out = true;
            kill(res.pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, (int)left.count()) < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0)
                (k ? res.err : res.out).append(buf, (size_t)n);
            else {
                close(fds[k].fd);
                fds[k].fd = -1;
                open_fds--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    // A child may close its output and go on: its end is awaited within the
    // same time limit.
    int st = 0;
    for (;;) {
        pid_t w = waitpid(res.pid, &st, res.timed_out ? 0 : WNOHANG);
        if (w == res.pid || (w < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            res.timed_out = true;
            kill(res.pid, SIGKILL);
        } else if (w == 0)
            usleep(1000);
    }
    res.status = status_of(st);
    res.exited = WIFEXITED(st);
    return res;
}

// Runs `argv` with standard output on a terminal in raw mode (no translation
// of line ends): what reached the terminal, and how the program ended.
inline result on_terminal(const std::vector<std::string> &argv, options o)
{
    int master, slave;
    termios raw;
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return {};
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    o.stdout_fd = slave;
    result r = run(argv, o);
    close(slave);
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
    close(master);
    return r;
}

// A program along this process's PATH, or "" where there is none.
inline std::string find_tool(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

// A fresh directory, removed with everything in it at the end of the scope.
class temp_dir {
public:
    temp_dir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "start-test-XXXXXX").string();
        path_ = mkdtemp(t.data()) ? t : std::string();
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Writes a file, creating its directories; `mode` as for chmod.
    std::string write(const std::string &name, const std::string &content, unsigned mode = 0644) const
    {
        std::string p = *this / name;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
        return p;
    }
    std::string mkdir(const std::string &name) const
    {
        std::filesystem::create_directories(*this / name);
        return *this / name;
    }

private:
    std::string path_;
};

// A fresh temporary directory that is the current directory while it lives.
class current_temp_dir : public temp_dir {
public:
    current_temp_dir() : old_(std::filesystem::current_path().string())
    {
        if (chdir(path().c_str()) != 0) std::abort();
    }
    ~current_temp_dir()
    {
        if (chdir(old_.c_str()) != 0) std::abort();
    }

private:
    std::string old_;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The DOS form of a host path: drive C: is the host's root.
inline std::string dos(const std::string &host)
{
    std::string s = "C:" + host;
    for (char &c : s)
        if (c == '/') c = '\\';
    return s;
}

} // namespace testing_support
