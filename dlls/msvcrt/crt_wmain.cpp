// SPDX-License-Identifier: MIT
// The process entry of a wide console program: the runtime library splits the
// command line and makes its wide environment, and the program's wmain
// (moss/entry.h) runs with the wide argument vector and, as Windows' own entry
// passes it, the environment.
#include <windows.h>
#include <stdlib.h>

enum { _crt_argv_unexpanded_arguments = 1 };
enum { _crt_console_app = 1, _crt_gui_app = 2 };

extern "C" {
int __cdecl _configure_wide_argv(int mode);
int __cdecl _initialize_wide_environment(void);
WCHAR **__cdecl _get_initial_wide_environment(void);
void __cdecl _set_app_type(int type);
int wmainCRTStartup(void);

// The program's wmain, called with three arguments as Windows' entry calls
// it: the argument count, the argument vector and the environment. The
// program declares two (moss/entry.h) and ignores the environment, which is
// what the platform's calling convention lets a C function do: the arguments
// go in registers, the caller owns the stack, and a callee that declares
// fewer parameters never reads the rest.
//
// ISO C++ has no form of that call: two declarations of one extern "C"
// function with different types are ill-formed (no diagnostic required), and
// a call through a cast function pointer is undefined; C has the same rules.
// So the call leaves the language at one point, this declaration: it is a
// function of its own to the compiler, with the three parameters it is called
// with here, and only its assembler name makes it the program's wmain, which
// the linker resolves. No translation unit sees both declarations, so none
// holds two types for one function, and what remains is the calling
// convention's, as on Windows. This file does not include moss/entry.h.
int wmain_with_environment(int argc, WCHAR **argv, WCHAR **envp) __asm__("wmain");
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
    WCHAR **envp;

    _configure_wide_argv(_crt_argv_unexpanded_arguments);
    _initialize_wide_environment();
    argc = *__p___argc();
    argv = *__p___wargv();
    envp = _get_initial_wide_environment();

    if (get_nt_header()->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI)
        _set_app_type(_crt_gui_app);
    else
        _set_app_type(_crt_console_app);

    exit(wmain_with_environment(argc, argv, envp));
}
