// SPDX-License-Identifier: MIT
// The launcher's diagnostic lines on standard error, as a user sees them with
// MOSSDEBUG set, and that writing them changes nothing else.
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace testing_support;

namespace {

// A run in an empty directory, with an empty PATH of that directory and no
// opener, so that nothing can be found or opened by accident.
struct start_run {
    temp_dir dir;
    options o;

    explicit start_run(const char *mossdebug)
    {
        o.env["PATH"] = dir.path();
        o.env["PATHEXT"] = std::nullopt;
        o.env["MOSSOPENER"] = std::nullopt;
        o.env["MOSSDEBUG"] = mossdebug ? std::optional<std::string>(mossdebug) : std::nullopt;
        o.cwd = dir.path();
        o.timeout_ms = 20000;
    }
    result operator()(const std::vector<std::string> &args) const { return run(with_start(args), o); }
};

// The expected lines, with "%1$04x" standing for the thread id (the main
// thread's id is the process id) and "%2$s" for the run's directory as a
// search lists it: the PATH entry in its DOS form, each backslash escaped as
// a logged string shows it.
std::string lines(const char *fmt, const result &r, const std::string &dir)
{
    std::string listed = dir.empty() ? "" : "C:";
    for (char c : dir) listed += c == '/' ? std::string("\\\\") : std::string(1, c);
    char buf[4096];
    snprintf(buf, sizeof buf, fmt, (unsigned)r.pid, listed.c_str());
    return buf;
}

// The host's GetTickCount: milliseconds since boot, 32 bits.
uint32_t ticks()
{
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

const char *const usage_start = "Start a program, or open a document";

} // namespace

TEST(LogLines, AnUnknownOptionIsLoggedAsAnErrorUnlessTheChannelIsOff)
{
    start_run start(nullptr);
    result r = start({"/foo"});
    EXPECT_EQ(r.err, lines("%1$04x:err:start:parse_command_line Unknown option 'L\"/foo\"'\n", r, ""));
    EXPECT_EQ(r.out.rfind(usage_start, 0), 0u);
    EXPECT_EQ(r.status, 1);

    start_run quiet("-start");
    result q = quiet({"/foo"});
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(q.out, r.out);
    EXPECT_EQ(q.status, 1);
}

TEST(LogLines, EachLineCarriesItsOwnTimeStampAndTheProcessId)
{
    start_run start("+timestamp,+pid,trace+start");
    uint32_t before = ticks();
    result r = start({"/i", "/d"});
    uint32_t after = ticks();
    const char *const texts[] = {
        "trace:start:parse_command_line /i is ignored\n",
        "err:start:parse_command_line you must specify a directory path for the /d option\n",
    };
    // Each line carries the ticks of its own moment, somewhere in the run.
    size_t at = 0;
    for (const char *text : texts) {
        size_t end = r.err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << r.err;
        std::string line = r.err.substr(at, end + 1 - at);
        bool found = false;
        for (uint32_t t = before; !found && t - before <= after - before; t++) {
            char want[256];
            snprintf(want, sizeof want, "%3u.%03u:%04x:%04x:%s", t / 1000, t % 1000, (unsigned)r.pid, (unsigned)r.pid,
                     text);
            found = line == want;
        }
        EXPECT_TRUE(found) << line << "(ticks " << before << " to " << after << ")";
        at = end + 1;
    }
    EXPECT_EQ(at, r.err.size());
    EXPECT_EQ(r.status, 1);
}

TEST(LogLines, EachLineAtItsPlace)
{
    const std::string name259(259, 'n'), name260(260, 'n');
    struct {
        const char *mossdebug;
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {nullptr, {"/d"}, "%1$04x:err:start:parse_command_line you must specify a directory path for the /d option\n"},
        {"trace+start",
         {"/i", "/node", "0", "/affinity", "1", "/d"},
         "%1$04x:trace:start:parse_command_line /i is ignored\n"
         "%1$04x:trace:start:parse_command_line /node is ignored\n"
         "%1$04x:trace:start:parse_command_line /affinity is ignored\n"
         "%1$04x:err:start:parse_command_line you must specify a directory path for the /d option\n"},
        // Trace lines are off by default; err lines stay on.
        {nullptr,
         {"/i", "/node", "0", "/affinity", "1", "/d"},
         "%1$04x:err:start:parse_command_line you must specify a directory path for the /d option\n"},
        {"-all", {"/i", "/node", "0", "/d"}, ""},
        {nullptr, {"/MACHINE"}, "%1$04x:err:start:is_option_with_arg missing argument for L\"/machine\"\n"},
        {nullptr, {"/min", "/Node"}, "%1$04x:err:start:is_option_with_arg missing argument for L\"/node\"\n"},
        {nullptr, {"/unix"}, "%1$04x:err:start:is_option_with_arg missing argument for L\"/unix\"\n"},
        {nullptr, {"/x\"y\\z"}, "%1$04x:err:start:parse_command_line Unknown option 'L\"/x\\\"y\\\\z\"'\n"},
        {"err-start", {"/foo"}, ""},
        {"trace+start",
         {"/i", "/node", "0", "notepad", "/foo"},
         "%1$04x:trace:start:parse_command_line /i is ignored\n"
         "%1$04x:trace:start:parse_command_line /node is ignored\n"
         "%1$04x:trace:start:search_path Searching in 'L\".;%2$s\"' for 'L\"notepad\"'\n"},
        {"trace+start",
         {"C:\\no-such-dir\\prog"},
         "%1$04x:trace:start:search_path Searching in 'L\"C:\\\\no-such-dir\\\\\"' for 'L\"prog\"'\n"},
        {"warn+start", {"notepad"}, ""},
        // Targets that do not go through the search, and a name too long to search.
        {"trace+start", {"/unix", "/no-such-dir/x"}, ""},
        {"trace+start", {"/progIDOpen", "txtfile", "/no-such-dir/x"}, ""},
        {"trace+start", {name260}, ""},
    };
    for (auto &c : cases) {
        start_run start(c.mossdebug);
        result r = start(c.args);
        EXPECT_EQ(r.err, lines(c.want, r, start.dir.path()))
            << "MOSSDEBUG=" << (c.mossdebug ? c.mossdebug : "(unset)") << ", first argument " << c.args[0];
        EXPECT_EQ(r.status, 1);
    }
    start_run start("trace+start");
    result r = start({name259});
    EXPECT_EQ(r.err,
              lines(("%1$04x:trace:start:search_path Searching in 'L\".;%2$s\"' for 'L\"" + name259 + "\"'\n").c_str(),
                    r, start.dir.path()));
}

TEST(LogLines, WritingThemChangesNothing)
{
    // With +all every class of every channel is on; `quiet` runs have no line to write even then.
    struct {
        std::vector<std::string> args;
        bool quiet;
    } cases[] = {
        {{}, false},
        {{"/?"}, true},
        {{"/foo"}, false},
        {{"/d"}, false},
        {{"/machine"}, false},
        {{"/machine", "sparc", "x"}, true},
        {{"/i", "/node", "0", "/affinity", "1", "no-such-program"}, false},
        {{"/unix", "/no-such-dir/x"}, true},
        {{"/wait", "script.sh"}, false},
        {{"/b", "/min", "/wait", "C:\\no-such-dir\\prog", "a b", "\"q\""}, false},
    };
    for (auto &[args, quiet] : cases) {
        result runs[3];
        const char *settings[3] = {nullptr, "-all", "+all"};
        for (int k = 0; k < 3; k++) {
            start_run start(settings[k]);
            start.dir.write("script.sh", "#!/bin/sh\nexit 5\n", 0755);
            runs[k] = start(args);
            ASSERT_FALSE(runs[k].timed_out);
        }
        std::string what = args.empty() ? "no arguments" : args[0];
        EXPECT_EQ(runs[1].out, runs[0].out) << what;
        EXPECT_EQ(runs[2].out, runs[0].out) << what;
        EXPECT_EQ(runs[1].status, runs[0].status) << what;
        EXPECT_EQ(runs[2].status, runs[0].status) << what;
        EXPECT_EQ(runs[1].err, "") << what;
        EXPECT_EQ(runs[2].err.empty(), quiet) << what;
    }
}

TEST(LogLines, BadValuesOfTheVariable)
{
    const char *const line1 =
        "%1$04x:err:start:parse_command_line you must specify a directory path for the /d option\n";
    const char *const line2 = "%1$04x:trace:start:parse_command_line /i is ignored\n";
    std::string many;
    for (int i = 0; i < 5000; i++) many += "trace+c" + std::to_string(i) + ",";
    struct {
        std::string value;
        std::string want;
    } cases[] = {
        {std::string(100000, 'x') + ",trace+start", std::string(line2) + line1},
        {many + "-start", ""},
        {many + std::string(100000 - many.size(), ',') + "trace+start", std::string(line2) + line1},
        {"\xff\xfe+start,trace+\xe9\xe9,-\x80,\xc3\xa9+all,\xff", line1},
    };
    for (auto &c : cases) {
        start_run start(c.value.c_str());
        result r = start({"/i", "/d"});
        EXPECT_EQ(r.err, lines(c.want.c_str(), r, "")) << c.value.substr(0, 40);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(usage_start, 0), 0u);
    }
}
