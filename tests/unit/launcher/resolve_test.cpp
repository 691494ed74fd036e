// SPDX-License-Identifier: MIT
// Target resolution: host paths through the layer's translation with /unix and
// /progIDOpen, everything else through the executable search.
#include "start.h"

#include <windows.h>
#include "internal/text.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace testing_support;

namespace {

std::u16string w(const std::string &s) { return moss::utf8_to_utf16(s); }
std::string str(const WCHAR *s) { return s ? moss::utf16_to_utf8(s) : std::string("(null)"); }

struct parsed {
    std::vector<std::u16string> storage;
    std::vector<WCHAR *> argv;
};

// What the launcher allocated for the last record: kept here, so that it stays
// reachable, and freed when the next record is parsed.
std::vector<void *> &owned()
{
    static std::vector<void *> v;
    return v;
}

bool inside(const parsed &p, const WCHAR *s)
{
    for (const std::u16string &a : p.storage)
        if (s >= a.data() && s <= a.data() + a.size()) return true;
    return false;
}

// Parses `args` (after the program name) into a fresh launch record.
parsed parse(const std::vector<std::string> &args)
{
    for (void *m : owned()) free(m);
    owned().clear();
    parsed p;
    p.storage.push_back(u"start");
    for (auto &a : args) p.storage.push_back(w(a));
    for (auto &s : p.storage) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    memset(&opts, 0, sizeof opts);
    parse_command_line((int)p.storage.size(), p.argv.data());
    for (const WCHAR *s : {opts.sei.lpParameters, opts.sei.lpFile, opts.sei.lpDirectory})
        if (s && !inside(p, s)) owned().push_back(const_cast<WCHAR *>(s));
    return p;
}

class Resolve : public ::testing::Test {
protected:
    current_temp_dir dir_;
};

const ULONG default_mask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;

} // namespace

TEST_F(Resolve, UnixPathIsTranslatedWithItsFolderAsDirectory)
{
    std::string file = dir_.write("docs/Report.txt", "");
    parse({"/unix", file, "a b", "c"});
    EXPECT_EQ(str(opts.sei.lpFile), dos(file));
    EXPECT_EQ(str(opts.sei.lpDirectory), dos(dir_ / "docs"));
    EXPECT_EQ(opts.sei.fMask, (ULONG)SEE_MASK_NOASYNC);
    EXPECT_EQ(str(opts.sei.lpParameters), "\"a b\" c");

    // Relative host names are taken against the current directory.
    parse({"/unix", "docs/./Report.txt"});
    EXPECT_EQ(str(opts.sei.lpFile), dos(file));
    EXPECT_EQ(str(opts.sei.lpParameters), "");

    // A file directly under the root has the root as its folder ("C:" alone
    // would be the current directory of drive C).
    parse({"/unix", "/start-test-no-such-file.txt"});
    EXPECT_EQ(str(opts.sei.lpFile), "C:\\start-test-no-such-file.txt");
    EXPECT_EQ(str(opts.sei.lpDirectory), "C:\\");
}

TEST_F(Resolve, DirectoryFromOptionIsKeptAsTyped)
{
    std::string file = dir_.write("f.txt", "");
    parsed p = parse({"/d", "some/dir", "/wait", "/unix", file});
    EXPECT_EQ(opts.sei.lpDirectory, p.argv[2]);
    EXPECT_EQ(str(opts.sei.lpFile), dos(file));
    EXPECT_EQ(opts.sei.fMask, (ULONG)(SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS));
}

TEST_F(Resolve, ProgIdOpenTranslatesAndKeepsTheClass)
{
    std::string file = dir_.write("f.txt", "");
    parsed p = parse({"/progIDOpen", "txtfile", file, "x"});
    EXPECT_EQ(opts.sei.lpClass, p.argv[2]);
    EXPECT_EQ(opts.sei.fMask, (ULONG)(SEE_MASK_NOASYNC | SEE_MASK_CLASSNAME));
    EXPECT_EQ(str(opts.sei.lpFile), dos(file));
    EXPECT_EQ(str(opts.sei.lpDirectory), dos(dir_.path()));
    EXPECT_EQ(str(opts.sei.lpParameters), "x");
}

TEST_F(Resolve, WithoutUnixTheTargetGoesToTheSearch)
{
    dir_.write("docs/file.txt", "");
    // Found: the full path, nothing else touched.
    parse({"docs/file.txt"});
    EXPECT_EQ(str(opts.sei.lpFile), dos(dir_ / "docs/file.txt"));
    EXPECT_EQ(opts.sei.lpDirectory, nullptr);
    EXPECT_EQ(opts.sei.fMask, default_mask);
    // Not found: the very argument as typed.
    parsed p = parse({"docs/missing.txt", "arg"});
    EXPECT_EQ(opts.sei.lpFile, p.argv[1]);
    EXPECT_EQ(str(opts.sei.lpParameters), "arg");
    EXPECT_EQ(opts.sei.lpDirectory, nullptr);
}

TEST(ParentDir, UpToTheLastBackslash)
{
    struct row {
        const char16_t *path, *parent;
    } rows[] = {
        {u"C:\\users\\me\\doc.txt", u"C:\\users\\me"},
        {u"C:\\doc.txt", u"C:\\"}, // the root, not the drive's current directory
        {u"C:\\dir\\", u"C:\\dir"},
        {u"doc.txt", u""},
        {u"\\doc.txt", u""},
    };
    for (const row &r : rows) {
        std::u16string path = r.path;
        WCHAR *parent = get_parent_dir(path.data());
        EXPECT_EQ(std::u16string(parent), r.parent) << str(r.path);
        free(parent);
    }
}

TEST_F(Resolve, UntranslatableHostPathIsFatal)
{
    for (const char *name : {"/start-test-no-such-dir/f.txt", ""}) {
        EXPECT_EXIT(parse({"/unix", name}), ::testing::ExitedWithCode(1), "") << name;
        EXPECT_EXIT(parse({"/progIDOpen", "txtfile", name}), ::testing::ExitedWithCode(1), "") << name;
    }
}
