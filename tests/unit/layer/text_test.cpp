// SPDX-License-Identifier: MIT
// Text at the layer's edge: host bytes and UTF-16 both ways, the code pages,
// case folding and the hand-over's encoding.
#include <windows.h>
#include "internal/text.h"
#include "internal/environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(std::string_view s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), out += b;
    return out;
}

std::u16string from_code_page(UINT cp, const std::string &s)
{
    int n = MultiByteToWideChar(cp, 0, s.data(), (int)s.size(), nullptr, 0);
    std::u16string out((size_t)n, u'\0');
    if (n) MultiByteToWideChar(cp, 0, s.data(), (int)s.size(), out.data(), n);
    return out;
}

std::string to_code_page(UINT cp, const std::u16string &s)
{
    int n = WideCharToMultiByte(cp, 0, s.data(), (int)s.size(), nullptr, 0, nullptr, nullptr);
    std::string out((size_t)n, '\0');
    if (n) WideCharToMultiByte(cp, 0, s.data(), (int)s.size(), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace

// Every byte string comes back byte for byte; each byte outside valid UTF-8 is
// one unit U+DC80..U+DCFF, valid UTF-8 converts as usual.
TEST(HostBytes, ConvertLosslesslyBothWays)
{
    const struct {
        std::string bytes;
        std::u16string units;
    } rows[] = {
        {"\xff", u"\xdcff"},
        {"a\xc3(b", u"a\xdcc3(b"},
        {"\xed\xa0\x80", u"\xdced\xdca0\xdc80"}, // an encoded surrogate
        {"\xc0\xaf", u"\xdcc0\xdcaf"},           // overlong
        {"\xfe\xfe", u"\xdcfe\xdcfe"},
        {"\xf0\x9f\x92", u"\xdcf0\xdc9f\xdc92"}, // cut short
        {"caf\xe9", u"caf\xdce9"},
        {"caf\xc3\xa9 \xf0\x9f\x92\xa9", u"caf\u00e9 \U0001F4A9"},
        {"\xed\xb2\x80", u"\xdced\xdcb2\xdc80"}, // the bytes U+DC80 would have in UTF-8
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(hex(r.bytes));
        EXPECT_EQ(moss::utf8_to_utf16(r.bytes), r.units);
        EXPECT_EQ(moss::utf16_to_utf8(r.units), r.bytes);
        // Code page 65010 is the host's file-name encoding: the same.
        EXPECT_EQ(from_code_page(CP_UNIXCP, r.bytes), r.units);
        EXPECT_EQ(hex(to_code_page(CP_UNIXCP, r.units)), hex(r.bytes));
    }
    // Every single byte and every pair of bytes.
    for (unsigned a = 0; a < 256; a++)
        for (unsigned b = 0; b < 256; b++) {
            const std::string s{(char)a, (char)b};
            ASSERT_EQ(hex(moss::utf16_to_utf8(moss::utf8_to_utf16(s))), hex(s));
        }
}

// ASCII is widened sixteen bytes at a time up to the first byte outside it:
// wherever that byte stands against the blocks, the widening stops there and
// writes nothing past it, and the conversion around it is exact.
TEST(HostBytes, AsciiIsWidenedUpToTheFirstOtherByteWhereverItStands)
{
    const std::string ascii = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
    const struct {
        std::string bytes;
        std::u16string units;
    } others[] = {{"\xc3\xa9", u"\u00e9"}, {"\xff", u"\xdcff"}, {"\xf0\x9f\x98\x80", u"\U0001F600"}};
    for (const auto &o : others)
        for (size_t at = 0; at <= ascii.size(); at++) {
            SCOPED_TRACE(hex(o.bytes) + " at " + std::to_string(at));
            const std::string s = ascii.substr(0, at) + o.bytes + ascii.substr(at);
            std::u16string out(s.size() + 1, u'~');
            EXPECT_EQ(moss::widen_ascii(s, out.data()), at);
            EXPECT_EQ(out.substr(0, at), std::u16string(ascii.begin(), ascii.begin() + (long)at));
            EXPECT_EQ(out.substr(at), std::u16string(s.size() + 1 - at, u'~'));
            const std::u16string rest(ascii.begin() + (long)at, ascii.end());
            EXPECT_EQ(moss::utf8_to_utf16(s), out.substr(0, at) + o.units + rest);
        }
    std::u16string out(ascii.size(), u'~');
    EXPECT_EQ(moss::widen_ascii(ascii, out.data()), ascii.size());
    EXPECT_EQ(out, std::u16string(ascii.begin(), ascii.end()));
    EXPECT_EQ(moss::widen_ascii("", out.data()), 0u);
}

// Code page 65001 converts as Windows does: invalid input is U+FFFD. Text that
// no host gave (an unpaired surrogate other than the byte escapes) has no bytes
// of its own: it goes out as U+FFFD's, on every code page.
TEST(HostBytes, TheUtf8CodePageReplacesWhatIsInvalid)
{
    EXPECT_EQ(from_code_page(CP_UTF8,
                             "a\xff"
                             "b"),
              u"a\xfffd"
              "b");
    EXPECT_EQ(from_code_page(CP_UTF8, "\xf0\x9f\x92"), u"\xfffd");
    EXPECT_EQ(hex(to_code_page(CP_UTF8, u"\xdcff")), "efbfbd");
    for (UINT cp : {(UINT)CP_UTF8, (UINT)CP_UNIXCP}) {
        SCOPED_TRACE(cp);
        EXPECT_EQ(hex(to_code_page(cp,
                                   u"a\xd800"
                                   "b")),
                  "61efbfbd62");
        EXPECT_EQ(hex(to_code_page(cp, u"\xdc7f")), "efbfbd");
    }
}

// The one reader of lead bytes: a valid sequence's length and code point, 0
// for anything else, and whether the end of the bytes cuts a sequence short
// (what the console holds for the next write, and how far a precision reads).
TEST(HostBytes, ASequenceIsValidInvalidOrCutByTheEnd)
{
    const struct {
        const char *bytes;
        size_t length;
        char32_t cp;
        bool cut;
    } cases[] = {
        {"a", 1, U'a', false},
        {"\xc3\xa9z", 2, U'\u00e9', false},
        {"\xe2\x82\xac", 3, U'\u20ac', false},
        {"\xf0\x9f\x98\x80", 4, U'\U0001f600', false},
        {"\xc3", 0, 0, true},
        {"\xf0\x9f\x98", 0, 0, true},
        {"\xe0\x80", 0, 0, true},          // overlong already, still cut: its length is the lead byte's
        {"\xc3z", 0, 0, false},            // ended by a byte that continues nothing
        {"\xe0\x80\x80", 0, 0, false},     // overlong
        {"\xed\xa0\x80", 0, 0, false},     // a surrogate's value
        {"\xf4\x90\x80\x80", 0, 0, false}, // past U+10FFFF
        {"\x80", 0, 0, false},
        {"\xc1\xbf", 0, 0, false},
        {"\xf8\x88\x80\x80", 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        char32_t cp = 0;
        bool cut = !c.cut;
        EXPECT_EQ(moss::utf8_sequence_at(c.bytes, 0, &cp, false, &cut), c.length);
        EXPECT_EQ(cut, c.cut);
        if (c.length) {
            EXPECT_EQ(cp, c.cp);
        }
    }
    char32_t cp = 0;
    EXPECT_EQ(moss::utf8_sequence_at("\xed\xa0\x80", 0, &cp, true), 3u); // a surrogate's value, when asked for
    EXPECT_EQ(cp, U'\xd800');
}

// The escape of a byte matches only itself, never case-folded: the bytes of
// "É" and "é" in Latin-1 are two names.
TEST(HostBytes, EscapesMatchOnlyThemselves)
{
    EXPECT_FALSE(moss::equal_ignore_case_utf8("caf\xc9", "caf\xe9"));
    EXPECT_FALSE(moss::equal_ignore_case_utf8("p\xff", "p\xfe"));
    EXPECT_TRUE(moss::equal_ignore_case_utf8("P\xff", "p\xff"));
    for (char16_t u = 0xdc80; u <= 0xdcff; u++) ASSERT_EQ(moss::fold_case(u), u);
}

// Case folding by the built-in simple upper-case mapping: the same in every
// locale, and no unit outside ASCII matches an ASCII letter.
TEST(CaseFolding, CompareStringIgnoringCase)
{
    const struct {
        const char16_t *a, *b;
        bool equal;
    } rows[] = {
        {u"/WAIT", u"/wait", true},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true},
        {u"\u00ff", u"\u0178", true},             // ÿ Ÿ
        {u"\u03c3\u03c2", u"\u03a3\u03a3", true}, // σ ς Σ
        {u"\u0436", u"\u0416", true},             // ж Ж
        {u"\uff41", u"\uff21", true},             // fullwidth a A
        {u"\u01c5", u"\u01c4", true},             // titlecase Dž to DŽ
        {u"/wa\u0130t", u"/wait", false},         // İ is no I
        {u"/WA\u0130T", u"/WAIT", false},
        {u"\u212a", u"k", false}, // KELVIN SIGN is no K
        {u"\u212a", u"K", false},
        {u"\u0131", u"I", false}, // dotless ı is no I
        {u"\u0131", u"i", false},
        {u"\u017f", u"s", false}, // long ſ is no S
        {u"\u017f", u"S", false},
        {u"\u212b", u"\u00e5", false}, // ANGSTROM SIGN is a capital of its own
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(moss::utf16_to_utf8(r.a) + " / " + moss::utf16_to_utf8(r.b));
        EXPECT_EQ(CompareStringW(0, NORM_IGNORECASE, r.a, -1, r.b, -1) == CSTR_EQUAL, r.equal);
        EXPECT_EQ(moss::equal_ignore_case(r.a, r.b), r.equal);
    }
    // Without NORM_IGNORECASE, units are compared as they are.
    EXPECT_EQ(CompareStringW(0, 0, u"\u00e9", -1, u"\u00c9", -1), CSTR_GREATER_THAN);
    // Ignoring case orders by the upper-case units.
    EXPECT_EQ(CompareStringW(0, NORM_IGNORECASE, u"a", -1, u"_", -1), CSTR_LESS_THAN);
}

// The hand-over's encoding gives back any text, every unit exact, and spends
// at most 3 bytes a unit, so that a command line of 32766 units fits the
// host's limit of 128 KiB on one environment string.
TEST(HandOverEncoding, ExactForAnyUnitAndCompact)
{
    const std::u16string rows[] = {
        u"",
        u"\"C:\\Program Files\\tool.exe\" a \"b c\" %PATH%",
        u"caf\u00e9 \u20ac \U0001F4A9",
        u"\xd800",
        u"a\xdc00"
        "b\xdbff",
        u"\xdcff\xdcc3\xdca9", // the escapes of bytes ff c3 a9, not "\xff" "é"
        std::u16string(u"nul\0inside", 10),
        u"\xfffd\xffff",
    };
    for (const std::u16string &s : rows) {
        SCOPED_TRACE(hex(moss::utf16_to_utf8(s)));
        std::string e = moss::encode_units(s);
        EXPECT_EQ(e.find('\0'), std::string::npos);
        EXPECT_LE(e.size(), 3 * s.size());
        EXPECT_EQ(moss::decode_units(e), s);
    }
    // Valid text is its UTF-8.
    EXPECT_EQ(moss::encode_units(u"caf\u00e9"), "caf\xc3\xa9");
    // Every unit there is, alone and after each other.
    std::u16string all;
    for (unsigned u = 1; u <= 0xffff; u++) all += (char16_t)u;
    EXPECT_EQ(moss::decode_units(moss::encode_units(all)), all);
    // The longest command line, of units that take the most room.
    const std::u16string longest(32766, u'\xd800');
    EXPECT_LT(std::string(moss::handover_cmdline).size() + 1 + moss::encode_units(longest).size(), 128u * 1024);
    // What the encoder never writes is refused.
    for (const char *bad : {"\xff", "a\xe2\x82", "\xc1\xbf", "\xc0\x81", "\xf4\x90\x80\x80", "\x80"})
        EXPECT_FALSE(moss::decode_units(bad).has_value()) << hex(bad);
}

TEST(HandOverEncoding, StartupFieldsRoundTrip)
{
    const WCHAR *titles[] = {nullptr, u"", u"-", u"a,b", u"caf\u00e9 \xd800"};
    for (const WCHAR *t : titles) {
        std::optional<moss::startup_handover> s = moss::decode_startup(moss::encode_startup(0x81, 7, t));
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->flags, 0x81u);
        EXPECT_EQ(s->show, 7);
        EXPECT_EQ(s->title.has_value(), t != nullptr);
        if (t) {
            EXPECT_EQ(*s->title, std::u16string(t));
        }
    }
    for (const char *bad : {"", "1", "x,1", "1,", "1,1,\xff", "1,10000"})
        EXPECT_FALSE(moss::decode_startup(bad).has_value()) << bad;
}

// A title is only shown: no byte of it is a control, so neither an OSC
// sequence's terminator (BEL, ESC \, C1 ST) nor a new line can come out of it.
TEST(ConsoleTitle, EveryControlIsShownAsAPicture)
{
    const struct {
        std::u16string title;
        std::string shown;
    } cases[] = {
        {u"plain caf\u00e9", "plain caf\xc3\xa9"},
        {u"a\x1b]2;x\a", "a\u241b]2;x\u2407"},
        {u"\b\t\n\r\x01\x1f", "\u2408\u2409\u240a\u240d\u2401\u241f"},
        {u"\x7f\x80\x9c\x9f", "\u2421\ufffd\ufffd\ufffd"},
        {u"lone \xd800 and \xdc9b", "lone \ufffd and \ufffd"},
        {u"pair \U0001f600", "pair \U0001f600"},
    };
    for (const auto &c : cases) {
        const std::string shown = moss::shown_as_title(c.title);
        EXPECT_EQ(shown, c.shown) << hex(c.shown);
        for (unsigned char b : shown) EXPECT_FALSE(b < 0x20 || b == 0x7f) << hex(shown);
    }
}
