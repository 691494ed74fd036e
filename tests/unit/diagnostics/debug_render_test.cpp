// SPDX-License-Identifier: MIT
// Rendering of wide strings for log lines, and the ring that keeps the
// rendered copies.
#include "moss/debug.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct rendering {
    std::u16string input;
    const char *want;
};

const rendering renderings[] = {
    {u"", "L\"\""},
    {u"abc", "L\"abc\""},
    {u"C:\\dir", "L\"C:\\\\dir\""},
    {u"a\"b", "L\"a\\\"b\""},
    {u"\t\n\r", "L\"\\t\\n\\r\""},
    {u"\u00e9", "L\"\\00e9\""},
    {u"\u20ac", "L\"\\20ac\""},
    {u"\u007f", "L\"\\007f\""},
    {u"\u001b", "L\"\\001b\""},
    {u" ~\u0080\uffff\U0001F600", "L\" ~\\0080\\ffff\\d83d\\de00\""},
};

// Two pages, the second unreadable: text placed at the end of the first runs
// into memory that cannot be read.
class guard_page {
public:
    guard_page()
    {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        base_ = static_cast<char *>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ != MAP_FAILED) mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~guard_page()
    {
        if (base_ != MAP_FAILED) munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != MAP_FAILED; }
    // Units copied so that they end right at the unreadable page, unterminated.
    const WCHAR *place(const std::u16string &units)
    {
        WCHAR *at = reinterpret_cast<WCHAR *>(base_ + page_) - units.size();
        units.copy(at, units.size());
        return at;
    }

private:
    size_t page_;
    char *base_;
};

} // namespace

TEST(Rendering, UnitsByTheTable)
{
    for (const rendering &r : renderings) EXPECT_STREQ(moss_dbgstr_w(r.input.c_str()), r.want);
    EXPECT_STREQ(debugstr_w(u"a\\b"), "L\"a\\\\b\"");
}

TEST(Rendering, ACountOfUnitsIncludingZeros)
{
    EXPECT_STREQ(moss_dbgstr_wn(u"abcdef", 3), "L\"abc\"");
    EXPECT_STREQ(moss_dbgstr_wn(u"abc", 0), "L\"\"");
    EXPECT_STREQ(moss_dbgstr_wn(u"abc", -7), "L\"abc\"");
    EXPECT_STREQ(moss_dbgstr_wn(u"a\0b", 3), "L\"a\\0000b\"");
}

TEST(Rendering, PointersThatAreNotStrings)
{
    EXPECT_STREQ(moss_dbgstr_w(nullptr), "(null)");
    EXPECT_STREQ(moss_dbgstr_w(reinterpret_cast<const WCHAR *>(0x65)), "#0065");
    EXPECT_STREQ(moss_dbgstr_w(reinterpret_cast<const WCHAR *>(0xffff)), "#ffff");
    EXPECT_STREQ(moss_dbgstr_wn(reinterpret_cast<const WCHAR *>(0x1), 5), "#0001");
}

TEST(Rendering, UnreadableTextIsFoundWithoutAFault)
{
    guard_page g;
    ASSERT_TRUE(g.ok());
    const WCHAR *text = g.place(u"abc");
    EXPECT_STREQ(moss_dbgstr_w(text), "(invalid)");     // no terminator before the guard page
    EXPECT_STREQ(moss_dbgstr_wn(text, 4), "(invalid)"); // one unit too many
    EXPECT_STREQ(moss_dbgstr_wn(text, 3), "L\"abc\"");  // exactly what is readable
    EXPECT_STREQ(moss_dbgstr_w(g.place(u"abc") + 3), "(invalid)");
}

// A count is read unit for unit, zeros included, so the units it covers are
// what must be readable, not the units up to the first zero. And only those
// the rendering reads: it stops when its buffer is full.
TEST(Rendering, ACountPastAZeroIsProbedUnitForUnit)
{
    guard_page g;
    ASSERT_TRUE(g.ok());
    const WCHAR *text = g.place(std::u16string(u"ab\0", 3));
    EXPECT_STREQ(moss_dbgstr_wn(text, 10), "(invalid)");
    EXPECT_STREQ(moss_dbgstr_wn(text, 4), "(invalid)");
    EXPECT_STREQ(moss_dbgstr_wn(text, 3), "L\"ab\\0000\"");
    EXPECT_STREQ(moss_dbgstr_w(text), "L\"ab\"");
    // 58 five-byte units fill the buffer: the count's units past them are never read.
    std::u16string wide(58, u'\u00e9');
    std::string shown;
    for (int i = 0; i < 58; i++) shown += "\\00e9";
    EXPECT_EQ(moss_dbgstr_wn(g.place(wide + u'\0'), 1000), "L\"" + shown + "\"...");
    EXPECT_EQ(moss_dbgstr_wn(g.place(wide), 1000), "L\"" + shown + "\"...");
    EXPECT_STREQ(moss_dbgstr_wn(g.place(wide.substr(1)), 1000), "(invalid)");
}

TEST(Rendering, LongStringsAreCutWithAMarker)
{
    struct {
        char16_t unit;
        size_t shown; // units shown whole
        const char *as;
    } kinds[] = {{u'x', 289, "x"}, {u'"', 145, "\\\""}, {u'\u00e9', 58, "\\00e9"}};
    for (auto &k : kinds) {
        std::string shown;
        for (size_t i = 0; i < k.shown; i++) shown += k.as;
        std::u16string whole(k.shown, k.unit), longer(k.shown + 1, k.unit);
        EXPECT_EQ(moss_dbgstr_w(whole.c_str()), "L\"" + shown + "\"");
        EXPECT_EQ(moss_dbgstr_w(longer.c_str()), "L\"" + shown + "\"...");
        EXPECT_EQ(moss_dbgstr_wn(longer.c_str(), (int)k.shown), "L\"" + shown + "\"");
    }
    // The largest rendering: 2 + 58 * 5 + one more five-byte unit, the quote,
    // the marker and the terminator fill the 300 bytes.
    std::u16string mixed = std::u16string(288, u'x') + std::u16string(10, u'\u00e9');
    std::string want = "L\"" + std::string(288, 'x') + "\\00e9\"...";
    EXPECT_EQ(moss_dbgstr_w(mixed.c_str()), want);
    EXPECT_EQ(want.size(), 299u);
}

TEST(Rendering, FormattedTextIsCutTo199Bytes)
{
    std::string long_text(300, 'y');
    EXPECT_EQ(moss_dbg_sprintf("%s", long_text.c_str()), long_text.substr(0, 199));
    EXPECT_STREQ(moss_dbg_sprintf("#%04x %s", 0x2au, "ok"), "#002a ok");
}

TEST(RenderingRing, TheThirtyThirdRenderingFreesTheFirst)
{
    std::vector<const char *> results;
    std::vector<std::string> texts;
    for (int i = 0; i < 33; i++) {
        std::string n = std::to_string(i);
        std::u16string s = u"text " + std::u16string(n.begin(), n.end());
        texts.push_back("L\"text " + n + "\"");
        results.push_back(moss_dbgstr_w(s.c_str()));
    }
    for (int i = 1; i < 33; i++) EXPECT_EQ(results[i], texts[i]);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(__asan_address_is_poisoned(results[0])) << "the displaced copy was not freed";
    for (int i = 1; i < 33; i++) EXPECT_FALSE(__asan_address_is_poisoned(results[i]));
#endif
    // The constant texts are not copies and never freed.
    const char *null_text = moss_dbgstr_w(nullptr);
    for (int i = 0; i < 40; i++) moss_dbgstr_w(u"x");
    EXPECT_STREQ(null_text, "(null)");
}

TEST(RenderingRing, ConcurrentRetentionsNeitherLoseNorDoubleFree)
{
    // A copy lost by the ring would be a leak, one freed twice a heap error:
    // both are reported by the allocator or the sanitizers.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            std::u16string s = u"thread " + std::u16string(1, (char16_t)(u'0' + t));
            for (int i = 0; i < 2000; i++) moss_dbgstr_w(s.c_str());
        });
    for (auto &th : threads) th.join();
    const char *last = moss_dbgstr_w(u"after");
    EXPECT_STREQ(last, "L\"after\"");
}
