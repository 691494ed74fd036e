// SPDX-License-Identifier: MIT
// The benchmark driver: runs start and its peers side by side, interleaved,
// and prints one table of medians and ratios against the goals.
//
// Every process benchmark runs its compared commands in rounds; each round runs
// every command once, in an order shuffled from round to round, so that drift
// of the machine (frequency, caches, other load) and whatever one command
// leaves behind for the next fall on all of them alike. A time is the wall
// time from posix_spawn to the return of wait4; its CPU time is what perf
// stat calls task-clock: a software counter of the runner, inherited by
// every process the command makes, read after wait4 (so it covers the
// processes that have ended by then, reaped or not), less the runner's own
// CPU time over the same span. A memory figure is wait4's ru_maxrss of the
// command (which covers the children it has waited for), taken by the small
// rss program.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <random>
#include <linux/perf_event.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "support/x_session.h"

extern char **environ;

namespace {

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "bench: %s\n", what.c_str());
    exit(2);
}

struct command {
    std::string label;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env; // added to, or replacing in, the runner's environment
    std::string cwd;                        // empty: the runner's
    int per_round = 1;                      // runs in every round: more samples of a short command
};

struct sample {
    double seconds;
    long maxrss_kib;
    double cpu_seconds = NAN; // task-clock of the command's processes; NAN: no counter
};

double clock_seconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}
double now() { return clock_seconds(CLOCK_MONOTONIC); }

// A task-clock counter of this process that its children inherit, counting
// from now; -1 where the system refuses it (perf_event_paranoid).
int open_task_clock()
{
    perf_event_attr a = {};
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_SW_TASK_CLOCK;
    a.inherit = 1;
    a.exclude_hv = 1;
    return (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
}

double read_task_clock(int fd)
{
    uint64_t ns = 0;
    if (read(fd, &ns, sizeof ns) != (ssize_t)sizeof ns) return NAN;
    return (double)ns * 1e-9;
}

// The runner's environment with the command's changes. Every command runs in
// the C locale, the cheapest for the peer (timeout loads no locale files then).
std::vector<std::string> environment_for(const command &c)
{
    std::map<std::string, std::string> changes = c.env;
    changes.emplace("LC_ALL", "C");
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (!changes.count(name)) out.push_back(entry);
    }
    for (const auto &[name, value] : changes) out.push_back(name + "=" + value);
    return out;
}

enum class streams { quiet, shown, captured };

// Runs the command once, its standard streams on /dev/null (shown: inherited;
// captured: standard output read into `out`); returns its time and peak
// memory, or nothing when it did not end with status 0.
std::optional<sample> run_once(const command &c, streams mode = streams::quiet, std::string *out = nullptr)
{
    std::vector<std::string> envs = environment_for(c);
    std::vector<char *> argv, envp;
    for (const std::string &a : c.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int p[2] = {-1, -1};
    if (mode == streams::captured && pipe2(p, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (mode != streams::shown)
        for (int fd = 0; fd <= 2; fd++)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (mode == streams::captured) posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    if (!c.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, c.cwd.c_str());

    pid_t pid;
    int status = 0;
    rusage usage;
    const int task_clock = mode == streams::quiet ? open_task_clock() : -1;
    const double own_cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    double start = now();
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    if (mode == streams::captured) {
        close(p[1]);
        char buf[4096];
        ssize_t n;
        while (err == 0 && (n = read(p[0], buf, sizeof(buf))) > 0) out->append(buf, (size_t)n);
        close(p[0]);
    }
    if (err == 0 && wait4(pid, &status, 0, &usage) != pid) err = errno;
    double end = now();
    double cpu = NAN;
    if (task_clock >= 0) {
        ioctl(task_clock, PERF_EVENT_IOC_DISABLE, 0);
        cpu = read_task_clock(task_clock) - (clock_seconds(CLOCK_THREAD_CPUTIME_ID) - own_cpu);
        close(task_clock);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return sample{end - start, usage.ru_maxrss, cpu};
}

// Peak memory of the command, measured from the small rss program.
std::optional<sample> run_rss(const command &c)
{
    command wrapped = c;
    wrapped.argv.insert(wrapped.argv.begin(), RSS_BINARY);
    std::string out;
    std::optional<sample> s = run_once(wrapped, streams::captured, &out);
    if (!s) return s;
    s->maxrss_kib = atol(out.c_str());
    return s;
}

std::optional<sample> run_quiet(const command &c) { return run_once(c); }

// Runs every command once with its output shown, and gives up when one fails:
// a benchmark of a command that does not work measures nothing.
void check(const std::vector<command> &cmds)
{
    for (const command &c : cmds)
        if (!run_once(c, streams::shown)) die("'" + c.label + "' did not end with status 0; nothing is measured");
}

// Interleaved rounds: samples[i] holds the samples of cmds[i], per_round of
// them from each round.
std::vector<std::vector<sample>> interleave(const std::vector<command> &cmds, int rounds, int warmup,
                                            std::optional<sample> (*run)(const command &) = run_quiet)
{
    check(cmds);
    std::vector<std::vector<sample>> samples(cmds.size());
    std::vector<size_t> order;
    for (size_t i = 0; i < cmds.size(); i++) order.insert(order.end(), (size_t)std::max(1, cmds[i].per_round), i);
    std::mt19937 random(12345); // the same orders in every run
    for (int r = -warmup; r < rounds; r++) {
        std::shuffle(order.begin(), order.end(), random);
        for (size_t which : order) {
            std::optional<sample> s = run(cmds[which]);
            if (!s) die("'" + cmds[which].label + "' failed during the measurement");
            if (r >= 0) samples[which].push_back(*s);
        }
    }
    return samples;
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double median_time(const std::vector<sample> &s)
{
    std::vector<double> v;
    for (const sample &x : s) v.push_back(x.seconds);
    return median(v);
}

double median_cpu(const std::vector<sample> &s)
{
    std::vector<double> v;
    for (const sample &x : s)
        if (!std::isnan(x.cpu_seconds)) v.push_back(x.cpu_seconds);
    return median(v);
}

double median_rss(const std::vector<sample> &s)
{
    std::vector<double> v;
    for (const sample &x : s) v.push_back((double)x.maxrss_kib);
    return median(v);
}

// ---- the table -----------------------------------------------------------------

struct row {
    std::string benchmark, measured, value, versus, vs_value, ratio, goal, holds;
};
std::vector<row> table;
int goals_missed = 0;

std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof(b), f, v);
    return b;
}
std::string us(double seconds) { return fmt("%.0f us", seconds * 1e6); }
std::string x(double ratio) { return fmt("%.2fx", ratio); }

void add(row r, std::optional<bool> holds)
{
    r.holds = !holds ? "" : *holds ? "yes" : "no";
    if (holds && !*holds) goals_missed++;
    table.push_back(r);
}

void print_table()
{
    std::vector<std::string> head = {"Benchmark", "Measured", "Median", "Versus", "Median", "Ratio", "Goal", "Holds"};
    std::vector<std::vector<std::string>> cells;
    for (const row &r : table)
        cells.push_back({r.benchmark, r.measured, r.value, r.versus, r.vs_value, r.ratio, r.goal, r.holds});
    std::vector<size_t> w(head.size());
    for (size_t i = 0; i < head.size(); i++) w[i] = head[i].size();
    for (const auto &c : cells)
        for (size_t i = 0; i < c.size(); i++) w[i] = std::max(w[i], c[i].size());
    auto line = [&](const std::vector<std::string> &c) {
        printf("|");
        for (size_t i = 0; i < c.size(); i++) printf(" %-*s |", (int)w[i], c[i].c_str());
        printf("\n");
    };
    line(head);
    printf("|");
    for (size_t i = 0; i < head.size(); i++) printf("%s|", std::string(w[i] + 2, '-').c_str());
    printf("\n");
    for (const auto &c : cells) line(c);
}

// ---- fixtures ----------------------------------------------------------------

void make_dir(const std::string &p)
{
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make " + p + ": " + strerror(errno));
}

void touch(const std::string &p)
{
    if (mknod(p.c_str(), S_IFREG | 0644, 0) != 0 && errno != EEXIST) die("cannot make " + p + ": " + strerror(errno));
}

void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) die("cannot read " + from);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) die("cannot write " + to);
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof(buf))) > 0)
        if (write(out, buf, (size_t)n) != n) die("cannot write " + to);
    close(in);
    close(out);
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

const int files_per_dir = 500;
const int max_dirs = 1000;

// The PATH tree: directories 000 to 998 of 500 files each, and the directory
// "hit" of 499 files and the target. Made once, by a few threads; a stamp
// marks it complete.
void make_path_tree(const std::string &root, const std::string &target)
{
    const std::string stamp = root + "/complete-v1";
    if (exists(stamp)) return;
    fprintf(stderr, "bench: making the PATH tree in %s (once)\n", root.c_str());
    static const char *const kinds[] = {"lib%03d.so", "tool%03d", "doc%03d.txt", "Setup%03d.EXE", "data%03d.bin"};
    make_dir(root);
    make_dir(root + "/w");
    touch(root + "/w/doc.txt");
    auto fill = [&](const std::string &dir, int count) {
        make_dir(dir);
        for (int i = 0; i < count; i++) {
            char name[32];
            snprintf(name, sizeof(name), kinds[i % 5], i);
            touch(dir + "/" + name);
        }
    };
    const int workers = 8;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++)
        threads.emplace_back([&, w] {
            for (int d = w; d < max_dirs - 1; d += workers) {
                char name[16];
                snprintf(name, sizeof(name), "%03d", d);
                fill(root + "/" + name, files_per_dir);
            }
        });
    for (std::thread &t : threads) t.join();
    fill(root + "/hit", files_per_dir - 1);
    copy_file(target, root + "/hit/tbench.exe", 0755);
    touch(stamp);
}

// PATH of n entries, the last of them "hit"; relative to root/w, where start
// runs, so that a thousand entries fit the launcher's search list.
std::string path_of(int n)
{
    std::string p;
    for (int d = 0; d < n - 1; d++) {
        char name[16];
        snprintf(name, sizeof(name), "../%03d;", d);
        p += name;
    }
    return p + "../hit";
}

// ---- Google Benchmark ------------------------------------------------------------

// Runs the log benchmarks and returns the median real time of each, in
// nanoseconds, by benchmark name.
std::map<std::string, double> run_log_benchmarks(const std::string &binary, int repetitions)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    const char *argv[] = {binary.c_str(),
                          "--benchmark_format=csv",
                          reps.c_str(),
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true",
                          "--benchmark_min_time=0.05",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    pid_t pid;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, const_cast<char **>(argv), environ) != 0)
        die("cannot run " + binary);
    posix_spawn_file_actions_destroy(&actions);
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(p[0]);
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(binary + " failed");

    // name,iterations,real_time,cpu_time,time_unit,...
    std::map<std::string, double> result;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> f;
        size_t a = 0;
        for (;;) {
            size_t c = line.find(',', a);
            f.push_back(line.substr(a, c == std::string::npos ? std::string::npos : c - a));
            if (c == std::string::npos) break;
            a = c + 1;
        }
        if (f.size() < 5) continue;
        std::string name = f[0];
        if (name.size() > 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
        const std::string suffix = "_median";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        name.resize(name.size() - suffix.size());
        double t = atof(f[2].c_str());
        if (f[4] == "us")
            t *= 1e3;
        else if (f[4] == "ms")
            t *= 1e6;
        else if (f[4] == "s")
            t *= 1e9;
        result[name] = t;
    }
    return result;
}

// The DOS name of an absolute host path: drive C: is the host's root. start
// takes an argument that begins with a slash for an option.
std::string dos(const std::string &host)
{
    std::string d = "C:" + host;
    std::replace(d.begin(), d.end(), '/', '\\');
    return d;
}

std::string find_on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t a = 0;
    for (;;) {
        size_t c = p.find(':', a);
        std::string dir = p.substr(a, c == std::string::npos ? std::string::npos : c - a);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (c == std::string::npos) break;
        a = c + 1;
    }
    die(name + " is not on PATH");
}


// ---- the benchmarks --------------------------------------------------------------

struct bench {
    std::string start = START_BINARY, run_pe = RUN_PE_BINARY, image, t = T_BINARY, floor_spawner = FLOOR_BINARY,
                static_floor = STATIC_FLOOR_BINARY, scan = SCAN_BINARY, timeout, strace, tree, work;
    std::string t_exe;                                // a copy of T named with its extension, in a directory of its own
    std::vector<std::string> variants, variant_names; // other builds of start, compared in the launch group
    std::vector<std::string> runner_variants, runner_variant_names; // other builds of run-pe, in the image group
    std::vector<std::string> image_variants, image_variant_names;   // other builds of start.exe, the same
    double scale = 1.0;
    int rounds(int n) const { return std::max(5, (int)(n * scale)); }
};

// Processes that a command and everything it starts create, counted from
// strace's record of the process-creating calls that returned a pid.
int processes_made(const command &c, const std::string &strace)
{
    char path[] = "/tmp/bench-strace-XXXXXX";
    int f = mkstemp(path);
    if (f < 0) die("mkstemp");
    close(f);
    command traced = c;
    traced.argv.insert(traced.argv.begin(), {strace, "-f", "-qq", "-o", path, "-e", "trace=clone,clone3,fork,vfork"});
    if (!run_once(traced)) die("strace of " + c.label + " failed");
    FILE *in = fopen(path, "r");
    int n = 0;
    char line[4096];
    while (in && fgets(line, sizeof line, in)) {
        const char *eq = strstr(line, ") = ");
        if (eq && atol(eq + 4) > 0) n++;
    }
    if (in) fclose(in);
    unlink(path);
    return n;
}

void bench_launch(const bench &b)
{
    std::vector<command> cmds = {
        {"start /b /wait T", {b.start, "/b", "/wait", dos(b.t)}, {}, ""},
        {"timeout 60 T", {b.timeout, "60", b.t}, {}, ""},
        {"floor T", {b.floor_spawner, b.t}, {}, ""},
        {"T", {b.t}, {}, ""},
        {"static floor T", {b.static_floor, b.t}, {}, ""},
        {"start /b T", {b.start, "/b", dos(b.t)}, {}, ""},
        {"static floor -n T (no wait)", {b.static_floor, "-n", b.t}, {}, ""},
        // T named with its extension: the launch without the search of the
        // extensions, what start costs besides it.
        {"start /b /wait T.exe", {b.start, "/b", "/wait", dos(b.t_exe)}, {}, ""},
        {"start /b T.exe", {b.start, "/b", dos(b.t_exe)}, {}, ""},
    };
    const size_t first_variant = cmds.size();
    for (size_t v = 0; v < b.variants.size(); v++) {
        cmds.push_back({b.variant_names[v] + " /b /wait T", {b.variants[v], "/b", "/wait", dos(b.t)}, {}, ""});
        cmds.push_back({b.variant_names[v] + " /b T", {b.variants[v], "/b", dos(b.t)}, {}, ""});
    }
    auto s = interleave(cmds, b.rounds(400), 20);
    double ts = median_time(s[0]), tt = median_time(s[1]), tf = median_time(s[2]), tp = median_time(s[3]);
    double tsf = median_time(s[4]);
    double tn = median_time(s[5]), tnf = median_time(s[6]);
    add({"launch", cmds[0].label, us(ts), cmds[1].label, us(tt), x(ts / tt), "<= 0.80x", ""}, ts / tt <= 0.80);
    add({"launch", cmds[0].label, us(ts), cmds[2].label, us(tf), x(ts / tf), "<= 1.25x", ""}, ts / tf <= 1.25);
    add({"launch", cmds[0].label, us(ts), cmds[4].label, us(tsf), x(ts / tsf), "<= 1.00x", ""}, ts / tsf <= 1.00);
    add({"launch", cmds[5].label, us(tn), cmds[6].label, us(tnf), x(tn / tnf), "<= 1.05x", ""}, tn / tnf <= 1.05);
    const double tx = median_time(s[7]), txn = median_time(s[8]);
    add({"launch", cmds[7].label, us(tx), cmds[4].label, us(tsf), x(tx / tsf), "reported", ""}, std::nullopt);
    add({"launch", cmds[8].label, us(txn), cmds[6].label, us(tnf), x(txn / tnf), "reported", ""}, std::nullopt);
    // CPU against wall time, as perf stat gives them: a launch that takes
    // longer than the CPU time of its processes explains is waiting.
    for (size_t i : {(size_t)0, (size_t)4, (size_t)5, (size_t)6}) {
        const double cpu = median_cpu(s[i]), wall = median_time(s[i]);
        add({"launch cpu", cmds[i].label + ": task-clock", std::isnan(cpu) ? "no counter" : us(cpu), "wall time",
             us(wall), std::isnan(cpu) ? "" : fmt("%.2f CPUs", cpu / wall), "reported", ""},
            std::nullopt);
    }
    add({"launch", "T alone (process creation)", us(tp), "", "", "", "reported", ""}, std::nullopt);
    // Counted with a child that is still running when the job is made (T may
    // end before that under strace, and then no watcher is needed).
    const std::string sleeper = dos(find_on_path("sleep"));
    if (!b.strace.empty()) {
        int made = processes_made({"", {b.start, "/b", "/wait", sleeper, "0.2"}, {}, ""}, b.strace) - 1;
        add({"launch", "processes besides the child, start /b /wait sleep 0.2", fmt("%.0f", made), "", "", "", "<= 1",
             ""},
            made <= 1);
    }
    for (size_t v = 0; v < b.variants.size(); v++) {
        const size_t at = first_variant + 2 * v;
        const double tv = median_time(s[at]), tvn = median_time(s[at + 1]);
        add({"variant", cmds[at].label, us(tv), cmds[4].label, us(tsf), x(tv / tsf), "reported", ""}, std::nullopt);
        add({"variant", cmds[at].label + ": task-clock", us(median_cpu(s[at])), "wall time", us(tv),
             fmt("%.2f CPUs", median_cpu(s[at]) / tv), "reported", ""},
            std::nullopt);
        add({"variant", cmds[at + 1].label, us(tvn), cmds[6].label, us(tnf), x(tvn / tnf), "reported", ""},
            std::nullopt);
        if (!b.strace.empty())
            add({"variant", "processes besides the child, " + b.variant_names[v] + " /b /wait sleep 0.2",
                 fmt("%.0f",
                     processes_made({"", {b.variants[v], "/b", "/wait", sleeper, "0.2"}, {}, ""}, b.strace) - 1),
                 "", "", "", "reported", ""},
                std::nullopt);
    }
    auto m = interleave({cmds[0], cmds[1]}, b.rounds(40), 2, run_rss);
    double ms = median_rss(m[0]), mt = median_rss(m[1]);
    add({"memory", "peak RSS, " + cmds[0].label, fmt("%.0f KiB", ms), cmds[1].label, fmt("%.0f KiB", mt), x(ms / mt),
         "<= 0.75x", ""},
        ms / mt <= 0.75);
}

// `start /b /wait tbench` finds tbench.exe in the last of N PATH entries. The
// search's own cost is the difference to the same launch by path; the floor of
// that cost, at the same N and in the same rounds, is one read of every
// directory (scan), less scan's own start.
void bench_search(const bench &b)
{
    const int ns[] = {10, 100, 1000};
    // The walks at small N and the bases that every N shares are short beside
    // the walks of a thousand directories, and their differences are small:
    // they run several times in each round, so that their medians hold as
    // well as the long ones'.
    const int per_round[] = {8, 2, 1};
    std::vector<command> cmds = {
        {"start, target by path", {b.start, "/b", "/wait", dos(b.tree + "/hit/tbench.exe")}, {}, b.work, 8},
        {"floor T", {b.floor_spawner, b.t}, {}, b.work, 8},
        {"T", {b.t}, {}, "", 8},
        {"scan of .", {b.scan, ".", "doc"}, {}, b.work, 8}};
    for (size_t k = 0; k < 3; k++)
        cmds.push_back({"N=" + std::to_string(ns[k]) + ": start /b /wait tbench",
                        {b.start, "/b", "/wait", "tbench"},
                        {{"PATH", path_of(ns[k])}},
                        b.work,
                        per_round[k]});
    for (size_t k = 0; k < 3; k++)
        cmds.push_back(
            {"scan, N=" + std::to_string(ns[k]), {b.scan, path_of(ns[k]), "tbench"}, {}, b.work, per_round[k]});
    // Other builds of start (--variant), in the same rounds: each one's launch
    // by path and its walks at N = 1 (only the target's directory) and 10, and
    // start's own walk at N = 1 and its floor, so that a change of the layer
    // is judged against the build before it without a run between them.
    const size_t first_variant = cmds.size();
    if (!b.variants.empty()) {
        cmds.push_back(
            {"N=1: start /b /wait tbench", {b.start, "/b", "/wait", "tbench"}, {{"PATH", path_of(1)}}, b.work, 8});
        cmds.push_back({"scan, N=1", {b.scan, path_of(1), "tbench"}, {}, b.work, 8});
        for (size_t v = 0; v < b.variants.size(); v++) {
            const std::string &p = b.variants[v], &name = b.variant_names[v];
            cmds.push_back(
                {name + ", target by path", {p, "/b", "/wait", dos(b.tree + "/hit/tbench.exe")}, {}, b.work, 8});
            cmds.push_back({"N=1: " + name, {p, "/b", "/wait", "tbench"}, {{"PATH", path_of(1)}}, b.work, 8});
            cmds.push_back({"N=10: " + name, {p, "/b", "/wait", "tbench"}, {{"PATH", path_of(10)}}, b.work, 8});
        }
    }
    auto s = interleave(cmds, b.rounds(30), 3);
    double direct = median_time(s[0]), floor_t = median_time(s[1]), create = median_time(s[2]);
    double scan_base = median_time(s[3]);
    double cost[3], reads[3];
    for (size_t k = 0; k < 3; k++) {
        double tn = median_time(s[4 + k]);
        cost[k] = tn - direct;
        reads[k] = median_time(s[7 + k]) - scan_base;
        add({"search", cmds[4 + k].label, us(tn), "floor T", us(floor_t), x(tn / floor_t),
             "reported: search " + us(cost[k]) + ", " + fmt("%.0f us/entry", cost[k] / ns[k] * 1e6), ""},
            std::nullopt);
    }
    // Linear: the cost of an added entry from 100 to 1000 entries is that from 10
    // to 100, within a factor of two either way.
    double slope_low = (cost[1] - cost[0]) / 90, slope_high = (cost[2] - cost[1]) / 900;
    double growth = slope_high / slope_low;
    add({"search", "per entry, N 100->1000", fmt("%.0f us", slope_high * 1e6), "per entry, N 10->100",
         fmt("%.0f us", slope_low * 1e6), x(growth), "linear (0.5x..2x)", ""},
        growth >= 0.5 && growth <= 2.0);
    for (size_t k = 0; k < 3; k++) {
        const std::string n = std::to_string(ns[k]);
        add({"search", "search cost, N=" + n, us(cost[k]), "floor: directory reads, N=" + n, us(reads[k]),
             x(cost[k] / reads[k]), "<= 1.10x", ""},
            cost[k] <= 1.10 * reads[k]);
    }
    // No goal: a read of a directory of 500 names costs some 200 us here, so
    // no walk of many such directories can cost less than a process creation;
    // what the search itself adds is judged against its floor above.
    add({"search", "search cost, N=1000", us(cost[2]), "T alone (process creation)", us(create), x(cost[2] / create),
         "reported", ""},
        std::nullopt);
    if (b.variants.empty()) return;
    const double one = median_time(s[first_variant]) - direct;
    const double read_one = median_time(s[first_variant + 1]) - scan_base;
    add({"variant", "search cost, N=1, start", us(one), "floor: directory reads, N=1", us(read_one), x(one / read_one),
         "reported", ""},
        std::nullopt);
    for (size_t v = 0; v < b.variants.size(); v++) {
        const size_t at = first_variant + 2 + 3 * v;
        const double by_path = median_time(s[at]);
        const double vone = median_time(s[at + 1]) - by_path, vten = median_time(s[at + 2]) - by_path;
        add({"variant", "search cost, N=1, " + b.variant_names[v], us(vone), "floor: directory reads, N=1",
             us(read_one), x(vone / read_one), "reported", ""},
            std::nullopt);
        add({"variant", "search cost, N=10, " + b.variant_names[v], us(vten), "floor: directory reads, N=10",
             us(reads[0]), x(vten / reads[0]), "reported", ""},
            std::nullopt);
        add({"variant", "search cost, N=10, " + b.variant_names[v], us(vten), "search cost, N=10, start", us(cost[0]),
             x(vten / cost[0]), "reported", ""},
            std::nullopt);
    }
}

// The shell route: a document handed to the opener, found by path, against
// timeout running the opener on it.
void bench_shell(const bench &b)
{
    std::vector<command> cmds = {{"start /wait doc.txt", {b.start, "/wait", "doc.txt"}, {{"MOSSOPENER", b.t}}, b.work},
                                 {"timeout 60 T doc.txt", {b.timeout, "60", b.t, "doc.txt"}, {}, b.work}};
    auto s = interleave(cmds, b.rounds(400), 20);
    double m = median_time(s[0]), p = median_time(s[1]);
    add({"shell", cmds[0].label, us(m), cmds[1].label, us(p), x(m / p), "<= 1.00x", ""}, m / p <= 1.00);
}

// The host's standard PATH, in its own form (colon-separated).
const char host_path[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A host program by its bare name along the host's standard PATH: the search
// walks the current directory and each PATH directory up to the one that holds
// `true`, as DOS paths through the layer's PATH view. Its own cost is the
// difference to the same launch by path, which looks in that last directory
// too (the probe of `true.*` and the extensions); its floor is one read of
// each directory before it (scan), less scan's own start. The whole launch is
// judged against timeout, which looks the name up along the same PATH.
void bench_bare(const bench &b)
{
    std::string walked = ".", hit;
    for (size_t a = 0; hit.empty() && a < sizeof host_path - 1;) {
        size_t c = std::string_view(host_path).find(':', a);
        if (c == std::string_view::npos) c = sizeof host_path - 1;
        const std::string dir(host_path + a, c - a);
        if (access((dir + "/true").c_str(), X_OK) == 0)
            hit = dir + "/true";
        else
            walked += ";" + dir;
        a = c + 1;
    }
    if (hit.empty()) die("true is not along " + std::string(host_path));
    std::vector<command> cmds = {
        {"start /b /wait true (host PATH)", {b.start, "/b", "/wait", "true"}, {{"PATH", host_path}}, b.work, 4},
        {"start /b /wait C:" + hit, {b.start, "/b", "/wait", dos(hit)}, {{"PATH", host_path}}, b.work, 4},
        {"timeout 60 true", {b.timeout, "60", "true"}, {{"PATH", host_path}}, b.work, 4},
        // The stem "" matches each directory's "." entry, so scan ends with 0.
        {"scan " + walked, {b.scan, walked, ""}, {}, b.work, 4},
        {"scan of nothing", {b.scan, "", "true"}, {}, b.work, 4}};
    for (size_t v = 0; v < b.variants.size(); v++)
        cmds.push_back({b.variant_names[v] + " /b /wait true (host PATH)",
                        {b.variants[v], "/b", "/wait", "true"},
                        {{"PATH", host_path}},
                        b.work,
                        4});
    auto s = interleave(cmds, b.rounds(100), 5);
    const double bare = median_time(s[0]), by_path = median_time(s[1]), tt = median_time(s[2]);
    const double search = bare - by_path, reads = median_time(s[3]) - median_time(s[4]);
    add({"bare", cmds[0].label, us(bare), cmds[2].label, us(tt), x(bare / tt), "<= 1.20x", ""}, bare / tt <= 1.20);
    add({"bare", "search cost, host PATH", us(search), "floor: directory reads, " + walked, us(reads),
         x(search / reads), "<= 1.10x", ""},
        search <= 1.10 * reads);
    for (size_t v = 5; v < cmds.size(); v++) {
        double tv = median_time(s[v]);
        add({"variant", cmds[v].label, us(tv), cmds[0].label, us(bare), x(tv / bare), "reported", ""}, std::nullopt);
    }
}

#include "window_group.h"

// The Windows image through the runner against the host build: what reading,
// validating, mapping and binding the image add to a launch.
void bench_image(const bench &b)
{
    if (b.image.empty()) {
        add({"image", "run-pe start.exe /b /wait T", "no image", "", "", "", "<= 1.05x", "--image not given"},
            std::nullopt);
        return;
    }
    std::vector<command> cmds = {{"run-pe start.exe /b /wait T", {b.run_pe, b.image, "/b", "/wait", dos(b.t)}, {}, ""},
                                 {"start /b /wait T", {b.start, "/b", "/wait", dos(b.t)}, {}, ""}};
    for (size_t v = 0; v < b.runner_variants.size(); v++)
        cmds.push_back({b.runner_variant_names[v] + " start.exe /b /wait T",
                        {b.runner_variants[v], b.image, "/b", "/wait", dos(b.t)},
                        {},
                        ""});
    for (size_t v = 0; v < b.image_variants.size(); v++)
        cmds.push_back({"run-pe " + b.image_variant_names[v] + " /b /wait T",
                        {b.run_pe, b.image_variants[v], "/b", "/wait", dos(b.t)},
                        {},
                        ""});
    auto s = interleave(cmds, b.rounds(400), 20);
    double ti = median_time(s[0]), ts = median_time(s[1]);
    add({"image", cmds[0].label, us(ti), cmds[1].label, us(ts), x(ti / ts), "<= 1.05x", ""}, ti / ts <= 1.05);
    // Each other build of run-pe or start.exe, after the two rows above.
    for (size_t at = 2; at < cmds.size(); at++) {
        const double tv = median_time(s[at]);
        add({"variant", cmds[at].label, us(tv), cmds[1].label, us(ts), x(tv / ts), "reported", ""}, std::nullopt);
        add({"variant", cmds[0].label, us(ti), cmds[at].label, us(tv), x(ti / tv), "reported", ""}, std::nullopt);
    }
}

void bench_log(const bench &b)
{
    auto r = run_log_benchmarks(LOG_BENCH_BINARY, b.rounds(10));
    auto get = [&](const char *name) {
        auto it = r.find(name);
        if (it == r.end()) die(std::string("no result for ") + name);
        return it->second;
    };
    double off = get("log_off"), on = get("log_on"), pf = get("log_fprintf"), render = get("render_300");
    add({"log off", "disabled TRACE line", fmt("%.2f ns", off), "", "", "", "<= 1 ns", ""}, off <= 1.0);
    add({"log on", "enabled line to /dev/null", fmt("%.0f ns", on), "fprintf, same text", fmt("%.0f ns", pf),
         x(pf / on) + " throughput", ">= 1.0x", ""},
        pf / on >= 1.0);
    add({"render", "moss_dbgstr_w, 300 units", fmt("%.0f ns", render), "", "", "", "reported", ""}, std::nullopt);
}

} // namespace

int main(int argc, char **argv)
{
    std::string tree = BENCH_DIR "/paths";
    double scale = 1.0;
    std::string only = "launch,search,shell,bare,log,image,window";
    std::string start = START_BINARY, image;
    std::vector<std::string> variants, runner_variants, image_variants;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--tree" && i + 1 < argc)
            tree = argv[++i];
        else if (a == "--scale" && i + 1 < argc)
            scale = atof(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--start" && i + 1 < argc)
            start = argv[++i];
        else if (a == "--image" && i + 1 < argc)
            image = argv[++i];
        else if (a == "--variant" && i + 1 < argc)
            variants.push_back(argv[++i]);
        else if (a == "--runner-variant" && i + 1 < argc)
            runner_variants.push_back(argv[++i]);
        else if (a == "--image-variant" && i + 1 < argc)
            image_variants.push_back(argv[++i]);
        else {
            fprintf(
                stderr,
                "usage: %s [--tree DIR] [--scale FACTOR] [--only launch,search,shell,bare,log,image,window] [--start "
                "PROGRAM] [--image START.EXE] [--variant PROGRAM]... [--runner-variant RUN-PE]... [--image-variant "
                "START.EXE]...\n",
                argv[0]);
            return 2;
        }
    }
    auto wanted = [&](const std::string &group) {
        return ("," + only + ",").find("," + group + ",") != std::string::npos;
    };
    bench b;
    b.start = start;
    b.variants = b.variant_names = variants;
    b.runner_variants = b.runner_variant_names = runner_variants;
    b.image_variants = b.image_variant_names = image_variants;
    b.timeout = find_on_path("timeout");
    if (access("/usr/bin/strace", X_OK) == 0) b.strace = "/usr/bin/strace";
    // Every compared program runs from a copy made now. How a file came to be
    // (written by the linker, by the package manager, or copied) leaves its
    // pages in the page cache in different shapes, and that alone moves the
    // time of an exec by up to 0.2 ms here; fresh copies start alike.
    const std::string programs = BENCH_DIR "/programs";
    make_dir(programs);
    auto fresh = [&](std::string &path, const std::string &name) {
        std::string copy = programs + "/" + name;
        copy_file(path, copy + ".new", 0755);
        if (rename((copy + ".new").c_str(), copy.c_str()) != 0) die("cannot make " + copy);
        path = copy;
    };
    fresh(b.start, "start");
    fresh(b.run_pe, "run-pe");
    // The console relay, beside start, where the layer looks for it.
    std::string relay = RELAY_BINARY;
    fresh(relay, "moss-console");
    if (!image.empty()) {
        b.image = image;
        fresh(b.image, "start.exe");
    }
    fresh(b.t, "t");
    // Beside T it would be found for T's own name; it has a directory of its own.
    make_dir(programs + "/exe");
    b.t_exe = b.t;
    fresh(b.t_exe, "exe/t.exe");
    fresh(b.floor_spawner, "floor");
    fresh(b.static_floor, "floor-static");
    fresh(b.scan, "scan");
    fresh(b.timeout, "timeout");
    for (size_t v = 0; v < b.variants.size(); v++) fresh(b.variants[v], "variant" + std::to_string(v + 1));
    for (size_t v = 0; v < b.runner_variants.size(); v++)
        fresh(b.runner_variants[v], "runner-variant" + std::to_string(v + 1));
    for (size_t v = 0; v < b.image_variants.size(); v++)
        fresh(b.image_variants[v], "image-variant" + std::to_string(v + 1) + ".exe");
    b.tree = tree;
    b.work = tree + "/w";
    b.scale = scale;
    if (wanted("search") || wanted("shell") || wanted("bare")) {
        make_path_tree(b.tree, b.t);
        char *full = realpath(b.tree.c_str(), nullptr);
        if (!full) die("cannot find " + b.tree);
        b.tree = full;
        b.work = b.tree + "/w";
        free(full);
    }
    if (wanted("launch")) bench_launch(b);
    if (wanted("search")) bench_search(b);
    if (wanted("shell")) bench_shell(b);
    if (wanted("bare")) bench_bare(b);
    if (wanted("log")) bench_log(b);
    if (wanted("image")) bench_image(b);
    if (wanted("window")) bench_window(b);

    print_table();
    printf("\n%d goal%s not met\n", goals_missed, goals_missed == 1 ? "" : "s");
    return 0;
}
