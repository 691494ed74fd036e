// SPDX-License-Identifier: MIT
// Build tool: compiles the STRINGTABLE blocks of a resource script into the
// host build's resources, so the texts exist only in the .rc. The output is a
// C++ file holding a resource directory laid out as an image's: the root, its
// string table type, one entry per block, one entry per language of each
// block, the data entries and the blocks, with RVAs relative to the start of
// the bytes. It registers them as the program's resources, which LoadStringW
// reads through the same reader as a Windows image's.
//
// Understood: comment lines, LANGUAGE primary, sub statements (decimal or hex),
// STRINGTABLE with BEGIN/END or braces, entries `id "text"` or `id, "text"`,
// with the resource compiler's escapes (\n \t \r \\ \" \a \0, \xHH) and "" for
// a quote. Texts are UTF-8 in the script.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "../internal/text.h"

namespace {

struct Entry {
    unsigned id;
    unsigned lang;
    std::u16string text;
    int line;
};

[[noreturn]] void fail(const std::string &what, int line)
{
    std::fprintf(stderr, "rc2cpp: line %d: %s\n", line, what.c_str());
    std::exit(1);
}

constexpr unsigned string_type = 6;
constexpr unsigned strings_per_block = 16;
constexpr uint32_t subdirectory_bit = 0x80000000u;
constexpr size_t directory_header_size = 16, directory_entry_size = 8, data_entry_size = 16;

void put16(std::vector<unsigned char> &out, size_t at, unsigned v)
{
    out[at] = (unsigned char)v;
    out[at + 1] = (unsigned char)(v >> 8);
}

void put32(std::vector<unsigned char> &out, size_t at, uint32_t v)
{
    put16(out, at, v & 0xffff);
    put16(out, at + 2, v >> 16);
}

// A directory of `ids` id entries at `at`: its header, with no named entries.
void put_directory(std::vector<unsigned char> &out, size_t at, size_t ids)
{
    put16(out, at + 14, (unsigned)ids);
}

void put_entry(std::vector<unsigned char> &out, size_t directory, size_t index, uint32_t id, uint32_t field)
{
    const size_t at = directory + directory_header_size + index * directory_entry_size;
    put32(out, at, id);
    put32(out, at + 4, field);
}

// The resource directory of the string tables: blocks by id, and in each the
// languages by id, both ascending as the format requires (std::map's order).
std::vector<unsigned char> resource_directory(const std::vector<Entry> &entries)
{
    // block id -> language -> the block's 16 strings
    std::map<unsigned, std::map<unsigned, std::vector<std::u16string>>> blocks;
    std::map<std::pair<unsigned, unsigned>, int> seen;
    for (const Entry &e : entries) {
        if (e.id > 0xffff) fail("string id above 65535", e.line);
        if (e.text.size() > 0xffff) fail("string longer than 65535 units", e.line);
        if (!seen.emplace(std::pair{e.id, e.lang}, e.line).second) fail("string id defined twice", e.line);
        auto &block = blocks[e.id / strings_per_block + 1][e.lang];
        block.resize(strings_per_block);
        block[e.id % strings_per_block] = e.text;
    }
    size_t leaves = 0;
    for (const auto &[id, langs] : blocks) leaves += langs.size();

    // Root, type, the blocks' language directories, the data entries, then
    // the data, each block starting on a 4-byte boundary.
    const size_t type_dir = directory_header_size + (blocks.empty() ? 0 : directory_entry_size);
    size_t at = blocks.empty() ? type_dir : type_dir + directory_header_size + blocks.size() * directory_entry_size;
    std::vector<size_t> lang_dirs;
    for (const auto &[id, langs] : blocks) {
        lang_dirs.push_back(at);
        at += directory_header_size + langs.size() * directory_entry_size;
    }
    const size_t data_entries = at;
    at += leaves * data_entry_size;

    std::vector<unsigned char> out(at);
    put_directory(out, 0, blocks.empty() ? 0 : 1);
    if (blocks.empty()) return out;
    put_entry(out, 0, 0, string_type, subdirectory_bit | (uint32_t)type_dir);
    put_directory(out, type_dir, blocks.size());
    size_t b = 0, leaf = 0;
    for (const auto &[id, langs] : blocks) {
        put_entry(out, type_dir, b, id, subdirectory_bit | (uint32_t)lang_dirs[b]);
        put_directory(out, lang_dirs[b], langs.size());
        size_t l = 0;
        for (const auto &[lang, strings] : langs) {
            const size_t data_entry = data_entries + leaf * data_entry_size;
            put_entry(out, lang_dirs[b], l, lang, (uint32_t)data_entry);
            out.resize((out.size() + 3) & ~(size_t)3);
            const size_t data = out.size();
            for (const std::u16string &s : strings) {
                const size_t from = out.size();
                out.resize(from + 2 + 2 * s.size());
                put16(out, from, (unsigned)s.size());
                for (size_t k = 0; k < s.size(); k++) put16(out, from + 2 + 2 * k, s[k]);
            }
            put32(out, data_entry, (uint32_t)data);
            put32(out, data_entry + 4, (uint32_t)(out.size() - data));
            l++;
            leaf++;
        }
        b++;
    }
    if (out.size() > 0xffffffffu) fail("resources larger than 4 GiB", 0);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: rc2cpp input.rc output.cpp\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) fail("cannot open input", 0);
    std::vector<Entry> entries;
    unsigned lang = 0x409;
    bool in_table = false;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        size_t p = line.find_first_not_of(" \t\r");
        if (p == std::string::npos) continue;
        std::string rest = line.substr(p);
        if (rest.rfind("//", 0) == 0 || rest[0] == '#') continue;
        if (rest.rfind("LANGUAGE", 0) == 0) {
            unsigned primary = 0, sub = 0;
            if (std::sscanf(rest.c_str() + 8, " %i , %i", &primary, &sub) != 2) fail("bad LANGUAGE", lineno);
            lang = (sub << 10) | primary;
            continue;
        }
        if (rest.rfind("STRINGTABLE", 0) == 0) continue;
        if (rest.rfind("BEGIN", 0) == 0 || rest[0] == '{') {
            in_table = true;
            continue;
        }
        if (rest.rfind("END", 0) == 0 || rest[0] == '}') {
            in_table = false;
            continue;
        }
        if (!in_table) fail("unexpected text outside a string table", lineno);
        char *endp;
        unsigned long id = std::strtoul(rest.c_str(), &endp, 0);
        size_t q = rest.find('"', (size_t)(endp - rest.c_str()));
        if (q == std::string::npos || endp == rest.c_str()) fail("expected: id \"text\"", lineno);
        std::string bytes;
        size_t i = q + 1;
        for (;;) {
            if (i >= rest.size()) fail("unterminated string", lineno);
            char c = rest[i++];
            if (c == '"') {
                if (i < rest.size() && rest[i] == '"') {
                    bytes += '"';
                    i++;
                    continue;
                }
                break;
            }
            if (c != '\\') {
                bytes += c;
                continue;
            }
            if (i >= rest.size()) fail("bad escape", lineno);
            char e = rest[i++];
            switch (e) {
            case 'n': bytes += '\n'; break;
            case 't': bytes += '\t'; break;
            case 'r': bytes += '\r'; break;
            case 'a': bytes += '\a'; break;
            case '0': bytes += '\0'; break;
            case '\\': bytes += '\\'; break;
            case '"': bytes += '"'; break;
            case 'x': {
                unsigned v = 0;
                int n = 0;
                while (n < 2 && i < rest.size() && std::isxdigit((unsigned char)rest[i])) {
                    v = v * 16 + (unsigned)std::stoi(std::string(1, rest[i]), nullptr, 16);
                    i++;
                    n++;
                }
                bytes += (char)v;
                break;
            }
            default: fail(std::string("unknown escape \\") + e, lineno);
            }
        }
        entries.push_back({(unsigned)id, lang, moss::utf8_to_utf16(bytes), lineno});
    }

    const std::vector<unsigned char> bytes = resource_directory(entries);
    std::ostringstream out;
    out << "// Generated from " << argv[1] << " by rc2cpp. Do not edit.\n"
        << "#include \"moss_resources.h\"\n\n"
        << "namespace {\n"
        << "// The program's resource directory, its RVAs relative to the first byte.\n"
        << "alignas(16) const unsigned char resources[" << bytes.size() << "] = {";
    for (size_t k = 0; k < bytes.size(); k++)
        out << (k % 16 ? " " : "\n    ") << "0x" << std::hex << (unsigned)bytes[k] << std::dec << ",";
    out << "\n};\n"
        << "[[maybe_unused]] const bool registered = (moss::set_program_resources({resources, sizeof resources, 0, "
        << bytes.size() << "u}), true);\n"
        << "} // namespace\n";
    std::ofstream o(argv[2]);
    o << out.str();
    return o ? 0 : 1;
}
