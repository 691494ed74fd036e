// SPDX-License-Identifier: MIT
// Build tool: compiles the STRINGTABLE blocks and RCDATA resources of a
// resource script into the host build's resources, so the texts exist only in
// the .rc. The output is a C++ file holding a resource directory laid out as
// an image's: the root's types, each type's names (a string table's blocks,
// a resource's name or id), each name's languages, the data entries, the
// names and the data, with RVAs relative to the start of the bytes. It
// registers them as the program's resources, which the layer reads through
// the same reader as a Windows image's.
//
// Understood: comment lines, LANGUAGE primary, sub statements (decimal or hex),
// STRINGTABLE with BEGIN/END or braces, entries `id "text"` or `id, "text"`,
// with the resource compiler's escapes (\n \t \r \\ \" \a \0, \xHH) and "" for
// a quote; and `NAME RCDATA { words }` (or BEGIN/END) on one line, NAME an id
// or a name, the words 16-bit numbers. Texts are UTF-8 in the script.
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

struct string_entry {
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

constexpr unsigned string_type = 6, rt_rcdata = 10;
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

// A resource's name: a string, or an id when `text` is empty. The format
// lists the named entries first, by name, then the ids ascending: this order.
struct resource_name {
    std::u16string text;
    unsigned id = 0;
    bool operator<(const resource_name &o) const
    {
        if (text.empty() != o.text.empty()) return !text.empty();
        return text.empty() ? id < o.id : text < o.text;
    }
};

// type -> name -> language -> the resource's bytes
using resource_map = std::map<unsigned, std::map<resource_name, std::map<unsigned, std::vector<unsigned char>>>>;

// The string tables' blocks, as resources of their own: block id B holds
// strings (B-1)*16 to (B-1)*16+15, each a count of units and the units.
void add_string_blocks(resource_map &resources, const std::vector<string_entry> &entries)
{
    // block id -> language -> the block's 16 strings
    std::map<unsigned, std::map<unsigned, std::vector<std::u16string>>> blocks;
    std::map<std::pair<unsigned, unsigned>, int> seen;
    for (const string_entry &e : entries) {
        if (e.id > 0xffff) fail("string id above 65535", e.line);
        if (e.text.size() > 0xffff) fail("string longer than 65535 units", e.line);
        if (!seen.emplace(std::pair{e.id, e.lang}, e.line).second) fail("string id defined twice", e.line);
        auto &block = blocks[e.id / strings_per_block + 1][e.lang];
        block.resize(strings_per_block);
        block[e.id % strings_per_block] = e.text;
    }
    for (const auto &[id, langs] : blocks)
        for (const auto &[lang, strings] : langs) {
            std::vector<unsigned char> &out = resources[string_type][resource_name{u"", id}][lang];
            for (const std::u16string &s : strings) {
                const size_t from = out.size();
                out.resize(from + 2 + 2 * s.size());
                put16(out, from, (unsigned)s.size());
                for (size_t k = 0; k < s.size(); k++) put16(out, from + 2 + 2 * k, s[k]);
            }
        }
}

// The resource directory: the root's types, each type's names, each name's
// languages, all ascending as the format requires (std::map's order); then
// the data entries, the names' strings, and the data, each on a 4-byte
// boundary.
std::vector<unsigned char> resource_directory(const resource_map &resources)
{
    size_t at = directory_header_size + resources.size() * directory_entry_size;
    std::map<unsigned, size_t> type_dirs;
    std::map<std::pair<unsigned, resource_name>, size_t> lang_dirs;
    size_t leaves = 0;
    for (const auto &[type, names] : resources) {
        type_dirs[type] = at;
        at += directory_header_size + names.size() * directory_entry_size;
    }
    for (const auto &[type, names] : resources)
        for (const auto &[name, langs] : names) {
            lang_dirs[{type, name}] = at;
            at += directory_header_size + langs.size() * directory_entry_size;
            leaves += langs.size();
        }
    const size_t data_entries = at;
    at += leaves * data_entry_size;

    std::vector<unsigned char> out(at);
    auto put_directory = [&out](size_t dir, size_t named, size_t ids) {
        put16(out, dir + 12, (unsigned)named);
        put16(out, dir + 14, (unsigned)ids);
    };
    auto put_entry = [&out](size_t dir, size_t index, uint32_t name, uint32_t field) {
        const size_t entry = dir + directory_header_size + index * directory_entry_size;
        put32(out, entry, name);
        put32(out, entry + 4, field);
    };
    // A named entry's name: the offset of its count and units.
    auto put_name = [&out](const std::u16string &text) {
        if (text.size() > 0xffff) fail("resource name longer than 65535 units", 0);
        const size_t from = out.size();
        out.resize(from + 2 + 2 * text.size());
        put16(out, from, (unsigned)text.size());
        for (size_t k = 0; k < text.size(); k++) put16(out, from + 2 + 2 * k, text[k]);
        return subdirectory_bit | (uint32_t)from;
    };

    put_directory(0, 0, resources.size());
    size_t t = 0, leaf = 0;
    for (const auto &[type, names] : resources) {
        const size_t type_dir = type_dirs[type];
        put_entry(0, t++, type, subdirectory_bit | (uint32_t)type_dir);
        size_t named = 0;
        for (const auto &[name, langs] : names) named += !name.text.empty();
        put_directory(type_dir, named, names.size() - named);
        size_t n = 0;
        for (const auto &[name, langs] : names) {
            const size_t lang_dir = lang_dirs[{type, name}];
            put_entry(type_dir, n++, name.text.empty() ? name.id : put_name(name.text),
                      subdirectory_bit | (uint32_t)lang_dir);
            put_directory(lang_dir, 0, langs.size());
            size_t l = 0;
            for (const auto &[lang, bytes] : langs) {
                const size_t data_entry = data_entries + leaf++ * data_entry_size;
                put_entry(lang_dir, l++, lang, (uint32_t)data_entry);
                // The data after every name: noted here, written below.
                put32(out, data_entry + 4, (uint32_t)bytes.size());
            }
        }
    }
    leaf = 0;
    for (const auto &[type, names] : resources)
        for (const auto &[name, langs] : names)
            for (const auto &[lang, bytes] : langs) {
                out.resize((out.size() + 3) & ~(size_t)3);
                put32(out, data_entries + leaf++ * data_entry_size, (uint32_t)out.size());
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
    if (out.size() > 0xffffffffu) fail("resources larger than 4 GiB", 0);
    return out;
}

// The 16-bit words of an RCDATA block, `{ 103, 0x10 }` or `BEGIN 103 END`,
// all on the statement's line.
std::vector<unsigned char> rcdata_words(const std::string &block, int line)
{
    size_t open = block.find('{'), close = block.rfind('}'), skip = 1;
    if (open == std::string::npos) {
        open = block.find("BEGIN");
        close = block.rfind("END");
        skip = 5;
    }
    if (open == std::string::npos || close == std::string::npos || close < open + skip)
        fail("expected: NAME RCDATA { words } on one line", line);
    std::vector<unsigned char> out;
    std::string words = block.substr(open + skip, close - open - skip);
    for (char &c : words)
        if (c == ',') c = ' ';
    std::istringstream in(words);
    std::string word;
    while (in >> word) {
        char *end;
        const unsigned long v = std::strtoul(word.c_str(), &end, 0);
        if (*end || v > 0xffff) fail("RCDATA holds 16-bit numbers only: " + word, line);
        out.push_back((unsigned char)v);
        out.push_back((unsigned char)(v >> 8));
    }
    return out;
}

// The text of a string entry: the bytes of `line` from `i`, just after its
// opening quote, up to its closing quote, with the escapes and "" resolved.
std::string unescape(const std::string &line, size_t i, int lineno)
{
    std::string bytes;
    for (;;) {
        if (i >= line.size()) fail("unterminated string", lineno);
        char c = line[i++];
        if (c == '"') {
            if (i < line.size() && line[i] == '"') {
                bytes += '"';
                i++;
                continue;
            }
            return bytes;
        }
        if (c != '\\') {
            bytes += c;
            continue;
        }
        if (i >= line.size()) fail("bad escape", lineno);
        char e = line[i++];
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
            while (n < 2 && i < line.size() && std::isxdigit((unsigned char)line[i])) {
                v = v * 16 + (unsigned)std::stoi(std::string(1, line[i]), nullptr, 16);
                i++;
                n++;
            }
            bytes += (char)v;
            break;
        }
        default: fail(std::string("unknown escape \\") + e, lineno);
        }
    }
}

// The lines of the resource script `in`: the string tables' entries into
// `entries`, the RCDATA resources into `resources`.
void parse_script(std::istream &in, std::vector<string_entry> &entries, resource_map &resources)
{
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
        if (!in_table) {
            std::istringstream words(rest);
            std::string name, type;
            if (words >> name >> type && type == "RCDATA") {
                resource_name key;
                char *endp;
                key.id = (unsigned)std::strtoul(name.c_str(), &endp, 0);
                if (*endp) key = resource_name{moss::utf8_to_utf16(name), 0};
                if (key.text.empty() && key.id > 0xffff) fail("resource id above 65535", lineno);
                std::vector<unsigned char> &data = resources[rt_rcdata][key][lang];
                if (!data.empty()) fail("resource defined twice", lineno);
                const std::streamoff block = words.tellg(); // -1 where the line ends with the type
                data = rcdata_words(block < 0 ? std::string() : rest.substr((size_t)block), lineno);
                if (data.empty()) fail("RCDATA without data", lineno);
                continue;
            }
        }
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
        entries.push_back({(unsigned)id, lang, moss::utf8_to_utf16(unescape(rest, q + 1, lineno)), lineno});
    }
}

// The C++ source generated from the script `script`: the resource directory
// `bytes`, registered as the program's resources.
std::string cpp_source(const std::vector<unsigned char> &bytes, const char *script)
{
    std::ostringstream out;
    out << "// Generated from " << script << " by rc2cpp. Do not edit.\n"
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
    return out.str();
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
    std::vector<string_entry> entries;
    resource_map resources;
    parse_script(in, entries, resources);
    add_string_blocks(resources, entries);
    std::ofstream o(argv[2]);
    o << cpp_source(resource_directory(resources), argv[1]);
    return o ? 0 : 1;
}
