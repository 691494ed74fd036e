// SPDX-License-Identifier: MIT
// The diagnostic channels under Google Benchmark: a disabled line, enabled
// lines against fprintf of the same text, and the rendering of a wide string.
//
// The process runs with MOSSDEBUG=trace+benchon and standard error on
// /dev/null: the channel "benchon" is named and writes its trace lines, the
// channel "benchoff" is not and is resolved to the defaults (no trace) before
// the benchmarks start.
#include <benchmark/benchmark.h>

#include "moss/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct __moss_debug_channel bench_off = {0xff, "benchoff"};
struct __moss_debug_channel bench_on = {0xff, "benchon"};

// The arguments of the launcher's search trace, already rendered.
const char list[] = "L\".;C:\\\\usr\\\\local\\\\bin;C:\\\\usr\\\\bin;C:\\\\bin\"";
const char stem[] = "L\"notepad\"";

int log_line(struct __moss_debug_channel *channel)
{
    if (MOSS_DBG_ON(__MOSS_DBCL_TRACE, channel))
        return moss_dbg_log(__MOSS_DBCL_TRACE, channel, "search_path", "Searching in '%s' for '%s'\n", list, stem);
    return -1;
}

int fprintf_line(unsigned tid)
{
    return fprintf(stderr, "%04x:trace:benchon:search_path Searching in '%s' for '%s'\n", tid, list, stem);
}

// A line with a numeric conversion, the launcher's string-table failure: its
// text goes through vsnprintf, where a text of plain "%s" conversions does not.
int log_number_line(struct __moss_debug_channel *channel)
{
    if (MOSS_DBG_ON(__MOSS_DBCL_TRACE, channel))
        return moss_dbg_log(__MOSS_DBCL_TRACE, channel, "fatal_string", "LoadString failed, error %ld\n", 1814L);
    return -1;
}

int fprintf_number_line(unsigned tid)
{
    return fprintf(stderr, "%04x:trace:benchon:fatal_string LoadString failed, error %ld\n", tid, 1814L);
}

void log_off(benchmark::State &state)
{
    int written = 0;
    for (auto _ : state) {
        // The flags byte is read anew in every iteration, as in a real call site.
        benchmark::ClobberMemory();
        written += log_line(&bench_off) != -1;
    }
    if (written) state.SkipWithError("a disabled line was written");
}
BENCHMARK(log_off);

void log_on(benchmark::State &state)
{
    for (auto _ : state) benchmark::DoNotOptimize(log_line(&bench_on));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_on);

void log_fprintf(benchmark::State &state)
{
    unsigned tid = (unsigned)GetCurrentThreadId();
    for (auto _ : state) benchmark::DoNotOptimize(fprintf_line(tid));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_fprintf);

void log_on_number(benchmark::State &state)
{
    for (auto _ : state) benchmark::DoNotOptimize(log_number_line(&bench_on));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_on_number);

void log_fprintf_number(benchmark::State &state)
{
    unsigned tid = (unsigned)GetCurrentThreadId();
    for (auto _ : state) benchmark::DoNotOptimize(fprintf_number_line(tid));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_fprintf_number);

void render_300(benchmark::State &state)
{
    WCHAR text[301];
    for (int i = 0; i < 300; i++) text[i] = (WCHAR)(i % 7 == 6 ? '\\' : 'a' + i % 26);
    text[300] = 0;
    for (auto _ : state) benchmark::DoNotOptimize(moss_dbgstr_w(text));
}
BENCHMARK(render_300);

// The text that a function writes on standard error, captured through a file.
std::string captured(int (*write_line)(unsigned), unsigned tid)
{
    char name[] = "/tmp/log_bench.XXXXXX";
    int f = mkstemp(name);
    if (f < 0) abort();
    unlink(name);
    fflush(stderr);
    int saved = dup(2);
    dup2(f, 2);
    write_line(tid);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out(4096, '\0');
    ssize_t n = pread(f, out.data(), out.size(), 0);
    close(f);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    setenv("MOSSDEBUG", "trace+benchon", 1);
    unsigned tid = (unsigned)GetCurrentThreadId();
    if (__moss_dbg_get_channel_flags(&bench_off) & (1u << __MOSS_DBCL_TRACE)) {
        fprintf(stderr, "log_bench: the channel benchoff has trace on\n");
        return 1;
    }
    // Both ways must write the same bytes, or the comparison compares nothing.
    std::string a = captured([](unsigned) { return log_line(&bench_on); }, tid);
    std::string b = captured(fprintf_line, tid);
    std::string c = captured([](unsigned) { return log_number_line(&bench_on); }, tid);
    std::string d = captured(fprintf_number_line, tid);
    if (a != b || a.empty() || c != d || c.empty()) {
        fprintf(stderr, "log_bench: the log lines and fprintf differ:\n  %s  %s  %s  %s", a.c_str(), b.c_str(),
                c.c_str(), d.c_str());
        return 1;
    }

    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 2) < 0) return 1;
    close(null);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
