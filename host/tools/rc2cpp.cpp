// Build tool: compiles the STRINGTABLE blocks of a resource script into a C++
// table for the host layer's LoadStringW, so the texts exist only in the .rc.
//
// Understood: comment lines, LANGUAGE primary, sub statements (decimal or hex),
// STRINGTABLE with BEGIN/END or braces, entries `id "text"` or `id, "text"`,
// with the resource compiler's escapes (\n \t \r \\ \" \a \0, \xHH) and "" for
// a quote. Texts are UTF-8 in the script.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
};

[[noreturn]] void fail(const std::string &what, int line)
{
    std::fprintf(stderr, "rc2cpp: line %d: %s\n", line, what.c_str());
    std::exit(1);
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
        entries.push_back({(unsigned)id, lang, moss::utf8_to_utf16(bytes)});
    }

    std::ostringstream out;
    out << "// Generated from " << argv[1] << " by rc2cpp. Do not edit.\n"
        << "#include \"moss_resources.h\"\n\n"
        << "namespace {\n";
    for (size_t k = 0; k < entries.size(); k++) {
        out << "const char16_t text" << k << "[] = {";
        for (char16_t u : entries[k].text) out << "0x" << std::hex << (unsigned)u << std::dec << ",";
        out << "0};\n";
    }
    out << "const moss_string_resource table[] = {\n";
    for (size_t k = 0; k < entries.size(); k++)
        out << "    {" << entries[k].id << ", " << entries[k].lang << ", text" << k << ", "
            << entries[k].text.size() << "},\n";
    out << "};\n"
        << "[[maybe_unused]] const bool registered = moss_host_register_strings(table, " << entries.size() << ");\n"
        << "} // namespace\n";
    std::ofstream o(argv[2]);
    o << out.str();
    return o ? 0 : 1;
}
