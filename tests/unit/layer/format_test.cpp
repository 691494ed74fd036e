// SPDX-License-Identifier: MIT
// The runtime's formatted output: the Windows image's entry points, reading a
// Windows x64 argument list, and the host build's _snwprintf, reading its own
// va_list, through the one engine; the option bits and buffer contracts.
#include <windows.h>
#include "internal/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// A Windows x64 argument list: one 8-byte slot for each argument, an int or a
// pointer in its slot's low bytes.
struct arg_list {
    std::vector<uint64_t> slots;
    arg_list() = default;
    template <class... T> explicit arg_list(T... args) { (push(args), ...); }
    template <class T> void push(T v)
    {
        static_assert(sizeof(T) <= 8 && !std::is_same_v<T, float>); // a float is passed as a double
        uint64_t slot = 0;
        std::memcpy(&slot, &v, sizeof v);
        slots.push_back(slot);
    }
    const void *data() const { return slots.data(); }
};

struct output {
    int result;
    std::string text; // UTF-8 (losslessly, for wide output)
};

output narrow(unsigned long long options, const std::string &format, const arg_list &args)
{
    char buffer[256];
    const int n = __stdio_common_vsprintf(options, buffer, sizeof buffer, format.c_str(), nullptr, args.data());
    return {n, buffer};
}

output wide(unsigned long long options, const std::string &format, const arg_list &args)
{
    char16_t buffer[256];
    const std::u16string f = moss::utf8_to_utf16(format);
    const int n = __stdio_common_vswprintf(options, buffer, 256, f.c_str(), nullptr, args.data());
    return {n, moss::utf16_to_utf8(buffer)};
}

constexpr unsigned long long legacy_termination = 0x1, standard = 0x2, legacy_wide = 0x4;

struct format_case {
    std::string format;
    arg_list args;
    std::string expected;
};

// Each case through both entry points: narrow output, and wide output in the
// standard mode, where %s is narrow as well.
void expect_both_widths(const std::vector<format_case> &cases, unsigned long long options = standard)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        for (auto *print : {narrow, wide}) {
            const output out = print(options, c.format, c.args);
            EXPECT_EQ(out.text, c.expected);
            EXPECT_EQ(out.result, (int)(print == narrow ? c.expected.size() : moss::utf8_to_utf16(c.expected).size()));
        }
    }
}

} // namespace

// Windows' long is 32 bits: %ld reads its slot's low half. long long, I64, z,
// j, t and I read the whole slot; h and hh its low bytes, with their sign.
TEST(WindowsArguments, IntegerSizesReadTheirPartOfTheSlot)
{
    expect_both_widths({
        {"%ld", arg_list(0xFFFFFFFF00000005ull), "5"},
        {"%ld", arg_list(0x00000000FFFFFFFFull), "-1"},
        {"%lu", arg_list(0xFFFFFFFFFFFFFFFFull), "4294967295"},
        {"%d", arg_list(0x7777777780000000ull), "-2147483648"},
        {"%I32d", arg_list(0xFFFFFFFF00000005ull), "5"},
        {"%lld", arg_list(0xFFFFFFFF00000005ull), "-4294967291"},
        {"%I64d", arg_list(0x8000000000000000ull), "-9223372036854775808"},
        {"%zd", arg_list(0xFFFFFFFF00000000ull), "-4294967296"},
        {"%zu", arg_list(0xFFFFFFFFFFFFFFFFull), "18446744073709551615"},
        {"%Iu", arg_list(0x100000000ull), "4294967296"},
        {"%jd|%td", arg_list(0x100000000ull, 0xFFFFFFFFFFFFFFFFull), "4294967296|-1"},
        {"%llx", arg_list(0x123456789abcdef0ull), "123456789abcdef0"},
        {"%hd", arg_list(0x123450000FFFFull), "-1"},
        {"%hu", arg_list(0x123450001FFFFull), "65535"},
        {"%hhd|%hhu", arg_list(0x1FFull, 0x1FFull), "-1|255"},
    });
}

// A slot is read at any alignment of the list, as a caller may lay it out.
TEST(WindowsArguments, ReadAMisalignedList)
{
    alignas(8) unsigned char bytes[1 + 3 * 8] = {};
    const uint64_t values[] = {42, 0xFFFFFFFFFFFFFFFFull, 0x000000014000ABCDull};
    std::memcpy(bytes + 1, values, sizeof values);
    char buffer[64];
    ASSERT_EQ(__stdio_common_vsprintf(standard, buffer, sizeof buffer, "%d %lld %p", nullptr, bytes + 1), 22);
    EXPECT_STREQ(buffer, "42 -1 000000014000ABCD");
}

// The conversions, flags, widths and precisions, the same in narrow and wide
// output.
TEST(Format, ConversionsFlagsWidthsAndPrecisions)
{
    const char text[] = "text";
    const char unterminated[3] = {'a', 'b', 'c'};
    expect_both_widths({
        {"%s and %ld, %04x %%", arg_list(text, 7, 0xab), "text and 7, 00ab %"},
        {"[%6s|%-6s|%.2s|%6.3s]", arg_list(text, text, text, text), "[  text|text  |te|   tex]"},
        {"[%.3s]", arg_list(unterminated), "[abc]"}, // a precision reads no further
        {"[%5d|%-5d|%05d|%+d|% d|%.3d|%.0d]", arg_list(42, 42, -42, 42, 42, 7, 0), "[   42|42   |-0042|+42| 42|007|]"},
        {"[%*d|%-*d|%*d|%.*d]", arg_list(4, 1, 4, 2, -4, 3, 3, 4), "[   1|2   |3   |004]"},
        {"[%.*s]", arg_list(-1, text), "[text]"}, // a negative precision is none
        {"[%x|%X|%#x|%#X|%#x|%o|%#o|%#o]", arg_list(255, 255, 255, 255, 0, 8, 8, 0), "[ff|FF|0xff|0XFF|0|10|010|0]"},
        {"[%08.4x|%-#6x|%u]", arg_list(0x1f, 10, -1), "[    001f|0xa   |4294967295]"},
        {"[%p|%20p|%-18p|]", arg_list((const void *)0x14000ABCDull, (const void *)0xffull, (const void *)nullptr),
         "[000000014000ABCD|    00000000000000FF|0000000000000000  |]"},
        {"[%c%3c%-3c]", arg_list('a', 'b', 'c'), "[a  bc  ]"},
        {"[%s]", arg_list((const char *)nullptr), "[(null)]"},
    });
}

// Wide output in the legacy wide mode: %s and %c wide, %S and %C narrow. In
// the standard mode, and in narrow output always, %s and %c follow the
// output's width and %S and %C the other one. h is narrow and l and w wide in
// every mode.
TEST(Format, StringWidthFollowsTheModeAndTheSize)
{
    const char *n = "narrow";
    const char16_t *w = u"wide";
    const struct {
        unsigned long long options;
        bool wide_output;
        const char *format;
        arg_list args;
        const char *expected;
    } cases[] = {
        {standard | legacy_wide, true, "%s %S %hs %ls %ws", arg_list(w, n, n, w, w), "wide narrow narrow wide wide"},
        {standard | legacy_wide, true, "%c%C%hc%lc%wc", arg_list(u'w', 'n', 'n', u'w', u'w'), "wnnww"},
        {standard, true, "%s %S %hs %ls %ws", arg_list(n, w, n, w, w), "narrow wide narrow wide wide"},
        {standard, true, "%c%C%hc%lc", arg_list('n', u'w', 'n', u'w'), "nwnw"},
        {standard | legacy_wide, false, "%s %S %hs %ls %ws", arg_list(n, w, n, w, w), "narrow wide narrow wide wide"},
        {standard, false, "%c%C%hc%lc%wc", arg_list('n', u'w', 'n', u'w', u'w'), "nwnww"},
        {standard | legacy_wide, true, "[%S|%s]", arg_list((const char *)nullptr, (const char16_t *)nullptr),
         "[(null)|(null)]"},
        {standard, false, "[%S]", arg_list((const char16_t *)nullptr), "[(null)]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const output out = (c.wide_output ? wide : narrow)(c.options, c.format, c.args);
        EXPECT_EQ(out.text, c.expected);
        EXPECT_EQ(out.result, (int)strlen(c.expected));
    }
}

// Between widths text converts losslessly: a byte outside valid UTF-8 is an
// escape unit and back; a precision never splits a character.
TEST(Format, TextConvertsLosslesslyBetweenWidths)
{
    const char *bytes = "caf\xc3\xa9 \xff\xed\xa0\x80!";
    const std::u16string units = u"caf\u00e9 \xdcff\xdced\xdca0\xdc80!";

    char16_t w[64];
    ASSERT_EQ(__stdio_common_vswprintf(standard, w, 64, u"%hs", nullptr, arg_list(bytes).data()), (int)units.size());
    EXPECT_EQ(std::u16string(w), units);
    char n[64];
    ASSERT_EQ(__stdio_common_vsprintf(standard, n, 64, "%ls", nullptr, arg_list(w).data()), (int)strlen(bytes));
    EXPECT_STREQ(n, bytes);

    // A lone surrogate that is no escape has no bytes of its own: U+FFFD's.
    ASSERT_EQ(__stdio_common_vsprintf(standard, n, 64, "%ls", nullptr, arg_list(u"a\xd800z").data()), 5);
    EXPECT_STREQ(n, "a\xef\xbf\xbdz");

    const char16_t unterminated[2] = {u'a', u'\u00e9'};
    const struct {
        bool wide_output;
        const char *format;
        arg_list args;
        const char *expected;
    } cut[] = {
        {true, "[%.4hs]", arg_list("caf\xc3\xa9!"), "[caf\xc3\xa9]"},
        {true, "[%.2hs]", arg_list("a\xf0\x9f\x92\xa9"), "[a]"}, // not half a pair
        {true, "[%.3hs]", arg_list("a\xf0\x9f\x92\xa9"), "[a\xf0\x9f\x92\xa9]"},
        {true, "[%hc%hc]", arg_list('a', (char)0xe9), "[a\xe9]"}, // the escape of 0xE9, back to its byte
        {false, "[%.3ls]", arg_list(u"ab\u00e9"), "[ab]"},        // not half of its bytes
        {false, "[%.4ls]", arg_list(u"ab\u00e9!"), "[ab\xc3\xa9]"},
        {false, "[%.4ls]", arg_list(u"a\U0001F4A9"), "[a]"},
        {false, "[%.5ls|%5ls]", arg_list(u"a\U0001F4A9", u"\u00e9"), "[a\xf0\x9f\x92\xa9|   \xc3\xa9]"},
        {false, "[%lc|%lc]", arg_list(u'\u00e9', u'\xdcff'), "[\xc3\xa9|\xff]"},
        {false, "[%.3ls]", arg_list(unterminated), "[a\xc3\xa9]"},  // reads no further
        {true, "[%.2hs]", arg_list("\xf0\x9f\x92z"), "[\xf0\x9f]"}, // invalid bytes count one by one
    };
    for (const auto &c : cut) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ((c.wide_output ? wide : narrow)(standard, c.format, c.args).text, c.expected);
    }
}

// The three buffer contracts, on exact fit, one unit over, and a count of 0.
// A unit past `count` is never written.
TEST(Format, BufferContractsByTheOptionBits)
{
    const struct {
        unsigned long long options;
        const char *format;
        size_t count;
        int result;
        const char *buffer; // the count + 1 units after the call, '#' untouched
    } cases[] = {
        {standard, "abcd", 5, 4, "abcd\0#"},
        {standard, "abcd", 4, 4, "abc\0#"},
        {standard, "abcd", 3, 4, "ab\0#"},
        {standard, "abcd", 0, 4, "#"},
        {legacy_termination | legacy_wide, "abcd", 5, 4, "abcd\0#"},
        {legacy_termination, "abcd", 4, 4, "abcd#"},
        {legacy_termination, "abcd", 3, -1, "abc#"},
        {legacy_termination, "abcd", 0, 4, "#"},
        {0, "abcd", 5, 4, "abcd\0#"},
        {0, "abcd", 4, -1, "abc\0#"},
        {0, "abcd", 1, -1, "\0#"},
        {0, "abcd", 0, -1, "#"},
        {0, "", 0, 0, "#"},
        {standard | legacy_termination, "abcd", 4, 4, "abc\0#"}, // the standard contract wins
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options << ", count " << c.count);
        const std::string expected(c.buffer, c.count + 1);

        std::string n(16, '#');
        EXPECT_EQ(__stdio_common_vsprintf(c.options, n.data(), c.count, c.format, nullptr, nullptr), c.result);
        EXPECT_EQ(n.substr(0, c.count + 1), expected);

        std::u16string w(16, u'#');
        EXPECT_EQ(__stdio_common_vswprintf(c.options, w.data(), c.count, moss::utf8_to_utf16(c.format).c_str(), nullptr,
                                           nullptr),
                  c.result);
        EXPECT_EQ(w.substr(0, c.count + 1), moss::utf8_to_utf16(expected));
    }

    // The query of the length a text needs, with no buffer at all.
    EXPECT_EQ(__stdio_common_vsprintf(standard, nullptr, 0, "%d-%s", nullptr, arg_list(1234, "ab").data()), 7);
    EXPECT_EQ(__stdio_common_vswprintf(standard, nullptr, 0, u"%d", nullptr, arg_list(-5).data()), 2);
}

// A null format, a null buffer with a count, %n, an unknown conversion (the
// floating ones among them) and a format that ends inside one fail with
// EINVAL, and leave an empty buffer.
TEST(Format, InvalidCallsFailWithEinval)
{
    const arg_list args(1, 2);
    const struct {
        const char *format;
        bool null_buffer;
    } cases[] = {
        {nullptr, false}, {"abc", true}, {"a%nb", false},          {"a%yb", false}, {"abc%", false},
        {"%5", false},    {"%l", false}, {"%99999999999d", false}, {"%f", false},   {"%.2Le", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(null format)");
        char n[8] = "#######";
        errno = 0;
        EXPECT_EQ(
            __stdio_common_vsprintf(standard, c.null_buffer ? nullptr : n, sizeof n, c.format, nullptr, args.data()),
            -1);
        EXPECT_EQ(errno, EINVAL);
        if (!c.null_buffer) {
            EXPECT_EQ(n[0], 0);
        }

        char16_t w[8] = u"#######";
        const std::u16string f = c.format ? moss::utf8_to_utf16(c.format) : u"";
        errno = 0;
        EXPECT_EQ(__stdio_common_vswprintf(legacy_termination | legacy_wide, c.null_buffer ? nullptr : w, 8,
                                           c.format ? f.c_str() : nullptr, nullptr, args.data()),
                  -1);
        EXPECT_EQ(errno, EINVAL);
        if (!c.null_buffer) {
            EXPECT_EQ(w[0], 0);
        }
    }
}

// The host build's _snwprintf reads the host's va_list into the same text as
// the image's _snwprintf (options 0x1|0x4) reads from a Windows list, where
// the sizes agree.
TEST(Format, HostAndWindowsArgumentsGiveTheSameText)
{
    auto expect_same = [](const char16_t *format, const char *expected, auto... args) {
        SCOPED_TRACE(moss::utf16_to_utf8(format));
        const std::u16string text = moss::utf8_to_utf16(expected);
        char16_t host[128], image[128];
        EXPECT_EQ(_snwprintf(host, 128, format, args...), (int)text.size());
        EXPECT_EQ(std::u16string(host), text);
        EXPECT_EQ(__stdio_common_vswprintf(legacy_termination | legacy_wide, image, 128, format, nullptr,
                                           arg_list(args...).data()),
                  (int)text.size());
        EXPECT_EQ(std::u16string(image), text);
    };
    expect_same(u"\"%s\" %s", "\"C:\\bin\\tool.exe\" -x y", u"C:\\bin\\tool.exe", u"-x y");
    expect_same(u"%s|%S|%hs|%c|%hc", "w|n|n|c|d", u"w", "n", "n", u'c', 'd');
    expect_same(u"[%5s|%-5s|%.1s|%*s]", "[   ab|ab   |a|  ab]", u"ab", u"ab", u"ab", 4, u"ab");
    expect_same(u"%04x %% %d %u %+d", "00ff % -7 4294967295 +3", 255, -7, -1, 3);
    expect_same(u"%lld %I64x %zu %hd", "-9000000000 123456789 18 -1", -9000000000ll, 0x123456789ll, (size_t)18, 0xffff);
    expect_same(u"%p", "000000014000ABCD", (const void *)0x14000ABCDull);
    expect_same(u"%hs", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff");

    // On the host, long is 64 bits.
    char16_t buffer[64];
    EXPECT_EQ(_snwprintf(buffer, 64, u"%ld %lu", 1L << 40, ~0UL), 34);
    EXPECT_EQ(std::u16string(buffer), u"1099511627776 18446744073709551615");
}

// The host's _snwprintf keeps the runtime's legacy contract: no terminator when
// the text fills the buffer, -1 when it is cut, the needed length for count 0.
TEST(Format, HostSnwprintfKeepsTheLegacyContract)
{
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(_snwprintf(buffer, 4, u"%s", u"abcd"), 4);
    EXPECT_EQ(std::u16string(buffer, 5), u"abcd#");
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(_snwprintf(buffer, 3, u"%s", u"abcd"), -1);
    EXPECT_EQ(std::u16string(buffer, 4), u"abc#");
    EXPECT_EQ(_snwprintf(nullptr, 0, u"%s-%d", u"abc", 12), 6);
    EXPECT_EQ(_snwprintf(buffer, 8, u"%q", 1), -1);
}

TEST(StandardStreams, AreTheHostsByIndex)
{
    EXPECT_EQ(__acrt_iob_func(0), stdin);
    EXPECT_EQ(__acrt_iob_func(1), stdout);
    EXPECT_EQ(__acrt_iob_func(2), stderr);
    EXPECT_EQ(__acrt_iob_func(3), nullptr);
}
