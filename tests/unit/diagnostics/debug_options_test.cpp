// SPDX-License-Identifier: MIT
// The channel flags read from MOSSDEBUG: the grammar of the variable, the
// option table, and what the first query of a channel leaves in its record.
#include "debug_child.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace debug_testing;

namespace {

struct query {
    const char *channel;
    unsigned flags;      // what the query answers
    unsigned byte_after; // the record's own flags byte after the query
};

struct grammar_case {
    const char *value; // nullptr: MOSSDEBUG unset
    std::vector<query> queries;
};

// Queries each channel twice from a fresh record (flags 0xff): both answers and
// the byte left behind must be as expected.
std::string check_queries(const std::vector<query> &queries)
{
    std::string failure;
    for (const query &q : queries) {
        __moss_debug_channel channel = {0xff, ""};
        snprintf(channel.name, sizeof channel.name, "%s", q.channel);
        unsigned first = __moss_dbg_get_channel_flags(&channel);
        unsigned byte = channel.flags;
        unsigned second = __moss_dbg_get_channel_flags(&channel);
        if (first != q.flags || second != q.flags || byte != q.byte_after || channel.flags != q.byte_after)
            failure += format("channel \"%s\": answers %#x then %#x, byte %#x then %#x; want %#x, byte %#x\n",
                              q.channel, first, second, byte, channel.flags, q.flags, q.byte_after);
    }
    return failure;
}

const grammar_case grammar_cases[] = {
    {nullptr, {{"start", 3, 3}}},
    {"", {{"start", 3, 3}}},
    {"trace+start", {{"start", 0x0b, 0xff}, {"other", 3, 3}}},
    {"+start", {{"start", 0xff, 0xff}}},
    {"start", {{"start", 0xff, 0xff}, {"other", 3, 3}}},
    {"-start", {{"start", 0, 0xff}, {"other", 3, 3}}},
    {"fixme-start", {{"start", 2, 0xff}}},
    {"-all", {{"start", 0, 0}}},
    {"warn+all", {{"start", 7, 7}}},
    {"-allx,-al", {{"start", 3, 3}, {"allx", 0, 0xff}, {"al", 0, 0xff}}},
    {"err-all", {{"start", 1, 1}}},
    // Unnamed channels get 0xff at each query and their byte never counts as resolved.
    {"+all", {{"start", 0xff, 0xff}}},
    {"-all,warn+foo", {{"foo", 4, 0xff}, {"start", 0, 0}}},
    {"warn+foo,-all", {{"foo", 7, 0xff}, {"start", 0, 0}}},
    {"warn+foo,trace+foo", {{"foo", 0x0f, 0xff}}},
    {"trace+foo,-foo,err+foo", {{"foo", 2, 0xff}}},
    // Class names are matched whole and with their case.
    {"TRACE+start", {{"start", 3, 3}}},
    {"Trace+start", {{"start", 3, 3}}},
    {"trac+start,traces+start,+trace+start", {{"start", 3, 3}}},
    // Only the first sign separates; the rest belongs to the name.
    {"err+warn+foo", {{"warn+foo", 3, 0xff}, {"foo", 3, 3}, {"warn", 3, 3}}},
    {"-all,err+warn+foo", {{"warn+foo", 2, 0xff}, {"foo", 0, 0}}},
    {"-+start", {{"+start", 0, 0xff}, {"start", 3, 3}}},
    // Names of 14 characters fit the record; a 15th is not cut off, the item is dropped.
    {"-abcdefghijklmn", {{"abcdefghijklmn", 0, 0xff}}},
    {"-abcdefghijklmno,trace+start", {{"abcdefghijklmn", 3, 3}, {"start", 0x0b, 0xff}}},
    {",,,", {{"start", 3, 3}}},
    {"+", {{"start", 3, 3}}},
    {"-", {{"start", 3, 3}}},
    {"-,+,,warn+", {{"start", 3, 3}}},
};

class ChannelFlags : public FreshProcess {};

} // namespace

TEST_F(ChannelFlags, GrammarOfTheVariable)
{
    for (const grammar_case &c : grammar_cases) {
        SCOPED_TRACE(c.value ? std::string("MOSSDEBUG=") + c.value : std::string("MOSSDEBUG unset"));
        EXPECT_IN_FRESH_PROCESS(c.value, [&] { return check_queries(c.queries); });
    }
}

TEST_F(ChannelFlags, TheTableGrowsAndEveryEntryStaysFindable)
{
    // 40 names, inserted in a scrambled order so that entries land in the
    // middle as well as at both ends, then a few repeated; the table has to
    // grow from 16 to 32 to 64 entries.
    std::string value;
    std::vector<query> queries;
    static char names[41][8];
    static const unsigned forms[] = {7, 0, 0xff};
    unsigned flags[40];
    for (int k = 0; k < 40; k++) {
        int i = (k * 17) % 40;
        snprintf(names[i], sizeof names[i], "ch%02d", i);
        static const char *const prefix[] = {"warn+", "-", ""};
        value += std::string(value.empty() ? "" : ",") + prefix[i % 3] + names[i];
        flags[i] = forms[i % 3];
    }
    for (int i = 0; i < 40; i += 5) {
        value += std::string(",trace+") + names[i];
        flags[i] |= 8;
    }
    for (int i = 0; i < 40; i++) queries.push_back({names[i], flags[i], 0xff});
    snprintf(names[40], sizeof names[40], "ch40");
    queries.push_back({names[40], 3, 3});
    EXPECT_IN_FRESH_PROCESS(value.c_str(), [&] { return check_queries(queries); });
}

TEST_F(ChannelFlags, ThousandsOfItems)
{
    static char names[3000][8];
    std::string value;
    for (int k = 0; k < 3000; k++) {
        int i = (k * 7919) % 3000;
        snprintf(names[i], sizeof names[i], "n%04d", i);
        value += std::string(k ? "," : "") + "trace+" + names[i];
    }
    EXPECT_IN_FRESH_PROCESS(value.c_str(), [&] {
        std::vector<query> queries;
        for (auto &name : names) queries.push_back({name, 0x0b, 0xff});
        queries.push_back({"n3000", 3, 3});
        return check_queries(queries);
    });
}

TEST_F(ChannelFlags, BadInputIsHarmless)
{
    // A 100,000-character item, 50,000 empty or repeated items, bytes above
    // 0x7f in class and channel names: only the well-formed items count.
    std::string value(100000, 'x');
    value += ",trace+start";
    for (int i = 0; i < 25000; i++) value += ",,+a";
    value += ",\xff\xfe+other,trace+\xe9t\xe9,-\x80,\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80";
    EXPECT_IN_FRESH_PROCESS(value.c_str(), [] {
        return check_queries({{"start", 0x0b, 0xff},
                              {"a", 0xff, 0xff},
                              {"other", 3, 3},
                              {"\xe9t\xe9", 0x0b, 0xff},
                              {"\x80", 0, 0xff},
                              {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 3, 3}});
    });
}

TEST_F(ChannelFlags, TheVariableIsReadOnce)
{
    EXPECT_IN_FRESH_PROCESS("trace+start", [] {
        std::string failure = check_queries({{"start", 0x0b, 0xff}});
        setenv("MOSSDEBUG", "-all", 1);
        return failure + check_queries({{"start", 0x0b, 0xff}, {"other", 3, 3}});
    });
}

TEST_F(ChannelFlags, ConcurrentFirstQueriesSeeTheWholeTable)
{
    // Eight threads make their first query at the same moment, racing with
    // the one-time parse of a long value.
    std::string value;
    for (int i = 0; i < 20000; i++) value += format("%swarn+c%05d", i ? "," : "", i);
    value += ",trace+last";
    EXPECT_IN_FRESH_PROCESS(value.c_str(), [] {
        std::string failure[8];
        std::atomic<int> waiting{8};
        std::vector<std::thread> threads;
        for (auto &f : failure)
            threads.emplace_back([&f, &waiting] {
                waiting--;
                while (waiting.load()) {}
                f = check_queries({{"last", 0x0b, 0xff}, {"c19999", 7, 0xff}, {"c00000", 7, 0xff}});
            });
        for (auto &t : threads) t.join();
        std::string all;
        for (auto &f : failure) all += f;
        return all;
    });
}
