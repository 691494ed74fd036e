// The parameter string against the layer's own splitter: for any list of
// arguments, splitting what build_command_line makes of it gives the list
// back; and the child's whole command line, the quoted program name and the
// parameter string as the launch formats it, gives back the name and the list.
#include "fuzz_support.h"
#include "internal/layer.h"
#include "start.h"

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
    return 0;
}
