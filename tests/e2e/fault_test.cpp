// SPDX-License-Identifier: MIT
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
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC), full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int broken[2] = {-1, -1};
    if (s == sink::broken && pipe2(broken, O_CLOEXEC) == 0) close(broken[0]);
    o.stdin_fd = in_fd >= 0 ? in_fd : null;
    switch (s) {
    case sink::pipe: break;
    case sink::closed: o.stdout_fd = closed_fd; break;
    case sink::full: o.stdout_fd = full; break;
    case sink::broken: o.stdout_fd = broken[1]; break;
    }
    // Standard error goes where standard output goes; for the captured pipe,
    // onto descriptor 1, which the child has by then.
    if (both) o.stderr_fd = s == sink::pipe ? 1 : o.stdout_fd;
    o.timeout_ms = 20000;
    result r = run(argv, o);
    close(null);
    close(full);
    if (broken[1] >= 0) close(broken[1]);
    outcome res;
    res.status = r.timed_out ? 1000 : r.status;
    res.exited = r.exited;
    res.out = r.out;
    res.err = r.err;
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
        {SIGKILL, {"/wait"}},      {SIGTERM, {"/wait"}}, {SIGHUP, {"/wait"}},       {SIGTERM, {"/b", "/wait"}},
        {SIGHUP, {"/b", "/wait"}}, {SIGINT, {"/wait"}},  {SIGINT, {"/b", "/wait"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig) + std::string(" with ") + c.options[0]);
        launch_env t;
        std::string grandchild_file = t.dir / "grandchild", release = t.dir / "release";
        std::vector<std::string> args = c.options;
        args.insert(args.end(),
                    {probe_dos, "--spawn-grandchild", grandchild_file, "--wait-for", release, "--exit", "5"});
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

// Output into a file that may not grow (RLIMIT_FSIZE) fails as a full device
// does: start ends as it does on /dev/full, never by SIGXFSZ, and the file
// stays empty. Its child does not inherit the ignored signal: a host shell
// that writes into a file is ended by it, and start ends with that status.
TEST(Fault, OutputPastTheFileSizeLimit)
{
    launch_env t;
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"/?"}, 1},
        {{"/foo"}, 1},
        {{"/b", "/wait", "C:\\no\\such\\program"}, 1},
        {{"/b", "/wait", dos("/bin/sh"), "-c", "printf x >" + t.dir / "child.out"}, 128 + SIGXFSZ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string file = t.dir / "out";
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        options o = t.opts();
        o.stdout_fd = out;
        std::vector<std::string> argv = {OLD_KERNEL_BINARY, "--fsize", "0", "--"};
        for (const std::string &a : with_start(c.args)) argv.push_back(a);
        result r = run(argv, o);
        close(out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.exited) << "ended by signal " << r.status - 128;
        EXPECT_EQ(read_file(file), "");
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
}

// A child that closes its standard output and error: start still waits for
// the child itself, and ends with its exit code once it ends.
TEST(Fault, ChildThatClosesItsOutput)
{
    launch_env t;
    std::string release = t.dir / "release", pid_file = t.dir / "child.pid";
    std::string script = t.dir.write("closer",
                                     "#!/bin/sh\nexec >&- 2>&-\necho $$ > \"$2\"\n"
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
        outcome r = run_into(with_start({console, "/wait", probe_dos, "--exit", "6"}), t.opts(), sink::pipe, false,
                             in[0]);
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
    const int runs = runs_for_build(1000, 200);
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
                result r = run(with_start({"/b", "/wait", "C:\\bin\\true"}), o);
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
