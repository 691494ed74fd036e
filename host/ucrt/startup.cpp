// The runtime library's start-up calls: the wide argument vector split from the
// process's command line, and the initial wide environment.
#include "../internal/layer.h"

#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

int wide_argc = 0;
WCHAR **wide_argv = nullptr;
WCHAR **wide_env = nullptr;
int app_type = 0;

WCHAR *dup_units(std::u16string_view s)
{
    auto *p = static_cast<WCHAR *>(malloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p) abort();
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

} // namespace

extern "C" {

// Mode 1 (unexpanded) and 2 (expanded) both split without wildcard expansion:
// the host's shell has expanded wildcards already where the user wanted it.
int _configure_wide_argv(int mode)
{
    if (mode != 1 && mode != 2) return 22;
    std::vector<std::u16string> args = moss::split_command_line(GetCommandLineW());
    auto **v = static_cast<WCHAR **>(malloc((args.size() + 1) * sizeof(WCHAR *)));
    if (!v) return 12;
    for (size_t i = 0; i < args.size(); i++) v[i] = dup_units(args[i]);
    v[args.size()] = nullptr;
    wide_argc = (int)args.size();
    wide_argv = v;
    return 0;
}

int _initialize_wide_environment(void)
{
    size_t n = 0;
    for (char **e = environ; e && *e; e++) n++;
    auto **v = static_cast<WCHAR **>(malloc((n + 1) * sizeof(WCHAR *)));
    if (!v) return -1;
    size_t k = 0;
    for (char **e = environ; e && *e; e++) v[k++] = dup_units(moss::utf8_to_utf16(*e));
    v[k] = nullptr;
    wide_env = v;
    return 0;
}

WCHAR **_get_initial_wide_environment(void) { return wide_env; }
int *__p___argc(void) { return &wide_argc; }
WCHAR ***__p___wargv(void) { return &wide_argv; }
void _set_app_type(int type) { app_type = type; }

} // extern "C"
