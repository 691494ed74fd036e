// SPDX-License-Identifier: MIT
// The process entry of a wide console program: the runtime library splits the
// command line and makes its wide environment, and wmain (moss/entry.h) runs
// with the wide argument vector.
#include <windows.h>
#include <stdlib.h>

#include "moss/entry.h"

enum { _crt_argv_unexpanded_arguments = 1 };
enum { _crt_console_app = 1, _crt_gui_app = 2 };

extern "C" {
int __cdecl _configure_wide_argv(int mode);
int __cdecl _initialize_wide_environment(void);
void __cdecl _set_app_type(int type);
int wmainCRTStartup(void);
}

static const IMAGE_NT_HEADERS *get_nt_header(void)
{
    const IMAGE_DOS_HEADER *module = (const IMAGE_DOS_HEADER *)GetModuleHandleW(NULL);
    return (const IMAGE_NT_HEADERS *)((const char *)module + module->e_lfanew);
}

int wmainCRTStartup(void)
{
    int argc;
    WCHAR **argv;

    _configure_wide_argv(_crt_argv_unexpanded_arguments);
    _initialize_wide_environment();
    argc = *__p___argc();
    argv = *__p___wargv();

    if (get_nt_header()->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI)
        _set_app_type(_crt_gui_app);
    else
        _set_app_type(_crt_console_app);

    exit(wmain(argc, argv));
}
