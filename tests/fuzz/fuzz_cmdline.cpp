// SPDX-License-Identifier: MIT
// The parameter string against the layer's own splitter: for any list of
// arguments, splitting what build_command_line makes of it gives the list
// back; and the child's whole command line, the quoted program name and the
// parameter string as the launch formats it, gives back the name and the list.
//
// Then the whole way of host bytes, any bytes and not only UTF-8: the host's
// argv as the host entry takes it (its Win32 command line, split into the
// runtime's argv), the parameter string the launch makes of it, the hand-over's
// encoding of the child's command line, and the child's host argv as process
// creation writes it: byte for byte the arguments that followed the target.
#include "fuzz_support.h"
#include <windows.h>
#include "internal/text.h"
#include "internal/errors.h"
#include "internal/cmdline.h"
#include "internal/environment.h"
#include "internal/process.h"
#include "moss_host.h"
#include "start.h"

#include <algorithm>
#include <optional>

namespace {

// The fuzzer's bytes as host strings: byte 0x00 separates them (a host string
// cannot hold one), every other byte is itself.
std::vector<std::string> host_strings(const uint8_t *d, size_t n)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < n; i++) {
        if (d[i] == 0)
            out.emplace_back();
        else
            out.back() += (char)d[i];
    }
    return out;
}

std::string show_all(const std::vector<std::string> &list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); i++) out += (i ? ", " : "") + fuzz::show_bytes(list[i]);
    return out + "]";
}

void host_round_trip(const uint8_t *data, size_t size)
{
    std::vector<std::string> host = host_strings(data, size);
    std::vector<char *> host_argv;
    for (auto &a : host) host_argv.push_back(a.data());
    host_argv.push_back(nullptr);
    moss_host_init((int)host.size(), host_argv.data());

    // The runtime's argv of the process, from its command line.
    std::vector<std::u16string> wargv = moss::split_command_line(GetCommandLineW());
    std::string program = host[0];
    program.erase(std::remove(program.begin(), program.end(), '"'), program.end());
    std::vector<std::string> back;
    for (const std::u16string &a : wargv) back.push_back(moss::utf16_to_utf8(a));
    std::vector<std::string> expected = host;
    expected[0] = program;
    if (back != expected)
        fuzz::fail("host entry: %s -> %s -> %s", show_all(host).c_str(), fuzz::show(GetCommandLineW()).c_str(),
                   show_all(back).c_str());

    // The launch: the parameter string of what followed, behind the program.
    std::vector<WCHAR *> rest;
    for (size_t i = 1; i < wargv.size(); i++) rest.push_back(wargv[i].data());
    rest.push_back(nullptr);
    WCHAR *params = build_command_line(rest.data());
    if (!params) fuzz::fail("no parameter string for %s", show_all(host).c_str());
    std::u16string line = u"\"C:\\bin\\tool\" " + std::u16string(params);
    free(params);

    // Handed over to a child on the layer, and split for the child's host argv.
    std::optional<std::u16string> handed = moss::decode_units(moss::encode_units(line));
    if (handed != line) fuzz::fail("hand-over: %s", fuzz::show(line).c_str());
    std::vector<std::u16string> words = moss::split_command_line(*handed);
    std::vector<std::string> child;
    for (size_t i = 1; i < words.size(); i++) child.push_back(moss::utf16_to_utf8(words[i]));
    if (child != std::vector<std::string>(host.begin() + 1, host.end()))
        fuzz::fail("child argv: %s -> %s -> %s", show_all(host).c_str(), fuzz::show(line).c_str(),
                   show_all(child).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::u16string> list = fuzz::string_list(data, size);
    std::vector<WCHAR *> argv;
    for (auto &a : list) argv.push_back(a.data());
    argv.push_back(nullptr);

    WCHAR *params = build_command_line(argv.data());
    if (!params) fuzz::fail("no parameter string for %s", fuzz::show(list).c_str());
    std::u16string joined(params);
    free(params);

    std::vector<std::u16string> back = moss::split_arguments(joined);
    if (back != list)
        fuzz::fail("round trip: %s -> %s -> %s", fuzz::show(list).c_str(), fuzz::show(joined).c_str(),
                   fuzz::show(back).c_str());

    // As the launch writes it: "%s" %s, the program first.
    static const std::u16string program = u"C:\\Program Files\\tool.exe";
    std::u16string line = u"\"" + program + u"\" " + joined;
    std::vector<std::u16string> child = moss::split_command_line(line);
    if (child.empty() || child[0] != program || std::vector<std::u16string>(child.begin() + 1, child.end()) != list)
        fuzz::fail("command line: %s -> %s -> %s", fuzz::show(list).c_str(), fuzz::show(line).c_str(),
                   fuzz::show(child).c_str());

    host_round_trip(data, size);
    return 0;
}
