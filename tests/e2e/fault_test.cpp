// Faults around a running start: signals while it waits, output that cannot
// be written, children that close their output or never read their input, and
// many runs in a row. Every test ends by itself; nothing it starts outlives it.
#include "launch_support.h"

#include <filesystem>
#include <thread>

using namespace launch_support;

namespace {

// Where a program's standard output (and maybe its standard error) goes.
enum class sink { pipe, closed, full, broken };
const char *name_of(sink s)
{
    switch (s) {
    case sink::pipe: return "a pipe";
    case sink::closed: return "closed";
    case sink::full: return "/dev/full";
    case sink::broken: return "a pipe without a reader";
    }
    return "?";
}

struct outcome {
    int status = -1; // exit code, or 128 + signal; 1000 when it did not end
    bool exited = false;
    std::string out, err;
};

// Runs `argv` with standard input from `in_fd` (or /dev/null), standard output
// into `s`, and standard error into `s` as well when `both`, else captured.
// A sanitizer's report ends the program with 86, never with a status that a
// test expects.
outcome run_into(const std::vector<std::string> &argv, options o, sink s, bool both, int in_fd = -1)
{
    for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *old = getenv(v);
        o.env[v] = std::string(old ? old : "") + (old && *old ? ":" : "") + "exitcode=86";
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
    if (s == sink::broken) close(out[0]);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int target = s == sink::full ? full : out[1];

    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    std::vector<std::string> env = make_env(o);
    for (auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd >= 0 ? in_fd : null, 0);
    if (s == sink::closed)
        posix_spawn_file_actions_addclose(&fa, 1);
    else
        posix_spawn_file_actions_adddup2(&fa, target, 1);
    if (!both)
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    else if (s == sink::closed)
        posix_spawn_file_actions_addclose(&fa, 2);
    else
        posix_spawn_file_actions_adddup2(&fa, target, 2);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, def;
    sigemptyset(&none);
    sigfillset(&def);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int r = posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    close(full);
    close(null);

    outcome res;
    pollfd fds[2] = {{s == sink::broken ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (r == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int open_fds = fds[0].fd >= 0 ? 2 : 1; open_fds > 0;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (poll(fds, 2, (int)left.count()) < 0 && errno != EINTR)) break;
            for (int k = 0; k < 2; k++) {
                if (fds[k].fd < 0 || !fds[k].revents) continue;
                char buf[4096];
                ssize_t n = read(fds[k].fd, buf, sizeof buf);
                if (n > 0) {
                    (k ? res.err : res.out).append(buf, (size_t)n);
                } else {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    open_fds--;
                }
            }
        }
        int st = 0;
        if (!eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            res.status = 1000;
        } else {
            res.status = status_of(st);
            res.exited = WIFEXITED(st);
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    return res;
}

size_t open_descriptors()
{
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().filename() != ".";
    return n;
}

// Children of this process that have ended but not been reaped.
size_t zombie_children()
{
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string stat = read_file(e.path().string() + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        n += state == "Z" && ppid == getpid();
    }
    return n;
}

} // namespace

// A signal that ends a waiting start closes its job: the child ends with it, a
// process the child started lives on, and the job's watcher, which is neither
// of them, is gone once the child is. SIGINT (Ctrl+C) is ignored while start
// waits, however often it comes; start then ends with the child's exit code.
TEST(Fault, SignalsToAWaitingStart)
{
    const struct {
        int sig;
        std::vector<std::string> options;
    } cases[] = {
        {SIGKILL, {"/wait"}}, {SIGTERM, {"/wait"}}, {SIGHUP, {"/wait"}},
        {SIGTERM, {"/b", "/wait"}}, {SIGHUP, {"/b", "/wait"}}, {SIGINT, {"/wait"}}, {SIGINT, {"/b", "/wait"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig) + std::string(" with ") + c.options[0]);
        launch_env t;
        std::string grandchild_file = t.dir / "grandchild", release = t.dir / "release";
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {probe_dos, "--spawn-grandchild", grandchild_file, "--wait-for", release, "--exit", "5"});
        background start(with_start(args), t.background_opts());
        ASSERT_TRUE(eventually([&] { return exists(t.out) && exists(grandchild_file) && start.waiting(); }));
        pid_t child_pid = std::stoi(read_record(t.out).get("pid"));
        pid_t grandchild_pid = std::stoi(read_file(grandchild_file));
        pid_watch child(child_pid), grandchild(grandchild_pid);
        // Whatever fails below, the grandchild does not outlive the test.
        struct kill_at_end {
            const pid_watch &w;
            ~kill_at_end() { w.kill(); }
        } end_grandchild{grandchild};
        // Start, its child, the grandchild, and the job's watcher.
        ASSERT_TRUE(eventually([&] { return marked_processes(t.marker).size() == 4; }));

        for (int i = 0; i < (c.sig == SIGINT ? 3 : 1); i++) ASSERT_EQ(kill(start.pid(), c.sig), 0);
        if (c.sig == SIGINT) {
            EXPECT_FALSE(child.ended());
            t.dir.write("release", "");
            EXPECT_EQ(start.wait(), 5);
            EXPECT_TRUE(start.exited());
        } else {
            EXPECT_EQ(start.wait(), 128 + c.sig);
            EXPECT_TRUE(eventually([&] { return child.ended(); }));
        }
        // Only the grandchild is left: the watcher does not outlive the members.
        EXPECT_TRUE(eventually([&] { return marked_processes(t.marker) == std::vector<pid_t>{grandchild_pid}; }))
            << marked_processes(t.marker).size() << " processes left";
        EXPECT_FALSE(grandchild.ended());
        grandchild.kill();
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// Output that cannot be written (closed, a full device, a pipe whose reader
// has gone) changes nothing of how start ends: the same status as with a
// pipe, never a signal. The same holds when standard error fails too.
TEST(Fault, OutputThatCannotBeWritten)
{
    launch_env t;
    const std::string usage = "\nUsage:\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out; // a piece of the text on a pipe
    } cases[] = {
        {{"/?"}, 1, usage},
        {{"/foo"}, 1, usage},
        {{"/b", "/wait", "C:\\no\\such\\program"}, 1, "ShellExecuteEx failed"},
        {{"/unix", "/no/such/dir/x"}, 1, "Could not translate"},
        {{"/b", "/wait", probe_dos, "--exit", "7"}, 7, ""},
        {{"/wait", probe_dos, "--exit", "0"}, 0, ""},
    };
    for (const auto &c : cases) {
        for (sink s : {sink::pipe, sink::closed, sink::full, sink::broken})
            for (bool both : {false, true}) {
                SCOPED_TRACE(c.args[0] + " " + c.args.back() + ", output " + name_of(s) + (both ? ", error too" : ""));
                outcome r = run_into(with_start(c.args), t.opts(), s, both);
                EXPECT_EQ(r.status, c.status);
                EXPECT_TRUE(r.exited);
                if (s == sink::pipe) {
                    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
                }
                EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
            }
    }
}

// A child that closes its standard output and error: start still waits for
// the child itself, and ends with its exit code once it ends.
TEST(Fault, ChildThatClosesItsOutput)
{
    launch_env t;
    std::string release = t.dir / "release", pid_file = t.dir / "child.pid";
    std::string script = t.dir.write("closer", "#!/bin/sh\nexec >&- 2>&-\necho $$ > \"$2\"\n"
                                               "while [ ! -e \"$1\" ]; do sleep 0.01; done\nexit 4\n",
                                     0755);
    for (const char *console : {"/b", "/min"}) {
        SCOPED_TRACE(console);
        std::filesystem::remove(release);
        std::filesystem::remove(pid_file);
        background start(with_start({console, "/wait", dos(script), release, pid_file}), t.background_opts());
        ASSERT_TRUE(eventually([&] { return exists(pid_file) && !read_file(pid_file).empty() && start.waiting(); }));
        std::string fd_dir = "/proc/" + std::to_string(std::stoi(read_file(pid_file))) + "/fd/";
        EXPECT_FALSE(exists(fd_dir + "1"));
        EXPECT_FALSE(exists(fd_dir + "2"));
        EXPECT_TRUE(start.waiting());
        t.dir.write("release", "");
        EXPECT_EQ(start.wait(), 4);
        EXPECT_EQ(start.out(), "");
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// A child that never reads its input, with more input waiting than a pipe
// holds: nothing blocks, start ends with the child's code, and afterwards no
// process of the run (start, child, job watcher) still holds the pipe.
TEST(Fault, ChildThatNeverReadsItsInput)
{
    launch_env t;
    for (const char *console : {"/b", "/min"}) {
        SCOPED_TRACE(console);
        signal(SIGPIPE, SIG_IGN);
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(in[1], F_SETFL, O_NONBLOCK), 0);
        std::string chunk(65536, 'i');
        size_t queued = 0;
        for (ssize_t n; (n = write(in[1], chunk.data(), chunk.size())) > 0;) queued += (size_t)n;
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_GT(queued, 0u);
        outcome r = run_into(with_start({console, "/wait", probe_dos, "--exit", "6"}), t.opts(), sink::pipe, false, in[0]);
        close(in[0]);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_TRUE(eventually([&] { return write(in[1], "x", 1) < 0 && errno == EPIPE; }));
        close(in[1]);
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// Many runs of start /b /wait in a row, four at a time: every one succeeds,
// and afterwards this process has the descriptors it had, no unreaped child,
// and nothing that a run started (child, job watcher) is still alive. The
// sanitizer build, several times slower to start, makes fewer runs.
TEST(Fault, RepeatedRunsLeakNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    const int runs = 200;
#else
    const int runs = 1000;
#endif
    const int lanes = 4;
    launch_env t;
    options o = t.opts();
    size_t fds_before = open_descriptors();
    size_t zombies_before = zombie_children();
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    for (int lane = 0; lane < lanes; lane++)
        threads.emplace_back([&] {
            for (int i = 0; i < runs / lanes; i++) {
                result r = run({START_BINARY, "/b", "/wait", "C:\\bin\\true"}, o);
                if (r.status != 0 || !r.out.empty() || !r.err.empty()) failures++;
                done++;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(done.load(), runs);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(zombie_children(), zombies_before);
    EXPECT_TRUE(nothing_left(t.marker)) << marked_processes(t.marker).size() << " processes left";
}
