// SPDX-License-Identifier: MIT
// The spawn's own rules, below CreateProcessW, and the job's watcher.
#include <windows.h>
#include "internal/console_window.h"
#include "internal/environment.h"
#include "internal/process.h"
#include "internal/text.h"
#include "relay/protocol.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// A relative program is the creator's, not one of that name in the directory
// the child is given: the name is made absolute before the child moves.
TEST(Spawn, ARelativeProgramIsTakenAgainstTheCreatorsDirectory)
{
    testing_support::current_temp_dir here;
    testing_support::temp_dir elsewhere;
    std::string out = here / "ran";
    here.write("tools/open", "#!/bin/sh\necho mine > \"$1\"\n", 0755);
    elsewhere.write("tools/open", "#!/bin/sh\necho planted > \"$1\"\n", 0755);
    moss::spawn_request r;
    r.program = "tools/open";
    r.argv = {"tools/open", out};
    r.cwd = elsewhere.path();
    HANDLE process = moss::spawn_process(r);
    ASSERT_NE(process, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(process, 20000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(process);
    EXPECT_EQ(testing_support::read_file(out), "mine\n");
}

namespace {

// The state of a process (R, S, T, Z...), from its stat; "" once it is reaped.
std::string state_of(pid_t pid)
{
    std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos ? "" : stat.substr(paren + 2, 1);
}

// Children of this process named as the job's watcher names itself, zombies
// left out.
std::vector<pid_t> watcher_pids()
{
    std::vector<pid_t> out;
    for (auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string dir = e.path().string();
        std::string stat = testing_support::read_file(dir + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || testing_support::read_file(dir + "/comm") != "moss-job\n") continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state != "Z") out.push_back((pid_t)std::stol(e.path().filename().string()));
    }
    return out;
}

int watchers() { return (int)watcher_pids().size(); }

HANDLE start_host(const std::string &program, const std::vector<std::string> &args)
{
    moss::spawn_request r;
    r.program = program;
    r.argv = args;
    r.argv.insert(r.argv.begin(), program);
    return moss::spawn_process(r);
}

// The pid a pidfd stands for, from its fdinfo.
pid_t pid_of(int pidfd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    for (std::string line; std::getline(info, line);)
        if (line.rfind("Pid:", 0) == 0) return (pid_t)std::stol(line.substr(4));
    return -1;
}

// A job that kills its members when it is closed, or nullptr.
HANDLE kill_on_close_job()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

template <class Pred> bool within_20s(Pred done)
{
    for (int i = 0; i < 2000 && !done(); i++) usleep(10 * 1000);
    return done();
}

// A holder forked from this process, which is, while this lives, the
// subreaper that adopts whatever the holder leaves behind. The holder runs
// `body` with the write end of a pipe, where it writes its report of `size`
// bytes before it ends; the report is read into `report`.
struct forked_holder {
    pid_t pid = -1;
    bool reported = false;
    template <class Body> forked_holder(Body body, void *report, size_t size)
    {
        int p[2];
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            body(p[1]);
            _exit(99);
        }
        close(p[1]);
        reported = pid > 0 && read(p[0], report, size) == (ssize_t)size;
        close(p[0]);
    }
    forked_holder(const forked_holder &) = delete;
    forked_holder &operator=(const forked_holder &) = delete;
    ~forked_holder() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

double seconds_since(const timespec &t0)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)(t.tv_sec - t0.tv_sec) + (double)(t.tv_nsec - t0.tv_nsec) * 1e-9;
}

// Runs a member of a kill-on-close job until it has ended (it waits for
// `dir`/release, made once its watcher runs), its watcher stopped before that
// when `stop` (a watcher slow to end). The watcher's pid, or 0 when the
// member or its watcher could not be made.
pid_t run_member(HANDLE job, const std::string &dir, bool stop)
{
    const std::string release = dir + "/release";
    std::filesystem::remove(release);
    const std::vector<pid_t> others = watcher_pids();
    auto new_watcher = [&] {
        for (pid_t p : watcher_pids())
            if (std::find(others.begin(), others.end(), p) == others.end()) return p;
        return (pid_t)0;
    };
    HANDLE member = start_host("/bin/sh", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done", release});
    if (!member) return 0;
    pid_t watcher = 0;
    if (AssignProcessToJobObject(job, member) && within_20s([&] { return new_watcher() != 0; }))
        watcher = new_watcher();
    if (watcher && stop && (kill(watcher, SIGSTOP) != 0 || !within_20s([&] { return state_of(watcher) == "T"; })))
        watcher = 0;
    std::ofstream(release).put('x');
    if (WaitForSingleObject(member, 20000) != WAIT_OBJECT_0) watcher = 0;
    CloseHandle(member);
    return watcher;
}

} // namespace

// The watcher ends once its last member has; a process assigned after that
// gets a new one, and closing the job still kills it.
TEST(Job, AMemberAssignedAfterTheWatcherEndedIsStillKilledOnClose)
{
    HANDLE job = kill_on_close_job();
    ASSERT_NE(job, nullptr);

    HANDLE first = start_host("/bin/sleep", {"1"});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(AssignProcessToJobObject(job, first));
    // The watcher takes its name once it runs; the assignment does not wait.
    EXPECT_TRUE(within_20s([] { return watchers() == 1; }));
    EXPECT_EQ(WaitForSingleObject(first, 20000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(first);
    ASSERT_TRUE(within_20s([] { return watchers() == 0; }));

    HANDLE second = start_host("/bin/sleep", {"30"});
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(AssignProcessToJobObject(job, second));
    EXPECT_TRUE(within_20s([] { return watchers() == 1; }));
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(second, 20000), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(second, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    CloseHandle(second);
    EXPECT_EQ(watchers(), 0);
}

// At ExitProcess a job with a member still running has that member killed,
// and neither job's watcher is waited for: each, adopted by the system (here,
// this process), ends by itself, one for each job and nothing more.
TEST(Job, ExitProcessKillsRunningMembersAndLeavesEachWatcherToEndByItself)
{
    pid_t lasting_pid = 0;
    forked_holder holder(
        [](int report) {
            HANDLE ended_job = kill_on_close_job(), running_job = kill_on_close_job();
            HANDLE brief = start_host("/bin/sleep", {"0.2"}), lasting = start_host("/bin/sleep", {"30"});
            if (!ended_job || !running_job || !brief || !lasting || !AssignProcessToJobObject(ended_job, brief) ||
                !AssignProcessToJobObject(running_job, lasting))
                _exit(2);
            WaitForSingleObject(brief, INFINITE);
            pid_t lasting_pid = pid_of(moss::process_pidfd(lasting));
            if (write(report, &lasting_pid, sizeof lasting_pid) != (ssize_t)sizeof lasting_pid) _exit(3);
            ExitProcess(0);
        },
        &lasting_pid, sizeof lasting_pid);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(holder.reported);
    int status = 0;
    ASSERT_EQ(waitpid(holder.pid, &status, 0), holder.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The running member was orphaned to this process, killed.
    ASSERT_EQ(waitpid(lasting_pid, &status, 0), lasting_pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The two watchers end by themselves, and nothing else is left.
    int watchers_reaped = 0;
    EXPECT_TRUE(within_20s([&] {
        while (watchers_reaped < 2 && waitpid(-1, &status, WNOHANG) > 0) watchers_reaped++;
        return watchers_reaped == 2;
    }));
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A holder that is ending waits for no watcher once the members have ended:
// a watcher slow to end (stopped) does not hold up ExitProcess. Adopted by
// the system (here, this process), it ends by itself once it goes on.
TEST(Job, AnEndingHolderDoesNotWaitForAWatcherSlowToEnd)
{
    testing_support::temp_dir dir;
    pid_t watcher = 0;
    forked_holder holder(
        [&](int report) {
            HANDLE job = kill_on_close_job();
            pid_t w = job ? run_member(job, dir.path(), true) : 0;
            if (!w) _exit(2);
            if (write(report, &w, sizeof w) != (ssize_t)sizeof w) _exit(3);
            ExitProcess(0);
        },
        &watcher, sizeof watcher);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(holder.reported);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int status = 0;
    ASSERT_EQ(waitpid(holder.pid, &status, 0), holder.pid);
    EXPECT_LT(seconds_since(t0), 1.0) << "ExitProcess waited for the watcher";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(kill(watcher, SIGCONT), 0);
    bool reaped = false;
    EXPECT_TRUE(within_20s([&] { return reaped = reaped || waitpid(watcher, &status, WNOHANG) == watcher; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "more than one watcher";
}

// A holder that lives on never blocks on a watcher whose members have ended:
// closing the job reaps one that has ended by itself, and leaves one slow to
// end (stopped) to be reaped without a wait, at a later job call, once it
// has ended by itself.
TEST(Job, ALongLivedHolderReapsItsWatcherWithoutBlocking)
{
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "a watcher slow to end" : "a watcher that has ended");
        testing_support::temp_dir dir;
        HANDLE job = kill_on_close_job();
        ASSERT_NE(job, nullptr);
        const pid_t watcher = run_member(job, dir.path(), slow);
        ASSERT_NE(watcher, 0);
        if (!slow) {
            ASSERT_TRUE(within_20s([&] { return state_of(watcher) == "Z"; }));
        }
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        CloseHandle(job);
        EXPECT_LT(seconds_since(t0), 1.0) << "the close waited for the watcher";
        if (slow) {
            ASSERT_EQ(kill(watcher, SIGCONT), 0);
            ASSERT_TRUE(within_20s([&] { return state_of(watcher) == "Z"; }));
            HANDLE next = CreateJobObjectA(nullptr, nullptr);
            ASSERT_NE(next, nullptr);
            CloseHandle(next);
        }
        EXPECT_EQ(state_of(watcher), "") << "the watcher was not reaped";
    }
}

// Jobs closed while their watchers are still ending (stopped, so that each
// is) leave nothing behind once those have ended: each is reaped at a later
// job call, and its stack goes with it.
TEST(Job, ClosingJobsKeepsNoMemoryForTheirWatchers)
{
    // Mappings of a watcher's stack: 64 KiB readable and writable, right
    // above a 4 KiB guard page that is not.
    auto watcher_stacks = [] {
        std::istringstream maps(testing_support::read_file("/proc/self/maps"));
        size_t n = 0;
        unsigned long guard_end = 0;
        for (std::string line; std::getline(maps, line);) {
            unsigned long from = 0, to = 0;
            char perms[5] = {};
            if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
            if (std::string(perms, 3) == "rw-" && to - from == 65536 && from == guard_end) n++;
            guard_end = std::string(perms, 3) == "---" && to - from == 4096 ? to : 0;
        }
        return n;
    };
    testing_support::temp_dir dir;
    const size_t before = watcher_stacks();
    std::vector<pid_t> stopped;
    for (int i = 0; i < 20; i++) {
        HANDLE job = kill_on_close_job();
        ASSERT_NE(job, nullptr);
        const pid_t watcher = run_member(job, dir.path(), true);
        ASSERT_NE(watcher, 0);
        CloseHandle(job);
        stopped.push_back(watcher);
    }
    for (pid_t w : stopped) ASSERT_EQ(kill(w, SIGCONT), 0);
    for (pid_t w : stopped) ASSERT_TRUE(within_20s([&] { return state_of(w) == "Z"; }));
    CloseHandle(CreateJobObjectA(nullptr, nullptr));
    for (pid_t w : stopped) EXPECT_EQ(state_of(w), "") << "watcher " << w << " was not reaped";
    EXPECT_EQ(watcher_stacks(), before) << "the watchers' stacks stayed mapped";
}

// GetBinaryTypeW's answer for a script serves the creation that follows only
// while the name leads to that same file: a program on the layer put in its
// place is inspected anew, and gets the exact command line it was given.
TEST(Spawn, AKeptScriptAnswerIsNotUsedForAnotherFile)
{
    testing_support::temp_dir dir;
    std::string name = dir / "tool", out = dir / "record";
    dir.write("tool", "#!/bin/sh\nexit 0\n", 0755);
    std::filesystem::copy_file(PROBE_BINARY, dir / "probe");
    std::u16string dos = u"C:" + std::u16string(moss::utf8_to_utf16(name));
    for (auto &c : dos)
        if (c == u'/') c = u'\\';
    DWORD type = 0;
    ASSERT_TRUE(GetBinaryTypeW(dos.c_str(), &type));
    EXPECT_EQ(type, (DWORD)SCS_64BIT_BINARY);
    std::filesystem::rename(dir / "probe", name);
    setenv("PROBE_OUT", out.c_str(), 1);
    std::u16string line = u"tool  \"a  b\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL made = CreateProcessW(dos.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    unsetenv("PROBE_OUT");
    ASSERT_TRUE(made) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_NE(testing_support::read_file(out).find("cmdline\ttool  \"a  b\"\n"), std::string::npos)
        << testing_support::read_file(out);
}

// With no descriptor to spare for a channel, the watcher is made without one:
// a member assigned later makes a new watcher in place of the old, and the
// holder's end, a SIGKILL, still kills every member.
TEST(Job, AJobWithoutDescriptorsToSpareKillsEveryMemberAtTheHoldersEnd)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need a free descriptor";
#endif
    pid_t pids[3] = {};
    forked_holder holder(
        [](int report) {
            HANDLE job = kill_on_close_job();
            HANDLE first = start_host("/bin/sleep", {"30"}), second = start_host("/bin/sleep", {"30"});
            if (!job || !first || !second) _exit(2);
            pid_t pids[3] = {pid_of(moss::process_pidfd(first)), pid_of(moss::process_pidfd(second)), 0};
            // Every descriptor taken but the one each assignment copies.
            struct rlimit low = {64, 64};
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
            std::vector<int> filler;
            for (int f; (f = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(f);
            close(filler.back());
            if (!AssignProcessToJobObject(job, first)) _exit(4);
            close(filler[filler.size() - 2]);
            if (!AssignProcessToJobObject(job, second)) _exit(5);
            for (int f : filler) close(f);
            pids[2] = watchers();
            if (write(report, pids, sizeof pids) != (ssize_t)sizeof pids) _exit(6);
            raise(SIGKILL);
        },
        pids, sizeof pids);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(holder.reported);
    int status = 0;
    ASSERT_EQ(waitpid(holder.pid, &status, 0), holder.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(pids[2], 1) << "watchers of the holder";
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // The watcher, reparented here, ends once the members have.
    bool reaped = false;
    EXPECT_TRUE(within_20s([&] { return reaped = reaped || waitpid(-1, &status, WNOHANG) > 0; }));
}

namespace {

// Variables set for a scope, restored after it.
class scoped_env {
public:
    scoped_env(std::initializer_list<std::pair<const char *, std::string>> vars)
    {
        for (const auto &[name, value] : vars) {
            const char *old = getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            setenv(name, value.c_str(), 1);
        }
    }
    ~scoped_env()
    {
        for (const auto &[name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

// A relay that takes the console and is gone before the child starts (its
// window closed at once): the child still gets the hang-up, as closing the
// window gives it, and is not left on a terminal that nobody shows. The test
// is the relay here; its emulator only passes the socket on and ends.
TEST(Console, ARelayGoneBeforeTheChildStartsStillHangsTheChildUp)
{
    testing_support::temp_dir d;
    const std::string socket_file = d / "socket";
    d.write("emulator", "#!/bin/sh\nprintf %s \"$5\" > \"$0.part\" && mv \"$0.part\" \"" + socket_file + "\"\n", 0755);
    const std::string relay_dir = std::filesystem::path(RELAY_BINARY).parent_path();
    scoped_env env{
        {"DISPLAY", ":moss-no-display"}, {"MOSSTERMINAL", d / "emulator"}, {"PATH", relay_dir + ":/usr/bin:/bin"}};

    std::thread relay([&] {
        std::string path;
        for (int i = 0; i < 500 && (path = testing_support::read_file(socket_file)).empty(); i++) usleep(10000);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            moss::relay::message m = {};
            const int master = moss::relay::receive_message(s, m);
            EXPECT_GE(master, 0) << std::strerror(errno);
            if (master >= 0) {
                close(master); // gone, before it answers
                std::string title(m.title_length, '\0');
                EXPECT_EQ(recv(s, title.data(), title.size(), MSG_WAITALL), (ssize_t)title.size());
                EXPECT_EQ(write(s, &moss::relay::ready, 1), 1);
            }
        }
        close(s);
    });
    moss::spawn_request r;
    r.program = "/bin/sleep";
    r.argv = {"sleep", "8"};
    r.new_session = true;
    HANDLE child = moss::spawn_in_console(r, u"gone", SW_SHOWNORMAL);
    relay.join();
    ASSERT_NE(child, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(child, 4000), (DWORD)WAIT_OBJECT_0) << "the child runs on";
    WaitForSingleObject(child, INFINITE);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(child, &code));
    EXPECT_EQ(code, 128u + SIGHUP);
    CloseHandle(child);
}
