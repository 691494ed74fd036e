// SPDX-License-Identifier: MIT
// The C runtime's rules for splitting a command line, and quoting for them
// (docs/host-layer.md, "The runtime's splitting rules" and "The command line").
#include <windows.h>

#include "../internal/cmdline.h"

namespace moss {

namespace {

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Splits arguments after the program name, from position `i`.
void split_rest(std::u16string_view s, size_t i, std::vector<std::u16string> &out)
{
    for (;;) {
        while (i < s.size() && blank(s[i])) i++;
        // Blanks at the end of the line add no argument.
        if (i >= s.size()) return;
        std::u16string arg;
        bool quoted = false;
        while (i < s.size() && (quoted || !blank(s[i]))) {
            if (s[i] == u'\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == u'\\') n++, i++;
                // Backslashes are special only before a quote: three and a quote give one
                // backslash and a literal quote, while the one in C:\dir stays as it is.
                if (i < s.size() && s[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2) {
                        arg += u'"';
                        i++;
                    }
                    // An even run leaves the quote to toggle below.
                } else
                    arg.append(n, u'\\');
                continue;
            }
            if (s[i] == u'"') {
                // Inside quotes a doubled quote is one literal quote and the quoting goes on, so
                // "a""b c" is the single argument a"b c.
                if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                i++;
                continue;
            }
            arg += s[i++];
        }
        // Reached for an empty argument too, so a bare "" is kept.
        out.push_back(std::move(arg));
    }
}

} // namespace

// The result holds at least one element: an empty line, or one that begins with a blank, gives an
// empty program name.
std::vector<std::u16string> split_command_line(std::u16string_view s)
{
    std::vector<std::u16string> out;
    // argv[0]: quotes toggle and are removed, backslashes are literal.
    std::u16string first;
    size_t i = 0;
    bool quoted = false;
    while (i < s.size() && (quoted || !blank(s[i]))) {
        if (s[i] == u'"')
            quoted = !quoted;
        else
            first += s[i];
        i++;
    }
    out.push_back(std::move(first));
    split_rest(s, i, out);
    return out;
}

std::vector<std::u16string> split_arguments(std::u16string_view args)
{
    std::vector<std::u16string> out;
    split_rest(args, 0, out);
    return out;
}

std::u16string quote_argument(std::u16string_view arg)
{
    // An empty argument needs its quotes, or split_rest would skip it as blank space.
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(arg);
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            backslashes++;
            out += c;
            continue;
        }
        // The run before the quote is already written once; as many again plus one make 2n + 1,
        // which split_rest halves back to n and a literal quote.
        if (c == u'"') out.append(backslashes + 1, u'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes, u'\\');
    out += u'"';
    return out;
}

} // namespace moss
