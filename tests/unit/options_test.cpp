// Option parsing into the launch record.
#include "start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses `args` (after the program name) into a fresh record. The target goes
// through the search, which finds nothing for the names used here.
struct parsed {
    std::vector<std::u16string> storage;
    std::vector<WCHAR *> argv;
};

parsed parse(std::vector<std::u16string> args)
{
    parsed p;
    p.storage.push_back(u"start");
    for (auto &a : args) p.storage.push_back(a);
    for (auto &s : p.storage) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    memset(&opts, 0, sizeof(opts));
    parse_command_line((int)p.storage.size(), p.argv.data());
    return p;
}

std::u16string str(const WCHAR *s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

} // namespace

TEST(Options, DefaultsWithoutArguments)
{
    auto p = parse({});
    EXPECT_EQ(opts.sei.cbSize, 112u);
    EXPECT_EQ(opts.sei.fMask, 0x500u);
    EXPECT_EQ(str(opts.sei.lpVerb), u"open");
    EXPECT_EQ(opts.sei.nShow, SW_SHOWNORMAL);
    EXPECT_EQ(opts.creation_flags, (DWORD)CREATE_NEW_CONSOLE);
    EXPECT_FALSE(opts.cp_inherit);
    EXPECT_EQ(opts.title, nullptr);
    EXPECT_EQ(opts.machine, 0);
    EXPECT_EQ(opts.sei.lpDirectory, nullptr);
    EXPECT_EQ(opts.sei.lpClass, nullptr);
    EXPECT_EQ(str(opts.sei.lpParameters), u"");
}
