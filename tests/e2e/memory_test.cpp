// SPDX-License-Identifier: MIT
// A start that runs out of memory, wherever that happens: in the layer's
// start-up (the host's arguments, the command line), in the runtime's (the
// argument vector), in a layer call of the launcher's, or in the launcher's own
// work. Each way it ends as the launcher ends when memory cannot be had: the
// start-up failure text with the system's text for ERROR_OUTOFMEMORY, exit
// code 1, and nothing on standard error; never with a signal.
#include "launch_support.h"

#include <csignal>

using namespace launch_support;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

// prlimit, along PATH (the runner takes a path, not a name to look up).
std::string prlimit_path()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/prlimit";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "/usr/bin/prlimit";
}

const std::string out_of_memory = failure("Not enough storage is available to complete this operation.");

struct sweep {
    const char *what;
    std::vector<std::string> command; // start's arguments
    long from, to, step;              // address-space limits tried, in bytes
};

} // namespace

// Address-space limits from too small for the program to start up to enough
// for the whole run. Below some limit exec fails, or the C library's start-up
// cannot get its own memory before main: those runs, before the first one that
// printed anything, are not the program's. From the first run that got to the
// program on, every limit ends either with the out-of-memory message or with
// what start does when memory suffices.
TEST(OutOfMemory, EveryLimitEndsWithTheMessageOrTheNormalResult)
{
#if defined(UNDER_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow memory, so no "
                    "address-space limit lets the program start; the plain host build runs this test";
#endif
    std::vector<std::string> megabyte; // 1 MB of arguments, in strings the kernel accepts (below 128 KiB)
    for (int i = 0; i < 16; i++) megabyte.push_back(std::string(65000, (char)('a' + i)));
    std::vector<std::string> modest(16, std::string(1500, 'm'));

    // A command line too long to start anything, after the runtime has split
    // it and the launcher has built the child's; and a program that the
    // launcher looks for along PATH and the shell cannot find either. The
    // children a launch would start inherit the limit, so none is started.
    sweep sweeps[] = {
        {"1 MB of arguments", {"/b", "/wait", "C:\\bin\\true"}, 1L << 20, 32L << 20, 160L << 10},
        {"a search with 24 KB of arguments", {"/b", "no-such-program-anywhere"}, 1L << 20, 6L << 20, 32L << 10},
    };
    sweeps[0].command.insert(sweeps[0].command.end(), megabyte.begin(), megabyte.end());
    sweeps[1].command.insert(sweeps[1].command.end(), modest.begin(), modest.end());

    const std::string prlimit = prlimit_path();
    for (const sweep &s : sweeps) {
        SCOPED_TRACE(s.what);
        options o;
        o.timeout_ms = 20000;
        o.env["MOSSDEBUG"] = std::nullopt; // standard error carries nothing of the program's own
        // What start does when memory suffices.
        result normal = run(with_start(s.command), o);
        ASSERT_TRUE(normal.exited && !normal.out.empty()) << normal.status;
        ASSERT_NE(normal.out, out_of_memory);

        std::vector<long> limits;
        for (long limit = s.from; limit <= s.to; limit += s.step) limits.push_back(limit);
        if (s.from < 8192000 && 8192000 < s.to) limits.push_back(8192000);
        std::sort(limits.begin(), limits.end());

        bool started = false;
        int short_of_memory = 0;
        std::string last_out;
        for (long limit : limits) {
            std::vector<std::string> argv = with_start(s.command);
            argv.insert(argv.begin(), {prlimit, "--as=" + std::to_string(limit), "--"});
            result r = run(argv, o);
            ASSERT_FALSE(r.timed_out) << "limit " << limit;
            // Nothing printed yet: the C library's own start-up, before main,
            // could not get memory (it reports that on standard error, or
            // faults in its error path), or exec failed.
            if (!started && r.out.empty() && (r.status == 126 || r.status == 127 || r.status == 128 + SIGSEGV))
                continue;
            started = true;
            bool oom = r.out == out_of_memory;
            EXPECT_TRUE(oom || (r.out == normal.out && r.status == normal.status))
                << "limit " << limit << ": status " << r.status << ", output:\n"
                << r.out << "\nerror:\n"
                << r.err;
            if (oom) {
                EXPECT_EQ(r.status, 1) << "limit " << limit;
            }
            EXPECT_EQ(r.err, "") << "limit " << limit;
            short_of_memory += oom;
            last_out = r.out;
        }
        EXPECT_TRUE(started) << "the program never got to run";
        EXPECT_GT(short_of_memory, 0) << "no limit was short of memory";
        EXPECT_EQ(last_out, normal.out) << "the largest limit did not suffice";
    }
}
