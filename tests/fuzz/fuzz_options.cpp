// SPDX-License-Identifier: MIT
// The option parser on random argument vectors, against a model of its
// grammar written from the option table. An input that the model says ends in
// the usage text (or in the message of a host name that cannot be translated)
// runs in a forked child, since those paths end the process; the child must
// end with status 1 having printed exactly that text. Every other input runs
// in this process, so the fuzzer sees its coverage, and the launch record must
// hold what the model says.
#include "fuzz_support.h"
#include <windows.h>
#include "internal/text.h"
#include "internal/errors.h"
#include "internal/cmdline.h"
#include "internal/handles.h"
#include "start.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/wait.h>

namespace {

struct model {
    bool ends = false;     // the process ends: usage text, or string 104
    int message = 0;       // which string it prints
    DWORD flags = CREATE_NEW_CONSOLE;
    ULONG mask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    int show = SW_SHOWNORMAL;
    USHORT machine = 0;
    BOOL inherit = FALSE;
    std::optional<std::u16string> title, directory, cls;
    bool translate = false; // /unix or /progIDOpen
    std::u16string file;
    bool file_is_argument = false;
    size_t file_index = 0;
    std::vector<std::u16string> rest;
};

bool same(const std::u16string &a, const char16_t *b) { return moss::equal_ignore_case(a, b); }
char16_t unit(const std::u16string &s, size_t i) { return i < s.size() ? s[i] : 0; }

model predict(const std::vector<std::u16string> &a)
{
    model m;
    size_t argc = a.size(), i = 1;
    auto usage = [&m] {
        m.ends = true;
        m.message = STRING_USAGE;
        return m;
    };
    bool progid = false;
    for (; i < argc; i++) {
        const std::u16string &arg = a[i];
        if (unit(arg, 0) == u'"' && !m.title) {
            std::u16string t;
            for (size_t k = 1; k < arg.size(); k++)
                if (arg[k] != u'"') t += arg[k];
            m.title = t;
            continue;
        }
        if (unit(arg, 0) != u'/') break;
        char16_t second = (char16_t)(unit(arg, 1) | 0x20);
        if (second == u'd') {
            if (arg.size() > 2)
                m.directory = arg.substr(2);
            else if (i + 1 < argc)
                m.directory = a[++i];
            else
                return usage();
        } else if (same(arg, u"/b")) {
            m.flags &= ~(DWORD)CREATE_NEW_CONSOLE;
        } else if (second == u'i') {
        } else if (same(arg, u"/min")) {
            m.show = SW_SHOWMINIMIZED;
        } else if (same(arg, u"/max")) {
            m.show = SW_SHOWMAXIMIZED;
        } else if (same(arg, u"/low")) {
            m.flags |= 0x40;
        } else if (same(arg, u"/normal")) {
            m.flags |= 0x20;
        } else if (same(arg, u"/high")) {
            m.flags |= 0x80;
        } else if (same(arg, u"/realtime")) {
            m.flags |= 0x100;
        } else if (same(arg, u"/abovenormal")) {
            m.flags |= 0x8000;
        } else if (same(arg, u"/belownormal")) {
            m.flags |= 0x4000;
        } else if (same(arg, u"/separate")) {
            m.flags |= 0x800;
        } else if (same(arg, u"/shared")) {
            m.flags |= 0x1000;
        } else if (same(arg, u"/w") || same(arg, u"/wait")) {
            m.mask |= 0x40;
        } else if (same(arg, u"/?")) {
            return usage();
        } else if (same(arg, u"/node") || same(arg, u"/affinity")) {
            if (++i >= argc) return usage();
        } else if (same(arg, u"/machine")) {
            if (++i >= argc) return usage();
            const std::u16string &v = a[i];
            if (same(v, u"x86"))
                m.machine = 0x014c;
            else if (same(v, u"amd64"))
                m.machine = 0x8664;
            else if (same(v, u"arm"))
                m.machine = 0x01c4;
            else if (same(v, u"arm64"))
                m.machine = 0xaa64;
            else
                return usage();
        } else if (same(arg, u"/unix")) {
            if (++i >= argc) return usage();
            m.translate = true;
            break;
        } else if (same(arg, u"/exec")) {
            m.flags = 0;
            m.mask = 0x8440;
            m.inherit = TRUE;
            i++;
            break;
        } else if (same(arg, u"/progIDOpen")) {
            if (++i >= argc) return usage();
            m.cls = a[i++];
            m.mask |= SEE_MASK_CLASSNAME;
            m.translate = progid = true;
            break;
        } else {
            return usage();
        }
    }
    if (i >= argc) {
        if (progid) return usage();
        m.file = u"cmd.exe";
    } else {
        m.file = a[i];
        m.file_is_argument = true;
        m.file_index = i++;
    }
    m.rest.assign(a.begin() + (std::ptrdiff_t)std::min(i, argc), a.end());
    return m;
}

std::string utf8_text(int id)
{
    WCHAR buf[2048];
    int n = LoadStringW(GetModuleHandleW(nullptr), (UINT)id, buf, 2048);
    return moss::utf16_to_utf8(std::u16string(buf, (size_t)(n > 0 ? n : 0)));
}

std::u16string text(const WCHAR *s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }
std::string shown(const WCHAR *s) { return s ? fuzz::show(s) : "null"; }

typedef LPWSTR (*dos_name_fn)(LPCSTR);
dos_name_fn dos_name()
{
    static dos_name_fn fn =
        (dos_name_fn)(void *)GetProcAddress(GetModuleHandleA("KERNEL32"), "moss_get_dos_file_name");
    return fn;
}

// Runs the parser in a child that must end with status 1 and print `expected`.
void expect_end(std::vector<WCHAR *> &argv, const std::string &expected, const std::string &input)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) fuzz::fail("pipe: %s", strerror(errno));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) fuzz::fail("fork: %s", strerror(errno));
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        memset(&opts, 0, sizeof(opts));
        parse_command_line((int)argv.size() - 1, argv.data());
        fuzz::fail("the parser returned for %s, which should end the process", input.c_str());
    }
    close(out[1]);
    close(err[1]);
    std::string got, diag;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fuzz::fail("poll: %s", strerror(errno));
        }
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || !fds[k].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k ? diag : got).append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                open--;
            }
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 1 || got != expected) {
        fprintf(stderr, "%s", diag.c_str());
        fuzz::fail("%s: expected status 1 and %zu bytes of text; got status 0x%x and %zu bytes", input.c_str(),
                   expected.size(), (unsigned)st, got.size());
    }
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
    std::vector<WCHAR *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string input = fuzz::show(args);

    model m = predict(args);
    WCHAR *translated = nullptr;
    if (!m.ends && m.translate) {
        translated = dos_name()(moss::utf16_to_utf8(m.file).c_str());
        if (!translated) {
            m.ends = true;
            m.message = STRING_UNIXFAIL;
        }
    }
    if (m.ends) {
        expect_end(argv, utf8_text(m.message), input);
        return 0;
    }

    memset(&opts, 0, sizeof(opts));
    parse_command_line((int)args.size(), argv.data());

    auto check = [&](bool ok, const char *what, const std::string &got) {
        if (!ok) fuzz::fail("%s: %s is %s", input.c_str(), what, got.c_str());
    };
    check(opts.sei.cbSize == sizeof(SHELLEXECUTEINFOW), "cbSize", std::to_string(opts.sei.cbSize));
    check(text(opts.sei.lpVerb) == u"open", "the verb", shown(opts.sei.lpVerb));
    check(opts.creation_flags == m.flags, "creation_flags", std::to_string(opts.creation_flags));
    check(opts.sei.nShow == m.show, "nShow", std::to_string(opts.sei.nShow));
    check(opts.machine == m.machine, "machine", std::to_string(opts.machine));
    check(opts.cp_inherit == m.inherit, "cp_inherit", std::to_string(opts.cp_inherit));
    check(m.title ? opts.title && *m.title == opts.title : !opts.title, "the title", shown(opts.title));
    check(m.cls ? opts.sei.lpClass && *m.cls == opts.sei.lpClass : !opts.sei.lpClass, "the class",
          shown(opts.sei.lpClass));
    if (!opts.sei.lpParameters) fuzz::fail("%s: no parameter string", input.c_str());
    check(moss::split_arguments(opts.sei.lpParameters) == m.rest, "the parameter string",
          shown(opts.sei.lpParameters));

    WCHAR *own_directory = nullptr;
    WCHAR *found = nullptr;
    if (m.translate) {
        // Translated, with the directory defaulting to the name's folder.
        check(text(opts.sei.lpFile) == text(translated), "the file", shown(opts.sei.lpFile));
        std::u16string t(translated);
        size_t cut = t.rfind(u'\\');
        std::u16string parent = cut == std::u16string::npos ? u"" : t.substr(0, cut);
        // A top-level entry's folder is the root, never the drive alone (its current directory).
        if (parent.size() == 2 && parent[1] == u':') parent += u'\\';
        check(opts.sei.fMask == (m.mask & ~(ULONG)SEE_MASK_FLAG_NO_UI), "fMask", std::to_string(opts.sei.fMask));
        if (m.directory)
            check(opts.sei.lpDirectory && *m.directory == opts.sei.lpDirectory, "the directory",
                  shown(opts.sei.lpDirectory));
        else {
            check(text(opts.sei.lpDirectory) == parent, "the directory", shown(opts.sei.lpDirectory));
            own_directory = (WCHAR *)opts.sei.lpDirectory;
        }
        HeapFree(GetProcessHeap(), 0, (void *)opts.sei.lpFile);
        HeapFree(GetProcessHeap(), 0, translated);
    } else {
        // Searched: the path found, else the argument itself.
        check(opts.sei.fMask == m.mask, "fMask", std::to_string(opts.sei.fMask));
        check(m.directory ? opts.sei.lpDirectory && *m.directory == opts.sei.lpDirectory : !opts.sei.lpDirectory,
              "the directory", shown(opts.sei.lpDirectory));
        if (search_path(m.file.c_str(), &found)) {
            check(text(opts.sei.lpFile) == found, "the file", shown(opts.sei.lpFile));
            free((void *)opts.sei.lpFile);
            free(found);
        } else if (m.file_is_argument) {
            check(opts.sei.lpFile == argv[m.file_index], "the file", shown(opts.sei.lpFile));
        } else {
            check(text(opts.sei.lpFile) == u"cmd.exe", "the file", shown(opts.sei.lpFile));
        }
    }
    free(own_directory);
    free(opts.title);
    free((void *)opts.sei.lpParameters);
    return 0;
}

// A small quarantine keeps the process small, and so each fork quick.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }
