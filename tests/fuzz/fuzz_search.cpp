// SPDX-License-Identifier: MIT
// search_path on random PATH, PATHEXT and targets over a small tree, against
// a model of the search written without fixed buffers. The model asks the
// layer the same questions the search asks (full path, attributes, the
// probe), so a disagreement is in the search's own logic: the entry scan, the
// quotes, the stem, the order of tries and the length limits. Either way, a
// name that is found must exist and fit in MAX_PATH.
//
// In the fuzzer's strings, '@' stands for the tree's root as a DOS path and
// '~' for a directory name of 200 units, so that entries and candidates reach
// the length limits.
#include "fuzz_support.h"
#include <windows.h>
#include "internal/text.h"
#include "internal/errors.h"
#include "internal/paths.h"
#include "start.h"

#include <filesystem>
#include <optional>

namespace {

std::u16string root_dos;
const std::u16string long_name(200, u'x');

std::u16string expand(const std::u16string &s)
{
    std::u16string out;
    for (char16_t c : s) {
        if (c == u'@')
            out += root_dos;
        else if (c == u'~')
            out += long_name;
        else
            out += c;
    }
    return out;
}

std::optional<std::u16string> full_path(const std::u16string &name, DWORD limit)
{
    std::vector<WCHAR> buf(limit);
    DWORD n = GetFullPathNameW(name.c_str(), limit, buf.data(), nullptr);
    if (!n || n >= limit) return std::nullopt;
    return std::u16string(buf.data(), n);
}

std::optional<std::u16string> variable(const char16_t *name)
{
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (!n) return std::nullopt;
    std::vector<WCHAR> buf(n);
    DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
    return std::u16string(buf.data(), got);
}

bool exists(const std::u16string &p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool probe(const std::u16string &pattern)
{
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}

std::optional<std::u16string> model(const std::u16string &target)
{
    const size_t max_path = 260;
    std::u16string list, stem;
    bool extension, one_entry = false;
    if (target.find_first_of(u"/\\:") != std::u16string::npos) {
        auto full = full_path(target, 8192);
        if (!full) return std::nullopt;
        size_t last = full->rfind(u'\\');
        if (last == std::u16string::npos) return std::nullopt;
        extension = full->find(u'.', last) != std::u16string::npos;
        stem = full->substr(last + 1);
        if (stem.size() >= max_path) return std::nullopt;
        list = full->substr(0, last + 1);
        one_entry = true; // the target's own directory, a ';' in it included
    } else {
        auto path = variable(u"PATH");
        list = path && !path->empty() && path->size() < 8190 ? u".;" + *path : u".";
        extension = target.find(u'.') != std::u16string::npos;
        if (target.size() >= max_path) return std::nullopt;
        stem = target;
    }
    auto pathext = variable(u"PATHEXT");
    std::u16string exts = pathext && !pathext->empty() && pathext->size() < 8192 ? *pathext : u".bat;.com;.cmd;.exe";

    size_t pos = 0;
    for (bool last = false; !last;) {
        size_t end = pos;
        for (bool quoted = false; end < list.size() && (one_entry || quoted || list[end] != u';'); end++)
            if (list[end] == u'"') quoted = !quoted;
        std::u16string entry = list.substr(pos, end - pos);
        last = end >= list.size();
        pos = end + 1;

        if (entry.size() >= max_path) continue;
        if (!entry.empty() && entry.back() == u'"') entry.pop_back();
        if (!entry.empty() && entry.front() == u'"') entry.erase(0, 1);
        if (entry.empty()) continue;
        auto dir = full_path(entry, max_path);
        if (!dir) continue;
        if (dir->back() != u'\\') {
            if (dir->size() + 1 >= max_path) continue;
            *dir += u'\\';
        }
        std::u16string base = *dir + stem;
        if (base.size() >= max_path) continue;
        if (extension && exists(base)) return base;
        size_t room = max_path - base.size();
        if (room <= 2 || !probe(base + u".*")) continue;
        for (size_t e = 0;;) {
            size_t semi = exts.find(u';', e);
            std::u16string ext = exts.substr(e, semi == std::u16string::npos ? std::u16string::npos : semi - e);
            if (ext.size() < room && exists(base + ext)) return base + ext;
            if (semi == std::u16string::npos) break;
            e = semi + 1;
        }
    }
    return std::nullopt;
}

void set(const char *name, const std::optional<std::u16string> &value)
{
    if (value)
        setenv(name, moss::utf16_to_utf8(*value).c_str(), 1);
    else
        unsetenv(name);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The tree: programs with and without extensions, in directories whose
    // names hold a blank, a semicolon and a quote, and one 200 units deep.
    const std::string &root = fuzz::temp_tree("fuzz-search");
    const std::string deep = "long/" + std::string(200, 'x');
    for (std::string d : {"cwd", "cwd/dotted.dir", "a", "b c", "semi;dir", "q\"dir", "long"})
        std::filesystem::create_directories(root + "/" + d);
    std::filesystem::create_directories(root + "/" + deep);
    for (const std::string &f :
         std::vector<std::string>{"cwd/prog.exe", "cwd/Doc.TXT", "cwd/noext", "a/prog.bat", "a/tool.EXE", "a/tool",
                                  "a/x.y.z", "b c/tool.cmd", "b c/prog.exe", "semi;dir/tool.com", "q\"dir/prog.com",
                                  "a/.bat", deep + "/prog.exe", deep + "/p"})
        fclose(fopen((root + "/" + f).c_str(), "w"));
    if (chdir((root + "/cwd").c_str()) != 0) abort();
    root_dos = moss::dos_path_from_host(root);
    return 0;
}

// The first byte says which variables are unset (bit 0 PATH, bit 1
// PATHEXT); the rest is a list of strings: PATH, PATHEXT and the target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    std::vector<std::u16string> s = fuzz::string_list(data + 1, size - 1);
    s.resize(3);
    for (auto &x : s) x = expand(x);
    const std::u16string &target = s[2];
    set("PATH", data[0] & 1 ? std::nullopt : std::optional(s[0]));
    set("PATHEXT", data[0] & 2 ? std::nullopt : std::optional(s[1]));

    std::optional<std::u16string> want = model(target);
    WCHAR *found = nullptr;
    BOOL ok = search_path(target.c_str(), &found);
    std::optional<std::u16string> got;
    if (ok) {
        got = found;
        free(found);
    }
    if (got != want)
        fuzz::fail("PATH %s, PATHEXT %s, target %s: found %s, the model %s", fuzz::show(s[0]).c_str(),
                   fuzz::show(s[1]).c_str(), fuzz::show(target).c_str(), got ? fuzz::show(*got).c_str() : "nothing",
                   want ? fuzz::show(*want).c_str() : "nothing");
    if (got && (got->size() >= 260 || !exists(*got)))
        fuzz::fail("target %s: found %s, which is too long or does not exist", fuzz::show(target).c_str(),
                   fuzz::show(*got).c_str());
    return 0;
}
