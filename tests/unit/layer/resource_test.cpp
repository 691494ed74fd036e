// SPDX-License-Identifier: MIT
// The string table. LoadStringW's buffer size: a size is a count of units that
// the buffer holds, 0 asks for the resource itself, and a size below 0 holds
// nothing. Under it, the resource reader: a directory tree as an image lays it
// out, hand-built here, damaged, emitted by rc2cpp, and linked by the cross
// toolchain into a real image; its named data, and the message for memory
// that cannot be had, which begins with the string that data names.
#include <windows.h>

#include "internal/errors.h"
#include "internal/resources.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using moss::find_named;
using moss::find_string;
using moss::resource_view;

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

namespace {

// One language of one string table block: its strings by index in the block.
struct Language {
    unsigned lang;
    std::map<unsigned, std::u16string> strings;
};
struct Block {
    unsigned id;
    std::vector<Language> languages;
};

// A resource directory built by hand at RVA 0x40 of an image, its entries in
// the order given, the blocks after the directory (so that only an RVA taken
// from the image's start finds them), the image ending with the last block.
// The offsets of the first block's first language are kept, for the tests that
// damage them.
struct Tree {
    std::vector<unsigned char> image;
    size_t start = 0; // where the image begins in `image`
    uint32_t directory_rva = 0x40, directory_size = 0;
    uint32_t type_dir = 0, lang_dir = 0, data_entry = 0; // offsets in the directory
    uint32_t data_rva = 0, data_size = 0;                // the first block

    resource_view view() const { return {image.data() + start, image.size() - start, directory_rva, directory_size}; }
    void put16(uint64_t rva, unsigned v)
    {
        image.at(start + rva) = (unsigned char)v;
        image.at(start + rva + 1) = (unsigned char)(v >> 8);
    }
    void put32(uint64_t rva, uint32_t v)
    {
        put16(rva, v & 0xffff);
        put16(rva + 2, v >> 16);
    }
    // At an offset of the directory.
    void dir32(uint32_t offset, uint32_t v) { put32(directory_rva + offset, v); }
    void dir16(uint32_t offset, unsigned v) { put16(directory_rva + offset, v); }
};

Tree build(const std::vector<Block> &blocks)
{
    Tree t;
    uint32_t at = 16 + 8;
    t.type_dir = at;
    at += 16 + 8 * (uint32_t)blocks.size();
    std::vector<uint32_t> lang_dirs;
    size_t leaves = 0;
    for (const Block &b : blocks) {
        lang_dirs.push_back(at);
        at += 16 + 8 * (uint32_t)b.languages.size();
        leaves += b.languages.size();
    }
    const uint32_t data_entries = at;
    t.directory_size = at + 16 * (uint32_t)leaves;
    t.lang_dir = lang_dirs.empty() ? 0 : lang_dirs[0];
    t.data_entry = data_entries;
    t.image.resize(t.directory_rva + t.directory_size + 8);

    t.dir16(14, 1);
    t.dir32(16, 6);
    t.dir32(20, 0x80000000u | t.type_dir);
    t.dir16(t.type_dir + 14, (unsigned)blocks.size());
    size_t leaf = 0;
    for (size_t b = 0; b < blocks.size(); b++) {
        t.dir32(t.type_dir + 16 + 8 * (uint32_t)b, blocks[b].id);
        t.dir32(t.type_dir + 20 + 8 * (uint32_t)b, 0x80000000u | lang_dirs[b]);
        t.dir16(lang_dirs[b] + 14, (unsigned)blocks[b].languages.size());
        for (size_t l = 0; l < blocks[b].languages.size(); l++, leaf++) {
            const uint32_t entry = data_entries + 16 * (uint32_t)leaf;
            t.dir32(lang_dirs[b] + 16 + 8 * (uint32_t)l, blocks[b].languages[l].lang);
            t.dir32(lang_dirs[b] + 20 + 8 * (uint32_t)l, entry);
            const uint32_t rva = (uint32_t)t.image.size();
            for (unsigned k = 0; k < 16; k++) {
                auto s = blocks[b].languages[l].strings.find(k);
                const std::u16string text = s == blocks[b].languages[l].strings.end() ? u"" : s->second;
                const size_t from = t.image.size();
                t.image.resize(from + 2 + 2 * text.size());
                t.put16(from, (unsigned)text.size());
                for (size_t u = 0; u < text.size(); u++) t.put16(from + 2 + 2 * u, text[u]);
            }
            t.dir32(entry, rva);
            t.dir32(entry + 4, (uint32_t)t.image.size() - rva);
            if (leaf == 0) {
                t.data_rva = rva;
                t.data_size = (uint32_t)t.image.size() - rva;
            }
        }
    }
    return t;
}

std::optional<std::u16string> text_of(const resource_view &view, unsigned id)
{
    auto found = find_string(view, id);
    if (!found) return std::nullopt;
    return std::u16string(*found);
}

// Blocks 1, 6 and 7 in en-US: ids 0 and 15, 80, and 103.
Tree sample()
{
    return build({{1, {{0x409, {{0, u"zero"}, {15, u"fifteen"}}}}},
                  {6, {{0x409, {{0, u"eighty"}}}}},
                  {7, {{0x409, {{7, u"one hundred three"}}}}}});
}

} // namespace

TEST(ResourceReader, FindsStringsAcrossBlocks)
{
    Tree t = build({{1, {{0x409, {{0, u"zero"}, {15, u"fifteen"}}}}},
                    {2, {{0x409, {{0, u"sixteen"}}}}},
                    {7, {{0x409, {{7, u"one hundred three"}}}}}});
    EXPECT_EQ(text_of(t.view(), 0), u"zero");
    EXPECT_EQ(text_of(t.view(), 15), u"fifteen");
    EXPECT_EQ(text_of(t.view(), 16), u"sixteen");
    EXPECT_EQ(text_of(t.view(), 103), u"one hundred three");
    // Absent: a count of 0 in a block that exists, a block that does not, and
    // an id past the 16 bits that ids have (which must not wrap to block 1).
    EXPECT_EQ(text_of(t.view(), 1), std::nullopt);
    EXPECT_EQ(text_of(t.view(), 32), std::nullopt);
    EXPECT_EQ(text_of(t.view(), 0x10000), std::nullopt);
    EXPECT_EQ(text_of(resource_view{}, 0), std::nullopt);
}

TEST(ResourceReader, PrefersEnglishThenNeutralThenTheFirstLanguage)
{
    const struct {
        std::vector<unsigned> langs; // in the order of the tree
        std::u16string expected;
    } cases[] = {
        {{0x407, 0x409, 0}, u"409"},
        {{0, 0x407, 0x409}, u"409"},
        {{0x407, 0, 0x40c}, u"0"},
        {{0x40c, 0x407}, u"40c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.langs));
        Block block{1, {}};
        for (unsigned lang : c.langs) {
            char name[8];
            std::snprintf(name, sizeof name, "%x", lang);
            block.languages.push_back({lang, {{3, std::u16string(name, name + std::strlen(name))}}});
        }
        EXPECT_EQ(text_of(build({block}).view(), 3), c.expected);
    }
}

// Each damage on the way to a string that the intact tree finds: the reader
// gives nothing, and reads no byte outside the image (the sanitizer build
// reports any read past the vector).
TEST(ResourceReader, ADamagedTreeGivesNothing)
{
    const struct {
        const char *what;
        unsigned id;
        std::function<void(Tree &)> damage;
    } cases[] = {
        {"the root's id count past the directory", 15, [](Tree &t) { t.dir16(14, 0xffff); }},
        {"the root's name count past the directory", 15, [](Tree &t) { t.dir16(12, 0x1000); }},
        {"the type's subdirectory at the directory's end", 15,
         [](Tree &t) { t.dir32(20, 0x80000000u | (t.directory_size - 8)); }},
        {"the type's subdirectory far past the end", 15, [](Tree &t) { t.dir32(20, 0xfffffff8u); }},
        {"the type's subdirectory is the root", 80, [](Tree &t) { t.dir32(20, 0x80000000u); }},
        {"the block's entry is a leaf", 15, [](Tree &t) { t.dir32(t.type_dir + 20, t.data_entry); }},
        {"the language's entry is its own directory", 15,
         [](Tree &t) { t.dir32(t.lang_dir + 20, 0x80000000u | t.lang_dir); }},
        {"the language's id count past the directory", 15, [](Tree &t) { t.dir16(t.lang_dir + 14, 0x2000); }},
        {"the data entry past the directory", 15, [](Tree &t) { t.dir32(t.lang_dir + 20, t.directory_size - 8); }},
        {"the data entry's RVA past the image", 15, [](Tree &t) { t.dir32(t.data_entry, (uint32_t)t.image.size()); }},
        {"the data entry's RVA wraps with its size", 15, [](Tree &t) { t.dir32(t.data_entry, 0xfffffffeu); }},
        {"the data entry's size past the image", 15, [](Tree &t) { t.dir32(t.data_entry + 4, 0xffffffffu); }},
        {"an odd data RVA", 15, [](Tree &t) { t.dir32(t.data_entry, t.data_rva + 1); }},
        {"an odd data RVA whose text an odd image address aligns", 15,
         [](Tree &t) {
             t.image.insert(t.image.begin() + t.data_rva, 0);
             t.image.insert(t.image.begin(), 0);
             t.start = 1;
             t.dir32(t.data_entry, t.data_rva + 1);
         }},
        {"a length running past the block's size", 15, [](Tree &t) { t.put16(t.data_rva, 0x7fff); }},
        {"a block cut inside its last string", 15, [](Tree &t) { t.dir32(t.data_entry + 4, t.data_size - 2); }},
        {"a block cut inside a length", 15, [](Tree &t) { t.dir32(t.data_entry + 4, 3); }},
        {"the directory past the image", 15, [](Tree &t) { t.directory_size = (uint32_t)t.image.size(); }},
        {"the directory's RVA past the image", 15, [](Tree &t) { t.directory_rva = 0xffffff00u; }},
        {"the image misaligned for its text", 15,
         [](Tree &t) {
             t.image.insert(t.image.begin(), 0);
             t.start = 1;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Tree t = sample();
        ASSERT_TRUE(find_string(t.view(), c.id));
        c.damage(t);
        EXPECT_EQ(text_of(t.view(), c.id), std::nullopt);
    }
}

namespace {

// Makes `view` the program's resources for the scope.
class ProgramResources {
public:
    explicit ProgramResources(const resource_view &view) : saved_(moss::program_resources())
    {
        moss::set_program_resources(view);
    }
    ~ProgramResources() { moss::set_program_resources(saved_); }
    ProgramResources(const ProgramResources &) = delete;
    ProgramResources &operator=(const ProgramResources &) = delete;

private:
    resource_view saved_;
};

} // namespace

TEST(StringTable, LoadStringReadsTheProgramsResourcesAndFindsNothingInADamagedTree)
{
    Tree t = sample();
    ProgramResources use(t.view());
    WCHAR buf[64];
    EXPECT_EQ(LoadStringW(nullptr, 103, buf, 64), 17);
    EXPECT_EQ(std::u16string(buf), u"one hundred three");
    t.put16(t.data_rva, 0x7fff);
    SetLastError(0);
    EXPECT_EQ(LoadStringW(nullptr, 15, buf, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
}

namespace {

uint16_t get16(const std::vector<unsigned char> &b, size_t at) { return (uint16_t)(b.at(at) | b.at(at + 1) << 8); }
uint32_t get32(const std::vector<unsigned char> &b, size_t at)
{
    return get16(b, at) | (uint32_t)get16(b, at + 2) << 16;
}

// The bytes of the array that rc2cpp wrote into a generated source.
std::vector<unsigned char> generated_bytes(const std::string &source)
{
    std::vector<unsigned char> bytes;
    const size_t open = source.find("] = {"), close = source.find("};", open);
    if (open == std::string::npos || close == std::string::npos) return bytes;
    std::istringstream in(source.substr(open + 5, close - open - 5));
    std::string token;
    while (std::getline(in, token, ','))
        if (token.find("0x") != std::string::npos) bytes.push_back((unsigned char)std::stoul(token, nullptr, 16));
    return bytes;
}

// Whether each directory of the tree at `offset` lists its ids in ascending
// order, as the format requires (readers may search them by halves).
bool ids_ascend(const std::vector<unsigned char> &b, uint32_t offset, int depth = 0)
{
    const unsigned ids = get16(b, offset + 14);
    for (unsigned k = 0; k < ids; k++) {
        const size_t at = offset + 16 + 8 * k;
        if (k > 0 && get32(b, at) <= get32(b, at - 8)) return false;
        const uint32_t field = get32(b, at + 4);
        if ((field & 0x80000000u) && (depth == 2 || !ids_ascend(b, field & 0x7fffffffu, depth + 1))) return false;
    }
    return true;
}

struct Compiled {
    std::string err;
    int status = -1;
    std::vector<unsigned char> bytes;
    resource_view view() const { return {bytes.data(), bytes.size(), 0, (uint32_t)bytes.size()}; }
};

Compiled rc2cpp(const std::string &script)
{
    testing_support::temp_dir dir;
    const std::string rc = dir.write("strings.rc", script), out = dir / "strings.cpp";
    const auto r = testing_support::run({RC2CPP_BINARY, rc, out});
    Compiled c{r.err, r.status, {}};
    std::ifstream in(out);
    c.bytes = generated_bytes(std::string(std::istreambuf_iterator<char>(in), {}));
    return c;
}

// Two languages, ids out of order, across four blocks: one of them German only.
const char *const two_languages =
    "LANGUAGE 0x07, 0x01\n"
    "STRINGTABLE\n{\n    300 \"dreihundert\"\n    64 \"vierundsechzig\"\n    5, \"fuenf\"\n}\n"
    "LANGUAGE 0x09, 0x01\n"
    "STRINGTABLE\nBEGIN\n    20 \"twenty\"\n    5 \"five\"\n    300 \"three hundred\"\nEND\n";

} // namespace

TEST(ResourceCompiler, EmitsADirectoryTheReaderReadsWithItsIdsAscending)
{
    const Compiled c = rc2cpp(two_languages);
    ASSERT_EQ(c.status, 0) << c.err;
    ASSERT_GE(c.bytes.size(), 16u);
    EXPECT_EQ(text_of(c.view(), 5), u"five");
    EXPECT_EQ(text_of(c.view(), 20), u"twenty");
    EXPECT_EQ(text_of(c.view(), 300), u"three hundred");
    EXPECT_EQ(text_of(c.view(), 64), u"vierundsechzig");
    EXPECT_EQ(text_of(c.view(), 6), std::nullopt);
    EXPECT_TRUE(ids_ascend(c.bytes, 0));
    // Block 1 holds both languages, German (0x407) before English (0x409).
    const uint32_t types = get32(c.bytes, 20) & 0x7fffffffu;
    const uint32_t block1 = get32(c.bytes, types + 20) & 0x7fffffffu;
    ASSERT_EQ(get32(c.bytes, types + 16), 1u);
    ASSERT_EQ(get16(c.bytes, block1 + 14), 2u);
    EXPECT_EQ(get32(c.bytes, block1 + 16), 0x407u);
    EXPECT_EQ(get32(c.bytes, block1 + 24), 0x409u);
}

TEST(ResourceCompiler, RefusesAnIdDefinedTwiceInOneLanguage)
{
    const Compiled c = rc2cpp("STRINGTABLE\n{\n    7 \"one\"\n    7 \"two\"\n}\n");
    EXPECT_NE(c.status, 0);
    EXPECT_NE(c.err.find("line 4"), std::string::npos) << c.err;
}

// The resource compiler's escapes and the doubled quote, as the texts of one
// table; a bad escape or an unterminated text fails at its line.
TEST(ResourceCompiler, UnescapesTheResourceCompilersEscapes)
{
    const Compiled c = rc2cpp(
        "STRINGTABLE\n{\n"
        "    1 \"a\\nb\\tc\\rd\"\n"
        "    2 \"\\\\ \\\" \"\" \\a\"\n"
        "    3 \"x\\x41\\x4g\\x\"\n"
        "    4, \"nul\\0end\"\n"
        "    5 \"\xc3\xa9t\xc3\xa9\"\n"
        "}\n");
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(text_of(c.view(), 1), u"a\nb\tc\rd");
    EXPECT_EQ(text_of(c.view(), 2), u"\\ \" \" \a");
    // \x takes at most two hex digits; without one it is a NUL.
    EXPECT_EQ(text_of(c.view(), 3), (std::u16string{u'x', u'A', 4, u'g', 0}));
    EXPECT_EQ(text_of(c.view(), 4), (std::u16string{u'n', u'u', u'l', 0, u'e', u'n', u'd'}));
    EXPECT_EQ(text_of(c.view(), 5), u"\u00e9t\u00e9");

    for (const char *bad : {"STRINGTABLE\n{\n 1 \"a\\q\"\n}\n", "STRINGTABLE\n{\n 1 \"open\n}\n",
                            "STRINGTABLE\n{\n 1 \"a\\\n}\n", "STRINGTABLE\n{\n 1 text\n}\n"}) {
        SCOPED_TRACE(bad);
        const Compiled e = rc2cpp(bad);
        EXPECT_NE(e.status, 0);
        EXPECT_NE(e.err.find("line 3"), std::string::npos) << e.err;
    }
}

namespace {

constexpr uint32_t rt_rcdata = 10;

// Named and numbered data beside a string table, the names out of order.
const char *const named_data =
    "STRINGTABLE\n{\n    103 \"one hundred three\"\n}\n"
    "MOSS_OUT_OF_MEMORY RCDATA { 103 }\n"
    "7 RCDATA BEGIN 1, 0x0203 END\n"
    "ANOTHER RCDATA { 0xffff, 0 }\n";

std::optional<std::vector<unsigned char>> data_of(const resource_view &view, std::u16string_view name)
{
    const auto found = find_named(view, rt_rcdata, name);
    if (!found) return std::nullopt;
    return std::vector<unsigned char>(found->begin(), found->end());
}

} // namespace

// Data found by its name, without regard to case, as words in little-endian
// order; the string table beside it as before. A name whose count runs past
// the directory finds nothing.
TEST(ResourceCompiler, EmitsNamedDataThatTheReaderFindsByName)
{
    Compiled c = rc2cpp(named_data);
    ASSERT_EQ(c.status, 0) << c.err;
    using bytes = std::vector<unsigned char>;
    EXPECT_EQ(data_of(c.view(), u"MOSS_OUT_OF_MEMORY"), (bytes{103, 0}));
    EXPECT_EQ(data_of(c.view(), u"moss_out_of_memory"), (bytes{103, 0}));
    EXPECT_EQ(data_of(c.view(), u"ANOTHER"), (bytes{0xff, 0xff, 0, 0}));
    EXPECT_EQ(data_of(c.view(), u"MOSS_OUT_OF_MEMOR"), std::nullopt);
    EXPECT_EQ(data_of(c.view(), u"7"), std::nullopt);
    EXPECT_EQ(find_named(c.view(), 6, u"MOSS_OUT_OF_MEMORY"), std::nullopt);
    EXPECT_EQ(text_of(c.view(), 103), u"one hundred three");

    // The name's count, found by its units in the bytes, made to run past them.
    const std::u16string name = u"MOSS_OUT_OF_MEMORY";
    std::vector<unsigned char> units;
    for (char16_t u : name) units.insert(units.end(), {(unsigned char)u, (unsigned char)(u >> 8)});
    const auto at = std::search(c.bytes.begin(), c.bytes.end(), units.begin(), units.end());
    ASSERT_NE(at, c.bytes.end());
    const size_t count = (size_t)(at - c.bytes.begin()) - 2;
    ASSERT_EQ(get16(c.bytes, count), name.size());
    c.bytes[count] = c.bytes[count + 1] = 0x7f;
    EXPECT_EQ(data_of(c.view(), name), std::nullopt);
}

TEST(ResourceCompiler, RefusesDataItCannotHold)
{
    for (const char *script : {"X RCDATA { 70000 }\n", "X RCDATA { 1\n", "X RCDATA { one }\n", "X RCDATA { }\n",
                               "X RCDATA { 1 }\nX RCDATA { 2 }\n", "70000 RCDATA { 1 }\n", "X RCDATA\n"}) {
        SCOPED_TRACE(script);
        const Compiled c = rc2cpp(script);
        EXPECT_NE(c.status, 0);
        EXPECT_NE(c.err.find("line "), std::string::npos) << c.err;
    }
}

// The message for memory that cannot be had begins with the string that the
// program's resources name, in the layer's form; without one, it is the
// system's text alone. On standard output (here sent to standard error, which
// the check reads), with exit code 1.
TEST(OutOfMemory, TheMessageBeginsWithTheStringTheProgramStates)
{
    const Compiled stated = rc2cpp(named_data);
    const Compiled none = rc2cpp("STRINGTABLE\n{\n    103 \"one hundred three\"\n}\n");
    const Compiled missing = rc2cpp("MOSS_OUT_OF_MEMORY RCDATA { 104 }\n");
    ASSERT_EQ(stated.status + none.status + missing.status, 0);
    const auto report = [](const Compiled &c) {
        ProgramResources use(c.view());
        dup2(STDERR_FILENO, STDOUT_FILENO);
        moss::out_of_memory();
    };
    const char *system = "Not enough storage is available to complete this operation\\.\n\n$";
    EXPECT_EXIT(report(stated), testing::ExitedWithCode(1), std::string("^one hundred three: ") + system);
    EXPECT_EXIT(report(none), testing::ExitedWithCode(1), std::string("^") + system);
    EXPECT_EXIT(report(missing), testing::ExitedWithCode(1), std::string("^") + system);
}

namespace {

// A PE image as a loader maps it: each section at its RVA, in an image of
// SizeOfImage bytes; the resource directory from the optional header's data
// directory 2.
struct Mapped {
    std::vector<unsigned char> image;
    uint32_t rsrc_rva = 0, rsrc_size = 0;
    resource_view view() const { return {image.data(), image.size(), rsrc_rva, rsrc_size}; }
};

std::optional<Mapped> map_image(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() < 0x40 || get16(file, 0) != 0x5a4d) return std::nullopt;
    const uint32_t pe = get32(file, 0x3c);
    if (get32(file, pe) != 0x4550) return std::nullopt;
    const unsigned sections = get16(file, pe + 6), optional_size = get16(file, pe + 20);
    const size_t opt = pe + 24;
    if (get16(file, opt) != 0x20b) return std::nullopt;
    Mapped m;
    m.image.resize(get32(file, opt + 56));
    m.rsrc_rva = get32(file, opt + 112 + 2 * 8);
    m.rsrc_size = get32(file, opt + 112 + 2 * 8 + 4);
    for (unsigned s = 0; s < sections; s++) {
        const size_t h = opt + optional_size + 40 * s;
        const uint32_t vsize = get32(file, h + 8), rva = get32(file, h + 12);
        const uint32_t raw_size = get32(file, h + 16), raw = get32(file, h + 20);
        const uint32_t n = std::min(vsize, raw_size);
        if ((uint64_t)raw + n > file.size() || (uint64_t)rva + n > m.image.size()) return std::nullopt;
        std::copy_n(file.begin() + raw, n, m.image.begin() + rva);
    }
    return m;
}

// The script compiled by the cross toolchain's resource compiler and linked
// into a DLL of resources alone.
std::optional<Mapped> linked(const std::string &windres, const std::string &ld, const std::string &script)
{
    testing_support::temp_dir dir;
    const std::string rc = dir.write("strings.rc", script), obj = dir / "strings.o", dll = dir / "strings.dll";
    if (testing_support::run({windres, rc, "-O", "coff", "-o", obj}).status != 0) return std::nullopt;
    if (testing_support::run({ld, "--dll", "-e", "0", "-o", dll, obj}).status != 0) return std::nullopt;
    return map_image(dll);
}

} // namespace

// The same script read from the cross toolchain's image and from rc2cpp's
// bytes gives the same strings, id for id, and the same named data; and the
// program's own table is start.rc as the Windows image carries it.
TEST(ResourceReader, ReadsARealImageAsTheHostBuildsTable)
{
    const std::string windres = testing_support::find_tool("x86_64-w64-mingw32-windres"),
                      ld = testing_support::find_tool("x86_64-w64-mingw32-ld");
    if (windres.empty() || ld.empty()) GTEST_SKIP() << "the cross toolchain's binutils are not installed";

    const auto image = linked(windres, ld, two_languages);
    ASSERT_TRUE(image);
    ASSERT_NE(image->rsrc_rva, 0u);
    const Compiled host = rc2cpp(two_languages);
    ASSERT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(text_of(image->view(), 300), u"three hundred");
    for (unsigned id = 0; id < 512; id++) {
        SCOPED_TRACE(id);
        EXPECT_EQ(text_of(image->view(), id), text_of(host.view(), id));
    }

    std::ifstream script(std::string(SOURCE_DIR) + "/programs/start/start.rc");
    const auto start = linked(windres, ld, std::string(std::istreambuf_iterator<char>(script), {}));
    ASSERT_TRUE(start);
    EXPECT_TRUE(text_of(start->view(), 104));
    // The string the program states for memory that cannot be had, the same.
    const auto stated = data_of(start->view(), u"MOSS_OUT_OF_MEMORY");
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated, data_of(moss::program_resources(), u"MOSS_OUT_OF_MEMORY"));
    const auto named = linked(windres, ld, named_data);
    ASSERT_TRUE(named);
    const Compiled host_named = rc2cpp(named_data);
    ASSERT_EQ(host_named.status, 0) << host_named.err;
    for (const char16_t *name : {u"MOSS_OUT_OF_MEMORY", u"ANOTHER"}) {
        EXPECT_TRUE(data_of(named->view(), name));
        EXPECT_EQ(data_of(named->view(), name), data_of(host_named.view(), name));
    }
    for (unsigned id = 0; id < 512; id++) {
        SCOPED_TRACE(id);
        EXPECT_EQ(text_of(start->view(), id), text_of(moss::program_resources(), id));
    }
}
