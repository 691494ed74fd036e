// SPDX-License-Identifier: MIT
// The option parser on random argument vectors, held to properties that do not
// depend on what each option means, so that the check cannot share a mistake
// of the parser's grammar (the option table's unit test holds the examples):
//
// - The target and its arguments are the end of the input: the parameter
//   string splits back into exactly the arguments after the target, and the
//   target is the argument before them (as the search or the translation of
//   host names leaves it), or cmd.exe where no argument is left.
// - No option reaches the parameter string, and what the record takes from
//   the arguments (the title, the directory, the class) comes from before the
//   target.
// - Changing the case of the options changes nothing: an input the parser
//   takes gives the same record, one it refuses the same end.
// - Nothing crashes; an input the parser refuses ends with status 1 and the
//   usage text, or the text that a host name cannot be translated, and one it
//   takes prints nothing.
//
// A refused input ends the process through ExitProcess. The target is linked
// with that call wrapped, so that during a parse the end comes back here and
// every input runs in this process, where the fuzzer sees its coverage; the
// parser's frames hold nothing that needs cleaning up but the allocations of
// the record, which release() frees.
#include "fuzz_support.h"
#include <windows.h>
#include "internal/text.h"
#include "internal/cmdline.h"
#include "start.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <filesystem>
#include <optional>
#include <sys/mman.h>

// The layer's ExitProcess, by its symbol (it has C++ linkage), as the linker's
// --wrap names the call and the original.
extern "C" [[noreturn]] void __real__Z11ExitProcessj(UINT code);

namespace {

std::jmp_buf parse_end;
bool catching_the_end;
UINT end_code;

} // namespace

extern "C" [[noreturn]] void __wrap__Z11ExitProcessj(UINT code)
{
    if (!catching_the_end) __real__Z11ExitProcessj(code);
    catching_the_end = false;
    end_code = code;
    std::longjmp(parse_end, 1);
}

namespace {

// What a parse leaves in the launch record, by value.
struct record {
    DWORD size = 0, flags = 0;
    ULONG mask = 0;
    int show = 0;
    USHORT machine = 0;
    BOOL inherit = FALSE;
    std::optional<std::u16string> verb, title, directory, cls, file, parameters;
};

std::optional<std::u16string> text_of(const WCHAR *s) { return s ? std::optional<std::u16string>(s) : std::nullopt; }

record snapshot()
{
    record r;
    r.size = opts.sei.cbSize;
    r.flags = opts.creation_flags;
    r.mask = opts.sei.fMask;
    r.show = opts.sei.nShow;
    r.machine = opts.machine;
    r.inherit = opts.cp_inherit;
    r.verb = text_of(opts.sei.lpVerb);
    r.title = text_of(opts.title);
    r.directory = text_of(opts.sei.lpDirectory);
    r.cls = text_of(opts.sei.lpClass);
    r.file = text_of(opts.sei.lpFile);
    r.parameters = text_of(opts.sei.lpParameters);
    return r;
}

std::string shown(const std::optional<std::u16string> &s) { return s ? fuzz::show(*s) : "null"; }

std::string utf8_text(int id)
{
    WCHAR buf[2048];
    int n = LoadStringW(GetModuleHandleW(nullptr), (UINT)id, buf, 2048);
    return moss::utf16_to_utf8(std::u16string(buf, (size_t)(n > 0 ? n : 0)));
}

// The argument, among args[1..end), that `p` points into, or 0.
size_t argument_holding(const WCHAR *p, const std::vector<std::u16string> &args, size_t end)
{
    for (size_t j = 1; j < end && j < args.size(); j++)
        if (p >= args[j].data() && p <= args[j].data() + args[j].size()) return j;
    return 0;
}

// How a parse went: whether it ended the process, with which status, and
// what it printed.
struct outcome {
    bool ended = false;
    UINT status = 0;
    std::string out;
};

// Parses `args` into a fresh record, with standard output caught.
outcome parse(std::vector<std::u16string> &args, std::vector<WCHAR *> &argv)
{
    static const int capture = memfd_create("fuzz-options-output", MFD_CLOEXEC);
    static const int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (capture < 0 || saved < 0 || ftruncate(capture, 0) != 0 || lseek(capture, 0, SEEK_SET) != 0)
        fuzz::fail("the output's capture: %s", strerror(errno));
    argv.clear();
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    outcome o;
    fflush(stdout);
    dup2(capture, 1);
    memset(&opts, 0, sizeof(opts));
    if (setjmp(parse_end) == 0) {
        catching_the_end = true;
        parse_command_line((int)args.size(), argv.data());
        catching_the_end = false;
    } else {
        o.ended = true;
        o.status = end_code;
    }
    dup2(saved, 1);
    char buf[4096];
    for (ssize_t n; (n = pread(capture, buf, sizeof buf, (off_t)o.out.size())) > 0;) o.out.append(buf, (size_t)n);
    return o;
}

// Frees what a parse allocated: the title and the parameter string; a file
// that is no argument (the search's, or the layer's where the translation of
// host names made it, which alone takes SEE_MASK_FLAG_NO_UI off) unless it
// is the default name, which has no directory; and a directory that no
// argument gave, which only the translation makes.
void release(const std::vector<std::u16string> &args)
{
    const bool translated = !(opts.sei.fMask & SEE_MASK_FLAG_NO_UI);
    const WCHAR *file = opts.sei.lpFile;
    if (file && !argument_holding(file, args, args.size()) && std::u16string_view(file) != u"cmd.exe") {
        if (translated)
            HeapFree(GetProcessHeap(), 0, (void *)file);
        else
            free((void *)file);
    }
    if (translated && opts.sei.lpDirectory && !argument_holding(opts.sei.lpDirectory, args, args.size()))
        free((void *)opts.sei.lpDirectory);
    free(opts.title);
    free((void *)opts.sei.lpParameters);
}

// The same arguments with the case of each ASCII letter changed, in those
// from `first` up to `end` that hold options or their values (a title is left
// as it is: its text is the record's).
std::vector<std::u16string> case_changed(std::vector<std::u16string> args, size_t first, size_t end)
{
    for (size_t j = first; j < end && j < args.size(); j++) {
        if (!args[j].empty() && args[j][0] == u'"') continue;
        for (char16_t &c : args[j])
            if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) c ^= 0x20;
    }
    return args;
}

bool same_ignoring_case(const std::optional<std::u16string> &a, const std::optional<std::u16string> &b)
{
    return a.has_value() == b.has_value() && (!a || moss::equal_ignore_case(*a, *b));
}

// After a change of case of the options, only what the record copies from an
// option's value (the directory and the class) may differ, and only in case;
// the rest is the same to the unit.
bool same_but_for_values_case(const record &a, const record &b)
{
    return a.size == b.size && a.flags == b.flags && a.mask == b.mask && a.show == b.show && a.machine == b.machine &&
           a.inherit == b.inherit && a.verb == b.verb && a.title == b.title &&
           same_ignoring_case(a.directory, b.directory) && same_ignoring_case(a.cls, b.cls) && a.file == b.file &&
           a.parameters == b.parameters;
}

typedef LPWSTR (*dos_name_fn)(LPCSTR);
dos_name_fn dos_name()
{
    static dos_name_fn fn = (dos_name_fn)(void *)GetProcAddress(GetModuleHandleA("KERNEL32"), "moss_get_dos_file_name");
    return fn;
}

// The ways the record's file can have come from the name taken as the
// target: the argument itself, or what the search or the translation of host
// names makes of it (both, for a host path to a program).
enum came : unsigned { as_typed = 1, found = 2, translated = 4 };

unsigned target_from(const WCHAR *file, const std::u16string &name, const WCHAR *argument)
{
    unsigned ways = file == argument ? as_typed : 0;
    WCHAR *path = nullptr;
    if (search_path(name.c_str(), &path)) {
        if (std::u16string(path) == file) ways |= found;
        free(path);
    }
    WCHAR *dos = dos_name()(moss::utf16_to_utf8(name).c_str());
    if (dos && std::u16string(dos) == file) ways |= translated;
    HeapFree(GetProcessHeap(), 0, dos);
    return ways;
}

// Whether the record in `opts` has its target at `k` (args.size() for none:
// cmd.exe) and takes what it copies from the arguments from before it.
bool target_at(size_t k, const std::vector<std::u16string> &args)
{
    static const std::u16string none = u"cmd.exe";
    const std::u16string &name = k < args.size() ? args[k] : none;
    const unsigned ways = target_from(opts.sei.lpFile, name, k < args.size() ? args[k].c_str() : nullptr);
    if (!ways && !(k == args.size() && name == opts.sei.lpFile)) return false;
    if (opts.title) {
        bool from_before = false;
        for (size_t j = 1; j < k && !from_before; j++) {
            if (args[j].empty() || args[j][0] != u'"') continue;
            std::u16string unquoted;
            for (char16_t c : args[j])
                if (c != u'"') unquoted += c;
            from_before = unquoted == opts.title;
        }
        if (!from_before) return false;
    }
    if (opts.sei.lpClass && !argument_holding(opts.sei.lpClass, args, k)) return false;
    if (opts.sei.lpDirectory && !argument_holding(opts.sei.lpDirectory, args, k)) {
        // A directory no argument gave is the translated target's folder: its
        // name up to the last backslash, which the root keeps.
        if (!(ways & translated)) return false;
        std::u16string folder(opts.sei.lpFile);
        folder.resize(std::min(folder.size(), folder.rfind(u'\\')));
        if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
        return folder == opts.sei.lpDirectory;
    }
    return true;
}

fuzz::input_keeper *keeper;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A small tree to search in: a program in the current directory and one
    // along PATH, so that some targets are found and some are not.
    const std::string &root = fuzz::temp_tree("fuzz-options");
    std::filesystem::create_directories(root + "/cwd");
    std::filesystem::create_directories(root + "/bin");
    for (const char *f : {"/cwd/prog.exe", "/bin/tool.cmd", "/bin/cmd.exe"}) fclose(fopen((root + f).c_str(), "w"));
    if (chdir((root + "/cwd").c_str()) != 0) abort();
    setenv("PATH", ("C:" + root + "/bin").c_str(), 1);
    unsetenv("PATHEXT");
    keeper = new fuzz::input_keeper;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    keeper->keep(data, size);
    std::vector<std::u16string> args = fuzz::string_list(data, size);
    args.insert(args.begin(), u"start");
    const size_t n = args.size();
    const std::string input = fuzz::show(args);
    std::vector<WCHAR *> argv;

    const outcome first = parse(args, argv);
    if (first.ended) {
        const std::string usage = utf8_text(STRING_USAGE);
        if (first.status != 1 || (first.out != usage && first.out != utf8_text(STRING_UNIXFAIL)))
            fuzz::fail("%s: ended with status %u and %s, neither the usage text nor that of an untranslatable name",
                       input.c_str(), first.status, fuzz::show_bytes(first.out).c_str());
        release(args);
        // Where the usage text ends it, no target was reached: every argument
        // is an option, a value or a title, or was never read.
        if (first.out == usage) {
            std::vector<std::u16string> changed = case_changed(args, 1, n);
            if (changed != args) {
                const outcome again = parse(changed, argv);
                if (!again.ended || again.status != 1 || again.out != usage)
                    fuzz::fail("%s: in another case, %s, the parser %s", input.c_str(), fuzz::show(changed).c_str(),
                               again.ended ? "ended otherwise" : "took it");
                release(changed);
            }
        }
        return 0;
    }
    if (!first.out.empty())
        fuzz::fail("%s: a command line the parser took printed %s", input.c_str(), fuzz::show_bytes(first.out).c_str());
    const record mine = snapshot();
    if (mine.size != sizeof(SHELLEXECUTEINFOW) || mine.verb != u"open")
        fuzz::fail("%s: the record is no open request (size %lu, verb %s)", input.c_str(), (unsigned long)mine.size,
                   shown(mine.verb).c_str());
    if (!mine.parameters) fuzz::fail("%s: no parameter string", input.c_str());

    // The parameter string's arguments are the input's last ones; the target
    // stands right before them, or, with none, is the last argument or absent.
    const std::vector<std::u16string> rest = moss::split_arguments(*mine.parameters);
    if (!rest.empty() && rest.size() + 1 >= n)
        fuzz::fail("%s: the parameter string %s leaves no argument for the target", input.c_str(),
                   shown(mine.parameters).c_str());
    if (!std::equal(rest.begin(), rest.end(), args.end() - (std::ptrdiff_t)rest.size()))
        fuzz::fail("%s: the parameter string %s is not the end of the input", input.c_str(),
                   shown(mine.parameters).c_str());
    size_t k = n - rest.size() - 1;
    bool placed = k >= 1 && target_at(k, args);
    if (!placed && rest.empty()) placed = target_at(k = n, args);
    if (!placed)
        fuzz::fail(
            "%s: the target %s (directory %s, class %s, title %s) is not the argument before the parameter "
            "string %s, with the options before it",
            input.c_str(), shown(mine.file).c_str(), shown(mine.directory).c_str(), shown(mine.cls).c_str(),
            shown(mine.title).c_str(), shown(mine.parameters).c_str());
    release(args);

    // The options before the target, in another case, make the same record.
    std::vector<std::u16string> changed = case_changed(args, 1, k);
    if (changed != args) {
        const outcome other = parse(changed, argv);
        if (other.ended)
            fuzz::fail("%s: in another case, %s, the parser ended with %s", input.c_str(), fuzz::show(changed).c_str(),
                       fuzz::show_bytes(other.out).c_str());
        const record theirs = snapshot();
        release(changed);
        if (!same_but_for_values_case(mine, theirs))
            fuzz::fail(
                "%s: in another case, %s, the record differs: file %s, parameters %s, directory %s, class %s, "
                "flags 0x%lx, mask 0x%lx, show %d, machine 0x%x",
                input.c_str(), fuzz::show(changed).c_str(), shown(theirs.file).c_str(),
                shown(theirs.parameters).c_str(), shown(theirs.directory).c_str(), shown(theirs.cls).c_str(),
                (unsigned long)theirs.flags, (unsigned long)theirs.mask, theirs.show, (unsigned)theirs.machine);
    }
    return 0;
}
