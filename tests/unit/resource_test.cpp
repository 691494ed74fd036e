// LoadStringW's buffer size: a size is a count of units that the buffer holds,
// 0 asks for the resource itself, and a size below 0 holds nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

TEST(StringTable, ASizeBelowZeroIsRefusedAndTheBufferLeftAlone)
{
    HINSTANCE self = GetModuleHandleW(nullptr);
    for (int size : {-1, -2, INT_MIN}) {
        SCOPED_TRACE(size);
        WCHAR buf[2048];
        std::fill(std::begin(buf), std::end(buf), (WCHAR)0x7777);
        SetLastError(0);
        EXPECT_EQ(LoadStringW(self, 104, buf, size), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(std::u16string(buf, 8), std::u16string(8, (WCHAR)0x7777));
    }
}

// The pointer form needs no buffer and no memory: the text in place, read-only
// and not terminated within the count, with its length.
TEST(StringTable, ASizeOfZeroGivesTheTextInPlace)
{
    HINSTANCE self = GetModuleHandleW(nullptr);
    const WCHAR *first = nullptr, *again = nullptr;
    ASSERT_EQ(LoadStringW(self, 104, reinterpret_cast<LPWSTR>(&first), 0), 66);
    ASSERT_EQ(LoadStringW(self, 104, reinterpret_cast<LPWSTR>(&again), 0), 66);
    EXPECT_EQ(first, again);
    EXPECT_EQ(std::u16string(first, 66), u"Could not translate the specified Unix filename to a DOS filename.");
}
