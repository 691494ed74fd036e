// SPDX-License-Identifier: MIT
// The parameter string: how each argument is quoted and escaped, and the round
// trip through the layer's own, independent splitter.
#include <windows.h>
#include "internal/text.h"
#include "internal/cmdline.h"
#include "start.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::u16string build(const std::vector<std::u16string> &args)
{
    std::vector<WCHAR *> v;
    for (const std::u16string &a : args) v.push_back(const_cast<WCHAR *>(a.c_str()));
    v.push_back(nullptr);
    WCHAR *s = build_command_line(v.data());
    if (!s) return u"<null>";
    std::u16string out(s);
    free(s);
    return out;
}

} // namespace

TEST(ParameterString, QuotesAndEscapesOnlyWhatTheSplittingRulesNeed)
{
    const struct {
        std::vector<std::u16string> args;
        std::u16string expected;
    } cases[] = {
        {{}, u""},
        {{u"hello"}, u"hello"},
        {{u""}, u"\"\""},
        {{u"a b"}, u"\"a b\""},
        {{u"a\tb"}, u"\"a\tb\""},
        {{u"a\"b"}, u"a\\\"b"},
        {{u"a\\\"b"}, u"a\\\\\\\"b"},
        {{u"\""}, u"\\\""},
        {{u"C:\\dir\\"}, u"C:\\dir\\"},
        {{u"C:\\my dir\\"}, u"\"C:\\my dir\\\\\""},
        {{u"C:\\my dir\\x"}, u"\"C:\\my dir\\x\""},
        {{u"say \"hi\""}, u"\"say \\\"hi\\\"\""},
        {{u"x\\\\\"y z"}, u"\"x\\\\\\\\\\\"y z\""},
        {{u"a b\\\\"}, u"\"a b\\\\\\\\\""},
        {{u"ab\\\\"}, u"ab\\\\"},
        {{u"\\\\server\\share"}, u"\\\\server\\share"},
        {{u"a", u"b c", u""}, u"a \"b c\" \"\""},
        // Only blanks and tabs cause quoting; a line feed is copied like a letter.
        {{u"a\nb"}, u"a\nb"},
    };
    for (const auto &c : cases) EXPECT_EQ(build(c.args), c.expected) << moss::utf16_to_utf8(c.expected);
}

// Random argument lists, built from the units that matter to the splitting
// rules, split back by the layer both as arguments and after a quoted program
// name as the child's command line is made.
TEST(ParameterString, SplitsBackUnchangedForRandomArgumentLists)
{
    static const std::u16string pieces[] = {
        u" ",      u"\t",         u"\"", u"\\",  u"\\\\", u"\\\\\\", u"a", u"Z", u"\u00e9",
        u"\u20ac", u"\U0001F600", u"\n", u"x y", u"\"\"", u"\\\"",   u"-", u"'",
    };
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> count(0, 6), length(0, 8), piece(0, (int)std::size(pieces) - 1);
    const std::u16string program = u"C:\\dir with blank\\probe";
    int mismatches = 0;
    for (int round = 0; round < 100000; round++) {
        std::vector<std::u16string> args((size_t)count(rng));
        for (std::u16string &a : args)
            for (int n = length(rng); n > 0; n--) a += pieces[piece(rng)];
        std::u16string params = build(args);
        std::vector<std::u16string> split = moss::split_arguments(params);
        std::vector<std::u16string> full = moss::split_command_line(u"\"" + program + u"\" " + params);
        std::vector<std::u16string> expected_full = args;
        expected_full.insert(expected_full.begin(), program);
        if (split != args || full != expected_full) {
            if (++mismatches <= 3) ADD_FAILURE() << "parameters: " << moss::utf16_to_utf8(params);
        }
    }
    EXPECT_EQ(mismatches, 0);
}
