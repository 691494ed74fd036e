// SPDX-License-Identifier: MIT
// Log lines on standard error: the header, the text, partial lines, the
// binder, and host routines registered in ntdll.
#include "debug_child.h"
#include "moss_host.h"

#include <thread>
#include <vector>

using namespace debug_testing;

namespace {

// Each test passes a channel setting, or null for none, and a body that returns an empty string on
// success or a description of what differed. Inside a body, stderr_capture gives standard error as
// one text, while stderr_writes shows each write in angle brackets. An open line, registered host
// routines and the recorded calls persist from one logging call to the next, so the order of calls
// within a body is part of what is tested.
class LogOutput : public FreshProcess {};

// Must run on the thread whose line is being checked, because the id is read here. Id 0x2c gives
// "002c:"; ids above 0xffff simply get longer.
std::string tid_prefix() { return format("%04x:", (unsigned)GetCurrentThreadId()); }

} // namespace

TEST_F(LogOutput, AnErrLineNamesThreadClassChannelAndRoutineAndCountsItsText)
{
    EXPECT_IN_FRESH_PROCESS(nullptr, [] {
        // The 0xff does not switch classes on by itself: with the same initial value and no
        // setting, ADisabledClassWritesNothing expects trace and warn to be dropped.
        __moss_debug_channel start = {0xff, "start"};
        stderr_capture err;
        int ret = moss_dbg_log(__MOSS_DBCL_ERR, &start, "parse_command_line", "Unknown option '%s'\n",
                               moss_dbgstr_w(u"/foo"));
        // The wide argument arrives already rendered with its L and double quotes, which the
        // format then wraps in single quotes. The result counts this text alone, 25 bytes, without
        // the header.
        std::string text = "Unknown option 'L\"/foo\"'\n";
        return differs("line", err.take(), tid_prefix() + "err:start:parse_command_line " + text) +
               differs("result", std::to_string(ret), std::to_string(text.size()));
    });
}

TEST_F(LogOutput, TimeStampAndProcessIdLeadTheHeaderWhenSwitchedOn)
{
    EXPECT_IN_FRESH_PROCESS("+timestamp,+pid,trace+start", [] {
        __moss_debug_channel start = {0xff, "start"};
        stderr_capture err;
        // The stamp is taken somewhere between the two readings, so its exact value is unknown and
        // each tick in that range is tried.
        DWORD before = GetTickCount();
        moss_dbg_log(__MOSS_DBCL_TRACE, &start, "parse_command_line", "/i is ignored\n");
        DWORD after = GetTickCount();
        std::string line = err.take();
        // Comparing unsigned distances keeps the loop right when the tick counter wraps: from
        // 0xffffffff to 1 the distance is 2, and the ticks 0xffffffff, 0 and 1 are tried. A tick
        // of 5042 is expected as "  5.042".
        for (DWORD t = before; t - before <= after - before; t++)
            if (line == format("%3u.%03u:%04x:%04x:trace:start:parse_command_line /i is ignored\n", t / 1000, t % 1000,
                               (unsigned)GetCurrentProcessId(), (unsigned)GetCurrentThreadId()))
                return std::string();
        return format("line \"%s\" has no time stamp from %u to %u ticks, or wrong ids", line.c_str(), before, after);
    });
}

TEST_F(LogOutput, WhichPiecesTheHeaderHas)
{
    EXPECT_IN_FRESH_PROCESS("+chan", [] {
        __moss_debug_channel chan = {0xff, "chan"};
        // Each format takes the text as its argument; a leading \1 in the
        // format drops the class piece.
        struct {
            // Kept as int so that rows can hold values such as 8 and 40, for which the call must
            // return -1; the cast happens at the call.
            int cls;
            const char *function;
            const char *format;
            const char *header; // after the thread id; nullptr: the call returns -1 and writes nothing
            const char *text;
        } cases[] = {
            {__MOSS_DBCL_FIXME, "f", "%s", "fixme:chan:f ", "a\n"},
            {__MOSS_DBCL_WARN, "f", "%s", "warn:chan:f ", "a\n"},
            {__MOSS_DBCL_ERR, nullptr, "%s", "", "a\n"},
            {__MOSS_DBCL_ERR, "f", "\1%s", "", "a\n"},
            {__MOSS_DBCL_TRACE, "f", "\1%s", "", "\n"},
            {4, "f", "%s", "", "a\n"},
            {__MOSS_DBCL_INIT, "f", "%s", "", "a\n"},
            {8, "f", "%s", nullptr, "a\n"},
            {40, "f", "%s", nullptr, "a\n"},
        };
        std::string failure;
        // Each text ends in a line feed, so no row leaves a line open, which would rob the next
        // row of its header.
        for (auto &c : cases) {
            stderr_capture err;
            int ret = moss_dbg_log((__moss_debug_class)c.cls, &chan, c.function, c.format, c.text);
            std::string want = c.header ? tid_prefix() + c.header + c.text : "";
            failure += differs(format("class %d, format \"%s\"", c.cls, c.format), err.take(), want);
            if (ret != (c.header ? (int)strlen(c.text) : -1)) failure += format("class %d: result %d\n", c.cls, ret);
        }
        return failure;
    });
}

TEST_F(LogOutput, ADisabledClassWritesNothing)
{
    // The last setting turns trace on for the channel and then off again, so the later item must
    // win. The cast gives the list one element type, without which it would not compile.
    for (const char *value : {(const char *)nullptr, "-all", "-chan", "warn-chan,trace+chan,trace-chan"})
        EXPECT_IN_FRESH_PROCESS(value, [] {
            __moss_debug_channel chan = {0xff, "chan"};
            stderr_capture err;
            int a = moss_dbg_log(__MOSS_DBCL_TRACE, &chan, "f", "a\n");
            // A leading \1 drops the class piece of the header but must not get a disabled class
            // past the check.
            int b = moss_dbg_log(__MOSS_DBCL_WARN, &chan, "f", "\1a\n");
            std::string text = err.take();
            return a == -1 && b == -1 && text.empty() ? std::string() : format("%d %d \"%s\"", a, b, text.c_str());
        });
}

TEST_F(LogOutput, HeaderAndTextLimits)
{
    EXPECT_IN_FRESH_PROCESS(nullptr, [] {
        __moss_debug_channel chan = {0xff, "chan"};
        std::string function(300, 'f'), failure;
        {
            // The header is cut to 199 bytes; the text follows it unchanged.
            stderr_capture err;
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, function.c_str(), "text\n");
            // With a four-digit thread id, 14 bytes precede the function name, so 185 of its 300
            // letters fit. The space that normally ends the header is cut off too, so "text"
            // follows the last letter directly.
            failure += differs("long function", err.take(),
                               (tid_prefix() + "err:chan:" + function).substr(0, 199) + "text\n");
        }
        {
            // The text is cut to 1023 bytes, so the line stays open and the
            // same thread's next text continues it.
            stderr_capture err;
            std::string text(2000, 't');
            // The formatted text has 2001 bytes, and its line feed is among those lost. The result
            // is the length after the cut, 1023, not the full length that snprintf would return.
            int ret = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "%s\n", text.c_str());
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "next\n");
            failure += differs("long text", err.take(), tid_prefix() + "err:chan:f " + text.substr(0, 1023) + "next\n");
            if (ret != 1023) failure += format("long text: result %d\n", ret);
        }
        return failure;
    });
}

TEST_F(LogOutput, TextIsFormattedByThePrintfRules)
{
    EXPECT_IN_FRESH_PROCESS(nullptr, [] {
        __moss_debug_channel chan = {0xff, "chan"};
        std::string head = tid_prefix() + "err:chan:f ", failure, long_arg(2000, 'a');
        const char *none = nullptr;
        struct {
            const char *format, *a, *b;
            std::string text;
        } cases[] = {
            {"plain\n", "", "", "plain\n"},
            {"%s and %s\n", "a", "b", "a and b\n"},
            {"100%% %s\n", "x", "", "100% x\n"},
            {"%%s%s\n", "y", "", "%sy\n"},
            {"%s|%s\n", none, "", "(null)|\n"},
            {"[%5s|%-3s]\n", "ab", "c", "[   ab|c  ]\n"},
            {"[%.1s%s]\n", "xyz", "", "[x]\n"},
            {"%s%s\n", "<", long_arg.c_str(), ("<" + long_arg).substr(0, 1023)},
            {"%3s%s\n", "<", long_arg.c_str(), ("  <" + long_arg).substr(0, 1023)},
        };
        for (auto &c : cases) {
            stderr_capture err;
            // Two arguments are passed whatever the format uses; printf rules ignore the surplus
            // ones.
            int ret = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", c.format, c.a, c.b);
            // Taken before the closing line feed is logged, so that byte stays out of the
            // comparison.
            std::string got = err.take();
            // A cut text leaves the line open; close it for the next case.
            if (c.text.back() != '\n') moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "\n");
            failure += differs(c.format, got, head + c.text);
            // For the two cut rows the expected length is 1023: "<" with 1022 letters, or two
            // blanks, "<" and 1020 letters.
            if (ret != (int)c.text.size()) failure += format("\"%s\": result %d\n", c.format, ret);
        }
        {
            stderr_capture err;
            // The "%s" before the number is formatted again, with the rest.
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "%s %ld %c%%\n", "z", 42L, 'q');
            failure += differs("mixed conversions", err.take(), head + "z 42 q%\n");
        }
        return failure;
    });
}

TEST_F(LogOutput, PartialLines)
{
    EXPECT_IN_FRESH_PROCESS(nullptr, [] {
        __moss_debug_channel chan = {0xff, "chan"};
        std::string failure, head = tid_prefix() + "err:chan:f ";
        {
            stderr_capture err;
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "abc");
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "def\n");
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "ghi\n");
            // "abc" has no line feed, so "def\n" continues it without a header; the line feed then
            // closes the line and "ghi\n" starts with a header of its own.
            failure += differs("same thread", err.take(), head + "abc" + "def\n" + head + "ghi\n");
        }
        {
            // Another thread's complete line in between: the open line gets a header again.
            stderr_capture err;
            std::string other_head;
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "abc");
            std::thread([&] {
                // Computed on the second thread, since its id differs from the one in head. The
                // join fixes the order of the three texts.
                other_head = tid_prefix() + "err:chan:f ";
                moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "x\n");
            }).join();
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "def\n");
            // No line feed is put in when another thread breaks into an open line: the other
            // header follows "abc" directly.
            failure += differs("other thread", err.take(), head + "abc" + other_head + "x\n" + head + "def\n");
        }
        {
            // An empty text writes its header, returns 0 and leaves the line state alone.
            stderr_capture err;
            int ret = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "%s", "");
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "x\n");
            // The header appears twice because the empty text did not open a line, so the next
            // call writes one again.
            failure += differs("empty text", err.take(), head + head + "x\n");
            if (ret != 0) failure += format("empty text: result %d\n", ret);
        }
        return failure;
    });
}

TEST_F(LogOutput, TheLocalWritersWriteALineAtOnce)
{
    EXPECT_IN_FRESH_PROCESS("+pid,+chan", [] {
        __moss_debug_channel chan = {0xff, "chan"};
        // With +pid on, the process id comes before the thread id.
        std::string ids = format("%04x:", (unsigned)GetCurrentProcessId()) + tid_prefix();
        std::string head = ids + "err:chan:f ", function(300, 'f'), text(2000, 't'), failure;
        struct {
            const char *what;
            // One line each, of class ERR from "f": a format and the text it takes.
            std::vector<std::pair<const char *, const char *>> lines;
            std::string writes;
            int last; // the last line's result
        } cases[] = {
            {"a line", {{"%s", "a\n"}}, "<" + head + "a\n>", 2},
            {"no class piece", {{"\1%s", "a\n"}}, "<" + ids + "a\n>", 2},
            {"an open line continued", {{"%s", "abc"}, {"%s", "def\n"}}, "<" + head + "abc>, <def\n>", 4},
            // The empty text's header goes alone, and the line stays closed.
            {"an empty text", {{"%s", ""}, {"%s", "x\n"}}, "<" + head + ">, <" + head + "x\n>", 2},
        };
        for (auto &c : cases) {
            // Write boundaries matter here: "<abc>, <def\n>" means two writes, whereas
            // "<abcdef\n>" would be one.
            stderr_writes err;
            int ret = 0;
            // Only the last result is kept, so the continued line expects 4, for "def\n". The text
            // declared here hides the 2000-byte one, which is used further down.
            for (auto [f, text] : c.lines) ret = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", f, text);
            failure += differs(c.what, err.take(), c.writes);
            if (ret != c.last) failure += format("%s: result %d\n", c.what, ret);
        }
        {
            // Both limits at once: a 199-byte header and a 1023-byte text.
            stderr_writes err;
            int ret = moss_dbg_log(__MOSS_DBCL_ERR, &chan, function.c_str(), "%s\n", text.c_str());
            moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "next\n");
            // Two four-digit ids and "err:chan:" take 19 bytes, leaving 180 letters of the name.
            // Header and text together make one write of 1222 bytes.
            std::string line = (ids + "err:chan:" + function).substr(0, 199) + text.substr(0, 1023);
            failure += differs("both limits", err.take(), "<" + line + ">, <next\n>");
            if (ret != 1023) failure += format("both limits: result %d\n", ret);
        }
        {
            // Called on their own, the header writer writes at once and keeps
            // nothing back for the text writer.
            stderr_writes err;
            int header = __moss_dbg_header(__MOSS_DBCL_ERR, &chan, "f");
            // Collected before the text writer runs: a header held back would be missing here and
            // turn up in the second capture.
            std::string after_header = err.take();
            stderr_writes rest;
            int text = __moss_dbg_output("t\n");
            failure += differs("header alone", after_header + " " + rest.take(), "<" + head + "> <t\n>");
            if (header != (int)head.size() || text != 2) failure += format("alone: results %d %d\n", header, text);
        }
        return failure;
    });
}

TEST_F(LogOutput, BindingKeepsTheLastError)
{
    EXPECT_IN_FRESH_PROCESS(nullptr, [] {
        __moss_debug_channel chan = {0xff, "chan"};
        std::string failure;
        stderr_capture err;
        // Set once and not restored between the checks, so the first mismatch reported points to
        // the routine that changed it. No logging comes before it in the process, so work done on
        // first use is covered too.
        SetLastError(4321);
        __moss_dbg_strdup("x");
        failure += differs("after strdup", std::to_string(GetLastError()), "4321");
        __moss_dbg_output("");
        failure += differs("after output", std::to_string(GetLastError()), "4321");
        __moss_dbg_get_channel_flags(&chan);
        failure += differs("after the flag query", std::to_string(GetLastError()), "4321");
        __moss_dbg_header(__MOSS_DBCL_ERR, &chan, "f");
        failure += differs("after header", std::to_string(GetLastError()), "4321");
        return failure;
    });
}

namespace host_routines {

// The host routines append to this in call order, so one comparison checks which were called, with
// what and in which order.
std::string calls;
// A single buffer, overwritten by each strdup_ call: a returned pointer shows the latest copy
// only. Text that does not fit is cut to 63 bytes.
char kept[64];

unsigned char get_channel_flags(__moss_debug_channel *channel)
{
    calls += format("flags(%s) ", channel->name);
    return 0x2a;
}
const char *strdup_(const char *str)
{
    calls += format("strdup(%s) ", str);
    snprintf(kept, sizeof kept, "<%s>", str);
    return kept;
}
int output(const char *str)
{
    // The result 77 matches no text length used here, so seeing it proves that it came from this
    // routine.
    calls += format("output(%s) ", str);
    return 77;
}
int header(__moss_debug_class cls, __moss_debug_channel *channel, const char *function)
{
    calls += format("header(%d,%s,%s) ", (int)cls, channel->name, function ? function : "-");
    // A result of -1 refuses the line; the 5 for other classes is not the length of anything
    // written.
    return cls == __MOSS_DBCL_TRACE ? -1 : 5;
}

// Erases the signature, so the compiler cannot check that a routine fits the name it is registered
// under.
template <class F> FARPROC proc(F *f) { return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(f)); }

} // namespace host_routines

TEST_F(LogOutput, HostRoutinesAreUsedWhenPresent)
{
    EXPECT_IN_FRESH_PROCESS("+all", [] {
        using namespace host_routines;
        // All four are registered before the first debug call, so each call below reaches a host
        // routine.
        moss_host_register_export("ntdll", "__moss_dbg_get_channel_flags", proc(&get_channel_flags));
        moss_host_register_export("ntdll", "__moss_dbg_strdup", proc(&strdup_));
        moss_host_register_export("ntdll", "__moss_dbg_output", proc(&output));
        moss_host_register_export("ntdll", "__moss_dbg_header", proc(&header));
        __moss_debug_channel chan = {0xff, "chan"};
        stderr_capture err;
        std::string failure;
        int flags = __moss_dbg_get_channel_flags(&chan);
        const char *s = moss_dbgstr_w(u"ab");
        int logged = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "%s %d\n", s, 3);
        int dropped = moss_dbg_log(__MOSS_DBCL_TRACE, &chan, "f", "%s\n", "never");
        // The single flags entry comes from the direct query: logging asks the header routine
        // alone whether a line is wanted. After its -1 for trace, no output call follows.
        failure += differs("calls", calls,
                           "flags(chan) strdup(L\"ab\") header(1,chan,f) output(<L\"ab\"> 3\n) header(3,chan,f) ");
        // The logged result is the 77 of the text routine, not the 5 of the header routine.
        failure += differs("results", format("%#x %s %d %d", flags, s, logged, dropped), "0x2a <L\"ab\"> 77 -1");
        failure += differs("standard error", err.take(), "");
        return failure;
    });
}

namespace mixed {

std::string texts;

// A host header writer that writes a header of its own and returns its length.
int header(__moss_debug_class cls, __moss_debug_channel *channel, const char *function)
{
    if (cls == __MOSS_DBCL_TRACE) return -1;
    return fprintf(stderr, "[%d %s %s]", (int)cls, channel->name, function ? function : "-");
}
// A host text writer that keeps the text.
int output(const char *str)
{
    // The parentheses make an empty text visible as "()".
    texts += format("(%s)", str);
    return 77;
}
// The class value is the bit number: ERR is 1, so the mask is 2 and warn, bit 2, is off.
unsigned char only_err(__moss_debug_channel *) { return 1u << __MOSS_DBCL_ERR; }

} // namespace mixed

// One host routine among local ones: each serves its own part of the line.
TEST_F(LogOutput, AHostRoutineServesAlongsideTheLocalOnes)
{
    using host_routines::proc;
    EXPECT_IN_FRESH_PROCESS("+chan", [] {
        moss_host_register_export("ntdll", "__moss_dbg_header", proc(&mixed::header));
        __moss_debug_channel chan = {0xff, "chan"};
        stderr_writes err;
        int a = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "a\n");
        int b = moss_dbg_log(__MOSS_DBCL_TRACE, &chan, "f", "never\n");
        int c = moss_dbg_log(__MOSS_DBCL_WARN, &chan, "f", "%s", "");
        // The local text writer adds no header of its own and sends the text separately. The empty
        // text causes no second write and returns 0, and the refused trace line leaves no trace.
        return differs("host header", err.take(), "<[1 chan f]>, <a\n>, <[2 chan f]>") +
               differs("results", format("%d %d %d", a, b, c), "2 -1 0");
    });
    EXPECT_IN_FRESH_PROCESS("+chan", [] {
        moss_host_register_export("ntdll", "__moss_dbg_output", proc(&mixed::output));
        __moss_debug_channel chan = {0xff, "chan"};
        std::string head = tid_prefix() + "err:chan:f ";
        stderr_writes err;
        int a = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "abc");
        // The host routine is called even for an empty text, and its 77 becomes the result.
        int b = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "%s", "");
        int c = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "\1x\n");
        // The host keeps no open line for the local header writer, so every
        // line gets its header, written before the host sees the text.
        return differs("local headers", err.take(), "<" + head + ">, <" + head + ">, <" + tid_prefix() + ">") +
               differs("host texts", mixed::texts, "(abc)()(x\n)") +
               differs("results", format("%d %d %d", a, b, c), "77 77 77");
    });
    EXPECT_IN_FRESH_PROCESS("+chan", [] {
        moss_host_register_export("ntdll", "__moss_dbg_get_channel_flags", proc(&mixed::only_err));
        __moss_debug_channel chan = {0xff, "chan"};
        stderr_writes err;
        int a = moss_dbg_log(__MOSS_DBCL_ERR, &chan, "f", "a\n");
        int b = moss_dbg_log(__MOSS_DBCL_WARN, &chan, "f", "never\n");
        // The setting alone would let warn through, so the -1 shows that the host's flags decide.
        // Header and text share one write again, as both writers are local.
        return differs("host flags", err.take(), "<" + tid_prefix() + "err:chan:f a\n>") +
               differs("results", format("%d %d", a, b), "2 -1");
    });
}
