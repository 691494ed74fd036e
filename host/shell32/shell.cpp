// SPDX-License-Identifier: MIT
// ShellExecuteExW on the host: a URL or a document goes to the opener (the
// program named by MOSSOPENER, else xdg-open), or, when a class names an
// installed desktop entry, to that application through gio, whose verdict the
// call waits for; a host executable runs directly. Processes start through the
// same spawn as CreateProcessW's.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/cmdline.h"
#include "../internal/console_window.h"
#include "../internal/environment.h"
#include "../internal/paths.h"
#include "../internal/process.h"
#include <shellapi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace moss {

namespace {

constexpr int se_err_bad_format = 11; // ERROR_BAD_FORMAT, as the shell reports a bad image
// How long the call waits for the opener's verdict. A desktop's opener hands
// the target on and ends at once, and one with no way to open it fails at
// once; one still running after that has handed it to a program that stays
// (a browser in the terminal).
constexpr DWORD opener_verdict_ms = 2000;
constexpr const char *opener_variables[] = {
    "MOSSOPENER_CLASS=", "MOSSOPENER_PARAMETERS=", "MOSSOPENER_SHOW=", "MOSSOPENER_MASK="};

// A scheme of two or more letters, digits, '+', '-' or '.', starting with a letter, then a colon.
bool is_url(std::u16string_view s)
{
    size_t colon = s.find(u':');
    if (colon == std::u16string_view::npos || colon < 2) return false;
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (!letter(s[0])) return false;
    for (size_t i = 1; i < colon; i++) {
        char16_t c = s[i];
        if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') return false;
    }
    return true;
}

bool has_path_characters(std::u16string_view s) { return s.find_first_of(u"\\/:") != std::u16string_view::npos; }

// Rooted ("\x", "/x") or with a drive ("C:..."): not looked up in a directory.
bool is_relative(std::u16string_view s)
{
    if (!s.empty() && (s[0] == u'\\' || s[0] == u'/')) return false;
    return !(s.size() >= 2 && s[1] == u':');
}

std::string absolute(const std::string &host) { return absolute_host_path(host).value_or(host); }

// The desktop entry whose ID is `cls` or `cls`.desktop, in the applications/
// folder of XDG_DATA_HOME (default ~/.local/share) or of an XDG_DATA_DIRS entry
// (default /usr/local/share:/usr/share), in that order. Relative directories
// are not valid there and are passed over. An ID has no slash and ends in
// .desktop, so no other file of those folders (mimeinfo.cache) is taken.
std::optional<std::string> desktop_entry(const std::string &cls)
{
    constexpr std::string_view suffix = ".desktop";
    if (cls.empty() || cls.find('/') != std::string::npos) return std::nullopt;
    bool has_suffix = cls.size() > suffix.size() && cls.compare(cls.size() - suffix.size(), suffix.size(), suffix) == 0;
    std::string id = has_suffix ? cls : cls + std::string(suffix);

    std::vector<std::string> dirs;
    const char *data_home = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    if (data_home && data_home[0] == '/')
        dirs.emplace_back(data_home);
    else if (home && home[0] == '/')
        dirs.push_back(std::string(home) + "/.local/share");
    const char *data_dirs = getenv("XDG_DATA_DIRS");
    std::string_view rest = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }

    for (const std::string &dir : dirs) {
        std::string entry = dir + "/applications/" + id;
        struct stat st;
        if (::stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(entry.c_str(), R_OK) == 0) return entry;
    }
    return std::nullopt;
}

// The error an opener's non-zero status stands for: xdg-open's 1 (a wrong
// command line), 2 (no such file) and 5 (no permission); its 3 (no method)
// and 4 (the application failed), any other status and a signal are "no
// association". gio's status carries none of those meanings (it gives 1 for
// every failure), so any of its failures is "no association".
DWORD opener_error(DWORD status, bool gio)
{
    if (gio) return ERROR_NO_ASSOCIATION;
    switch (status) {
    case 1: return ERROR_INVALID_PARAMETER;
    case 2: return ERROR_FILE_NOT_FOUND;
    case 5: return ERROR_ACCESS_DENIED;
    default: return ERROR_NO_ASSOCIATION;
    }
}

int se_error(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_ENOUGH_MEMORY: return (int)error;
    case ERROR_OUTOFMEMORY: return SE_ERR_OOM;
    case ERROR_DIRECTORY: return SE_ERR_PNF;
    case ERROR_BAD_EXE_FORMAT: return se_err_bad_format;
    default: return SE_ERR_NOASSOC;
    }
}

struct shell_call {
    SHELLEXECUTEINFOW *info;
    std::optional<std::string> cwd; // host path of lpDirectory

    BOOL fail_with(DWORD error)
    {
        info->hInstApp = (HINSTANCE)(intptr_t)se_error(error);
        return fail(error);
    }

    BOOL started(HANDLE process)
    {
        if (!process) return fail_with(GetLastError());
        info->hInstApp = (HINSTANCE)(intptr_t)42;
        if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
            info->hProcess = process;
        else
            CloseHandle(process);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    // The opener's verdict: one that ends within opener_verdict_ms with a
    // non-zero status fails the call, after its own messages; one that ends
    // with 0, or still runs, has handed the target on.
    BOOL handed_on(HANDLE opener, bool gio)
    {
        if (!opener) return fail_with(GetLastError());
        DWORD status = 0;
        if (WaitForSingleObject(opener, opener_verdict_ms) == WAIT_OBJECT_0 && GetExitCodeProcess(opener, &status) &&
            status != 0) {
            CloseHandle(opener);
            return fail_with(opener_error(status, gio));
        }
        return started(opener);
    }

    spawn_request request(const std::string &program)
    {
        spawn_request r;
        r.program = program;
        r.argv.push_back(program);
        r.cwd = cwd;
        r.new_session = !(info->fMask & SEE_MASK_NO_CONSOLE);
        return r;
    }

    // A host executable, or a PE image through the runner: arguments from
    // lpParameters, and, for a program on the layer, the command line a Win32
    // creator would give it. A path that holds a quote (from the current
    // directory or a PATH entry) could not be written into that command line,
    // and is no Win32 name anyway.
    BOOL run(const std::string &program, const image_info &image)
    {
        std::u16string dos = dos_path_from_host(program);
        if (quote_in_name(dos)) return fail_with(ERROR_INVALID_NAME);
        spawn_request r = request(program);
        r.image = image.file;
        if (image.kind == image_kind::pe)
            if (DWORD error = plan_image_run(r, program, image)) return fail_with(error);
        std::u16string params = info->lpParameters ? std::u16string(info->lpParameters) : std::u16string();
        for (const std::u16string &a : split_arguments(params)) r.argv.push_back(utf16_to_utf8(a));
        if (takes_handover(image)) {
            std::u16string cmdline = u"\"" + dos + u"\"";
            if (!params.empty()) cmdline += u" " + params;
            r.env_extra = handover_environment(cmdline, STARTF_USESHOWWINDOW, (WORD)info->nShow, nullptr,
                                               r.pass_descriptor);
        }
        // Without SEE_MASK_NO_CONSOLE, a console window titled with the program's name.
        return started(spawn_in_console(r, dos, (WORD)info->nShow));
    }

    // MOSSOPENER first; then, for a class that names a desktop entry, GLib's
    // launcher, which expands the entry's Exec field codes itself; then
    // xdg-open. A relative MOSSOPENER is taken against the caller's directory,
    // never the one the opener starts in.
    BOOL open_with_opener(const std::string &target)
    {
        bool with_class = (info->fMask & SEE_MASK_CLASSKEY) == SEE_MASK_CLASSNAME && info->lpClass;
        std::vector<std::string> argv;
        bool through_gio = false;
        const char *named = getenv("MOSSOPENER");
        if (named && *named) {
            std::optional<std::string> opener;
            if (std::strchr(named, '/'))
                opener = absolute(named);
            else if (!(opener = search_host_path(named, is_executable_file)))
                return fail_with(ERROR_FILE_NOT_FOUND);
            argv = {*opener, target};
        } else {
            std::optional<std::string> entry = with_class ? desktop_entry(utf16_to_utf8(info->lpClass)) : std::nullopt;
            std::optional<std::string> gio = entry ? search_host_path("gio", is_executable_file) : std::nullopt;
            std::optional<std::string> opener = gio ? std::nullopt : search_host_path("xdg-open", is_executable_file);
            through_gio = gio.has_value();
            if (through_gio)
                argv = {*gio, "launch", *entry, target};
            else if (opener)
                argv = {*opener, target};
            else
                return fail_with(ERROR_NO_ASSOCIATION);
        }

        spawn_request r = request(argv[0]);
        r.argv = argv;
        std::vector<std::string> &extra = r.env_extra;
        if (with_class) extra.push_back(std::string(opener_variables[0]) + utf16_to_utf8(info->lpClass));
        if (info->lpParameters && *info->lpParameters)
            extra.push_back(std::string(opener_variables[1]) + utf16_to_utf8(info->lpParameters));
        extra.push_back(std::string(opener_variables[2]) + std::to_string(info->nShow));
        char mask[16];
        snprintf(mask, sizeof mask, "0x%x", (unsigned)info->fMask);
        extra.push_back(std::string(opener_variables[3]) + mask);
        // What the caller's own environment says about an earlier request does not pass on.
        r.env_dropped.assign(std::begin(opener_variables), std::end(opener_variables));
        return handed_on(spawn_process(r), through_gio);
    }

    BOOL execute()
    {
        if (info->lpVerb && !equal_ignore_case(info->lpVerb, u"open")) return fail_with(ERROR_NO_ASSOCIATION);
        if (!info->lpFile || !*info->lpFile) return fail_with(ERROR_FILE_NOT_FOUND);
        std::u16string file(info->lpFile);
        DWORD error = ERROR_PATH_NOT_FOUND;
        if (info->lpDirectory && *info->lpDirectory) {
            if (quote_in_name(info->lpDirectory)) return fail_with(ERROR_INVALID_NAME);
            std::optional<std::string> dir = host_path(info->lpDirectory, &error);
            struct stat st;
            if (!dir || ::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_with(ERROR_DIRECTORY);
            cwd = *dir;
        }

        if (is_url(file)) return open_with_opener(utf16_to_utf8(file));
        // A URL may hold a quote; a file name may not.
        if (quote_in_name(file)) return fail_with(ERROR_INVALID_NAME);

        std::u16string lookup = file;
        if (is_relative(file) && info->lpDirectory && *info->lpDirectory) {
            lookup = info->lpDirectory;
            if (lookup.back() != u'\\' && lookup.back() != u'/') lookup += u'\\';
            lookup += file;
        }
        lookup_stat seen;
        std::optional<std::string> host = host_path(lookup, &error, &seen);
        // What the lookup met when the name leads nowhere: a missing file
        // (the file or a directory on its way), unless something else
        // stopped it (a directory that may not be searched, a loop of links,
        // a name too long), which is reported as it is.
        DWORD not_there = ERROR_FILE_NOT_FOUND;
        // Missing by the lookup's own stat: nothing to open there.
        if (host && seen.err != ENOENT && seen.err != ENOTDIR) {
            std::string path = absolute(*host);
            image_info image = inspect_image(path);
            switch (image.kind) {
            case image_kind::missing:
                if (image.error != ERROR_FILE_NOT_FOUND && image.error != ERROR_PATH_NOT_FOUND) not_there = image.error;
                break;
            case image_kind::host_executable:
            case image_kind::pe: return run(path, image);
            default: return open_with_opener(path);
            }
        }

        if (!has_path_characters(file)) {
            image_info image;
            auto host_executable = [&image](const std::string &p) {
                image = inspect_image(p);
                return image.kind == image_kind::host_executable;
            };
            if (std::optional<std::string> found = search_host_path(host_component(file), host_executable))
                return run(*found, image);
        }
        return fail_with(not_there);
    }
};

} // namespace

} // namespace moss

BOOL ShellExecuteExW(SHELLEXECUTEINFOW *info)
{
    if (!info) return moss::fail(ERROR_INVALID_PARAMETER);
    info->hProcess = nullptr;
    if (info->cbSize != sizeof(SHELLEXECUTEINFOW)) return moss::fail(ERROR_INVALID_PARAMETER);
    moss::shell_call call{info, std::nullopt};
    return call.execute();
}
