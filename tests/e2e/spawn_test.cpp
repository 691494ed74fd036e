// SPDX-License-Identifier: MIT
// The spawn, the wait and the job's watcher on kernels that lack close_range
// (or its close-on-exec flag) or execveat, under low descriptor limits, with
// process creation, the waits or the watcher's channel refused, with signals
// sent to the watcher, and with the file being swapped while it starts. The
// old kernels are simulated by the old_kernel fixture's seccomp filter.
#include "launch_support.h"

#include <filesystem>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <thread>

using namespace launch_support;

namespace {

std::vector<std::string> on_old_kernel(std::vector<std::string> wrapper, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {OLD_KERNEL_BINARY};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back("--");
    const std::vector<std::string> start = with_start(args);
    argv.insert(argv.end(), start.begin(), start.end());
    return argv;
}

// Field `n` (1-based, after the command name) of /proc/PID/stat.
std::string stat_field(pid_t pid, int n)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return "";
    std::istringstream rest(stat.substr(paren + 2));
    std::string f;
    for (int i = 0; i < n; i++) rest >> f;
    return f;
}

// The job's watcher among the processes a test started.
pid_t watcher_of(const std::string &marker)
{
    for (pid_t p : marked_processes(marker))
        if (read_file("/proc/" + std::to_string(p) + "/comm") == "moss-job\n") return p;
    return -1;
}

const char *const close_range_modes[] = {"", "enosys", "no-cloexec"};

// Whether two processes share their memory (kcmp's KCMP_VM).
bool share_memory(pid_t a, pid_t b) { return syscall(SYS_kcmp, a, b, 1 /* KCMP_VM */, 0, 0) == 0; }

// Whether this kernel is 5.16 or later, where a core dump ends only the
// dumping process's own threads.
bool dumps_end_only_their_own_threads()
{
    utsname u;
    unsigned major = 0, minor = 0;
    if (uname(&u) != 0 || sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 16);
}

// The kernels the job's watcher is made for: this one, and one that says it is
// older than 5.16 (setarch's --uname-2.6), where the watcher must be a copy.
struct kernel_mode {
    const char *name;
    std::vector<std::string> wrapper;
    bool watcher_shares_memory;
};
std::vector<kernel_mode> kernel_modes()
{
    return {{"this kernel", {}, dumps_end_only_their_own_threads()},
            {"a kernel that reports 2.6", {"/usr/bin/setarch", "--uname-2.6"}, false}};
}
std::vector<std::string> on_kernel(const kernel_mode &k, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = k.wrapper;
    const std::vector<std::string> start = with_start(args);
    argv.insert(argv.end(), start.begin(), start.end());
    return argv;
}

} // namespace

// A descriptor above both descriptor limits (fd 200 under 100:100) reaches
// neither the child nor the opener, whether close_range works, is missing, or
// refuses its close-on-exec flag; and the job's watcher keeps none of start's
// descriptors, so that start's output ends when start does.
TEST(OldKernel, NoDescriptorLeaksWhateverCloseRangeDoes)
{
    launch_env t;
    t.dir.write("doc.txt", "text");
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool opener;
    } routes[] = {
        {"process creation", {"/b", "/wait", probe_dos, "--sleep-ms", "50"}, false},
        {"process creation without a wait", {"/b", probe_dos}, false},
        {"opener", {"/wait", dos(t.dir / "doc.txt")}, true},
    };
    for (const char *mode : close_range_modes)
        for (const auto &r : routes) {
            SCOPED_TRACE(std::string(r.name) + ", close_range " + (*mode ? mode : "as it is"));
            std::filesystem::remove(t.out);
            options o = t.opts();
            if (r.opener) o.env["MOSSOPENER"] = PROBE_BINARY;
            std::vector<std::string> wrapper = {"--nofile", "100:100", "--hold-fd", "200"};
            if (*mode) wrapper.insert(wrapper.end(), {"--close-range", mode});
            o.timeout_ms = 20000;
            result res = run(on_old_kernel(wrapper, r.args), o);
            EXPECT_FALSE(res.timed_out) << "start's output stayed open";
            EXPECT_EQ(res.status, 0) << res.out << res.err;
            ASSERT_TRUE(eventually([&] { return exists(t.out); }));
            EXPECT_EQ(descriptors(t.probe()), (std::vector<std::string>{"0", "1", "2"}));
        }
    EXPECT_TRUE(nothing_left(t.marker));
}

// Once `start`, a start waiting for the probe (which waits for the file
// "release"), holds its job with a watcher, ends it with `sig`: the child must
// be killed and nothing of the run left. `*status` is how start ended.
static void end_waiting_start(launch_env &t, background &start, int sig, int *status)
{
    ASSERT_TRUE(eventually([&] { return exists(t.out) && start.waiting() && watcher_of(t.marker) > 0; }));
    pid_watch child(std::stoi(t.probe().get("pid")));
    ASSERT_EQ(kill(start.pid(), sig), 0);
    *status = start.wait();
    EXPECT_TRUE(eventually([&] { return child.ended(); }));
    t.dir.write("release", "");
    EXPECT_TRUE(nothing_left(t.marker));
}

// Without close_range the job still holds: the watcher keeps no copy of the
// holder's end of its channel, so a SIGKILL of a waiting start kills the child.
TEST(OldKernel, KillingAWaitingStartKillsTheChildWithoutCloseRange)
{
    for (const char *mode : close_range_modes) {
        SCOPED_TRACE(*mode ? mode : "close_range as it is");
        launch_env t;
        std::string release = t.dir / "release";
        background_options b = t.background_opts();
        std::vector<std::string> wrapper;
        if (*mode) wrapper = {"--close-range", mode};
        background start(on_old_kernel(wrapper, {"/b", "/wait", probe_dos, "--wait-for", release}), b);
        int status = 0;
        ASSERT_NO_FATAL_FAILURE(end_waiting_start(t, start, SIGKILL, &status));
        EXPECT_EQ(status, 128 + SIGKILL);
    }
}

// A start that dies of a core-dumping signal still closes its job: the child
// is killed. Until Linux 5.16 the dump also killed every process sharing the
// dying one's memory, so there the watcher must be a copy; from 5.16 it shares
// start's memory. No core file is written.
TEST(Job, AStartKilledByACoreDumpingSignalKillsTheChild)
{
    struct rlimit no_core = {0, 0}, old;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &old), 0);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    struct restore {
        struct rlimit r;
        ~restore() { setrlimit(RLIMIT_CORE, &r); }
    } at_end{old};
    for (const kernel_mode &k : kernel_modes())
        for (int sig : {SIGSEGV, SIGABRT, SIGQUIT}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + ", " + k.name);
            launch_env t;
            std::string release = t.dir / "release";
            background start(on_kernel(k, {"/b", "/wait", probe_dos, "--wait-for", release}), t.background_opts());
            ASSERT_TRUE(eventually([&] { return exists(t.out) && start.waiting() && watcher_of(t.marker) > 0; }));
            EXPECT_EQ(share_memory(start.pid(), watcher_of(t.marker)), k.watcher_shares_memory);
            int status = 0;
            ASSERT_NO_FATAL_FAILURE(end_waiting_start(t, start, sig, &status));
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer's own handler takes SIGSEGV: it reports and ends
            // start itself, which closes the job all the same.
            if (sig == SIGSEGV)
                EXPECT_NE(status, 0);
            else
#endif
                EXPECT_EQ(status, 128 + sig);
        }
}

// A kill of start's whole process group, as a shell kills a job, misses the
// watcher, which has a group of its own: a child in a session of its own (no
// /b) is killed all the same.
TEST(Job, AKillOfStartsProcessGroupStillKillsAChildOfAnotherSession)
{
    for (const kernel_mode &k : kernel_modes()) {
        SCOPED_TRACE(k.name);
        launch_env t;
        std::string release = t.dir / "release";
        background_options b = t.background_opts();
        b.own_group = true;
        background start(on_kernel(k, {"/wait", probe_dos, "--wait-for", release}), b);
        ASSERT_TRUE(eventually([&] { return exists(t.out) && start.waiting() && watcher_of(t.marker) > 0; }));
        pid_t child_pid = std::stoi(t.probe().get("pid"));
        ASSERT_NE(getpgid(child_pid), start.pid()) << "the child is in start's group";
        pid_watch child(child_pid);
        ASSERT_EQ(kill(-start.pid(), SIGKILL), 0);
        EXPECT_EQ(start.wait(), 128 + SIGKILL);
        EXPECT_TRUE(eventually([&] { return child.ended(); }));
        t.dir.write("release", "");
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// The terminal's and the session's signals sent to the watcher itself do not
// end it (nor stop it): a SIGKILL of start afterwards still kills the child.
TEST(Job, TheWatcherOutlivesTerminalAndSessionSignals)
{
    for (const kernel_mode &k : kernel_modes()) {
        SCOPED_TRACE(k.name);
        launch_env t;
        std::string release = t.dir / "release";
        background start(on_kernel(k, {"/b", "/wait", probe_dos, "--wait-for", release}), t.background_opts());
        ASSERT_TRUE(eventually([&] { return exists(t.out) && start.waiting() && watcher_of(t.marker) > 0; }));
        pid_t watcher = watcher_of(t.marker);
        pid_watch w(watcher), child(std::stoi(t.probe().get("pid")));
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP}) {
            SCOPED_TRACE(strsignal(sig));
            ASSERT_EQ(kill(watcher, sig), 0);
            // A signal that ends or stops it has done so by the time it is seen
            // to have been delivered; give it generous time all the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(w.ended());
            EXPECT_NE(stat_field(watcher, 1), "T");
        }
        ASSERT_EQ(kill(start.pid(), SIGKILL), 0);
        EXPECT_EQ(start.wait(), 128 + SIGKILL);
        EXPECT_TRUE(eventually([&] { return child.ended(); }));
        t.dir.write("release", "");
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// When start ends after its child it waits for no watcher, on either route
// that makes a job: what a reaper adopts is at most the watcher (one), which
// ends by itself. (This process is the subreaper that adopts it.)
TEST(Job, AWaitingStartLeavesAtMostItsWatcherWhichEndsByItself)
{
    launch_env t;
    t.dir.write("doc.txt", "text");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    struct unset {
        ~unset()
        {
            prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        }
    } at_end;
    auto adopted = [] {
        std::vector<pid_t> out;
        for (auto &e : std::filesystem::directory_iterator("/proc")) {
            pid_t pid = atoi(e.path().filename().c_str());
            if (pid > 0 && stat_field(pid, 2) == std::to_string(getpid())) out.push_back(pid);
        }
        return out;
    };
    options o = t.opts();
    o.env["MOSSOPENER"] = PROBE_BINARY;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"/b", "/wait", probe_dos},
                                                 std::vector<std::string>{"/wait", dos(t.dir / "doc.txt")}})
        for (int i = 0; i < 5; i++) {
            SCOPED_TRACE(args.back());
            result r = run(with_start(args), o);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::vector<pid_t> left = adopted();
            EXPECT_LE(left.size(), 1u);
            for (pid_t p : left) {
                EXPECT_EQ(read_file("/proc/" + std::to_string(p) + "/comm"), "moss-job\n");
                int status = 0;
                bool reaped = false;
                EXPECT_TRUE(eventually([&] { return reaped = reaped || waitpid(p, &status, WNOHANG) == p; }));
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
        }
    EXPECT_TRUE(nothing_left(t.marker));
}

// A process that cannot be made, and descriptors that run out, are reported
// with their own texts, never as a wrong parameter.
TEST(Spawn, ResourceFailuresReportTheirOwnTexts)
{
    launch_env t;
    const struct {
        std::vector<std::string> wrapper;
        std::string text;
    } cases[] = {
        {{"--fork", "eagain"}, "Not enough memory resources are available to process this command."},
        {{"--nofile", "4:4"}, "The system cannot open the file."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wrapper[0]);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' own memory checks need a free descriptor (a pipe),
        // and report a false fault without one.
        if (c.wrapper[0] == "--nofile") continue;
#endif
        result r = run(on_old_kernel(c.wrapper, {"/b", "/wait", probe_dos}), t.opts());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, failure(c.text));
        EXPECT_FALSE(exists(t.out)) << "the probe ran";
    }
}

// The file that runs is the file that was inspected. While a program on the
// layer and a plain host program trade places under one name, start runs
// either; the plain one never gets the hand-over meant for the other, also
// where the kernel lacks execveat.
TEST(Spawn, AFileSwappedWhileStartingNeverRunsWithTheOthersDecision)
{
    const int most = runs_for_build(400, 150);
    for (const char *execveat : {"", "enosys"}) {
        SCOPED_TRACE(*execveat ? "execveat refused with ENOSYS" : "execveat as it is");
        launch_env t;
        std::string name = t.dir / "t", other = t.dir / "other";
        std::filesystem::copy_file(PROBE_BINARY, name);
        std::filesystem::copy_file("/usr/bin/env", other);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) syscall(SYS_renameat2, AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        });
        const std::vector<std::string> args = {"/b", "/wait", dos(name)};
        int plain = 0, layer = 0, leaked = 0;
        for (int i = 0; i < most && (plain < 20 || layer < 20); i++) {
            std::filesystem::remove(t.out);
            result r = run(*execveat ? on_old_kernel({"--execveat", execveat}, args) : with_start(args), t.opts());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            if (r.out.empty())
                layer++;
            else
                plain++;
            if (r.out.find("__MOSS_") != std::string::npos) leaked++;
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(leaked, 0) << "of " << plain << " runs of the plain program";
        EXPECT_GT(plain, 0);
        EXPECT_GT(layer, 0);
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// A relative opener is the caller's, not a program of that name planted beside
// the document in the directory the opener is given.
TEST(Spawn, ARelativeOpenerIsTheCallersNotOnePlantedInTheDirectory)
{
    launch_env t;
    t.dir.mkdir("tools");
    std::filesystem::copy_file(PROBE_BINARY, t.dir / "tools/open");
    std::string planted = t.dir / "planted";
    t.dir.write("docs/tools/open", "#!/bin/sh\necho ran > " + planted + "\n", 0755);
    t.dir.write("docs/readme.txt", "text");
    options o = t.opts();
    o.env["MOSSOPENER"] = "tools/open";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"/wait", "/d", dos(t.dir / "docs"), "readme.txt"},
          std::vector<std::string>{"/wait", "/unix", t.dir / "docs/readme.txt"}}) {
        SCOPED_TRACE(args[1]);
        std::filesystem::remove(t.out);
        result r = run(with_start(args), o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(exists(t.out)) << "the caller's opener did not run";
        EXPECT_FALSE(exists(planted)) << "the planted opener ran";
    }
    EXPECT_TRUE(nothing_left(t.marker));
}

// With few descriptors left after the child's creation (the limit of 5 leaves
// one), or no socket pair to be had, the job still holds: a SIGKILL of a
// waiting start kills the child.
TEST(OldKernel, KillingAWaitingStartKillsTheChildWithFewDescriptorsLeft)
{
    const std::vector<std::vector<std::string>> wrappers = {
        {"--nofile", "5:5"}, {"--nofile", "6:6"}, {"--nofile", "7:7"}, {"--socketpair", "emfile"}};
    for (const auto &wrapper : wrappers) {
        SCOPED_TRACE(wrapper[0] + " " + wrapper[1]);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' own memory checks need a free descriptor.
        if (wrapper[0] == "--nofile") continue;
#endif
        launch_env t;
        std::string release = t.dir / "release";
        background start(on_old_kernel(wrapper, {"/b", "/wait", probe_dos, "--wait-for", release}),
                         t.background_opts());
        int status = 0;
        ASSERT_NO_FATAL_FAILURE(end_waiting_start(t, start, SIGKILL, &status));
        EXPECT_EQ(status, 128 + SIGKILL);
    }
}

// A wait that cannot use waitid or poll still waits for the child and ends
// with its exit code, or 128 + the signal that ended it.
TEST(OldKernel, AWaitOutlivesRefusedWaitCalls)
{
    const std::vector<std::vector<std::string>> wrappers = {
        {"--waitid", "enosys"}, {"--waitid", "eperm"}, {"--poll", "enosys"}, {"--poll", "eperm"}};
    const struct {
        std::vector<std::string> child;
        int status;
    } children[] = {
        {{"--sleep-ms", "200", "--exit", "7"}, 7},
        {{"--sleep-ms", "200", "--kill-self", "15"}, 128 + SIGTERM},
    };
    launch_env t;
    for (const auto &wrapper : wrappers)
        for (const auto &c : children) {
            SCOPED_TRACE(wrapper[0] + " " + wrapper[1] + ", child " + c.child.back());
            std::vector<std::string> args = {"/b", "/wait", probe_dos};
            args.insert(args.end(), c.child.begin(), c.child.end());
            result r = run(on_old_kernel(wrapper, args), t.opts());
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_EQ(r.out, "");
        }
    EXPECT_TRUE(nothing_left(t.marker));
}

// A watcher whose ppoll is refused keeps watching without it: a healthy child
// runs to its end, and a SIGKILL of start still kills the child.
TEST(OldKernel, AWatcherThatCannotPollNeitherKillsAHealthyChildNorLetsItOutliveStart)
{
    for (bool kill_start : {false, true}) {
        SCOPED_TRACE(kill_start ? "start killed" : "child released");
        launch_env t;
        std::string release = t.dir / "release";
        background start(
            on_old_kernel({"--ppoll", "eperm"}, {"/b", "/wait", probe_dos, "--wait-for", release, "--exit", "5"}),
            t.background_opts());
        if (kill_start) {
            int status = 0;
            ASSERT_NO_FATAL_FAILURE(end_waiting_start(t, start, SIGKILL, &status));
            EXPECT_EQ(status, 128 + SIGKILL);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return exists(t.out) && start.waiting() && watcher_of(t.marker) > 0; }));
        pid_watch child(std::stoi(t.probe().get("pid")));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(child.ended()) << "the watcher killed a healthy child";
        t.dir.write("release", "");
        EXPECT_EQ(start.wait(), 5);
        EXPECT_TRUE(nothing_left(t.marker));
    }
}

// Where the kernel lacks execveat, the inspected file still runs, with the
// hand-over decided for it: a program on the layer, and a Windows image
// through the runner (itself a program on the layer). An execveat refused
// otherwise (EPERM) fails cleanly, and nothing runs.
TEST(OldKernel, WithoutExecveatTheInspectedFileStillRuns)
{
    launch_env t;
    const std::string expected_cmdline = "\"" + probe_dos + "\" --exit 7";
    result r = run(on_old_kernel({"--execveat", "enosys"}, {"/b", "/wait", probe_dos, "--exit", "7"}), t.opts());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(t.probe().get("cmdline"), expected_cmdline);

    const std::string &image = windows_image();
    if (!image.empty() && access(image.c_str(), R_OK) == 0) {
        std::filesystem::remove(t.out);
        r = run(on_old_kernel({"--execveat", "enosys"},
                              {"/b", "/wait", dos(image), "/b", "/wait", probe_dos, "--exit", "7"}),
                t.opts());
        EXPECT_EQ(r.status, 7) << r.out << r.err;
        EXPECT_EQ(t.probe().get("cmdline"), expected_cmdline);
    }

    std::filesystem::remove(t.out);
    r = run(on_old_kernel({"--execveat", "eperm"}, {"/b", "/wait", probe_dos, "--exit", "7"}), t.opts());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure("Access is denied."));
    EXPECT_FALSE(exists(t.out)) << "the probe ran";
    EXPECT_TRUE(nothing_left(t.marker));
}
