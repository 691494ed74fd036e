// SPDX-License-Identifier: MIT
// Host-only interface of the layer: the host entry's hand-off and test hooks.
// Not part of the Win32 interface: a Win32 program never includes it.
#pragma once
#include "windows.h"

// Registers an export `name` of the module `module` (for example "ntdll"), so
// that GetProcAddress finds it. Used by tests to stand in for host routines.
void moss_host_register_export(const char *module, const char *name, FARPROC fn);
void moss_host_clear_exports(const char *module);

// Records the host's arguments and environment, and fixes the Win32 command
// line, as the host entry does before it calls wmainCRTStartup. Tests call it
// to set up a process that looks like one started by the layer.
void moss_host_init(int argc, char **argv);
// The start-up of a program on the layer, before its entry runs: the handler
// of memory that cannot be had, then moss_host_init. `argv[0]` is the
// program's own name as its Win32 command line begins with it. The handler is
// the program's own failure path, unless a loader that must report its own
// failures gives one (it then restores the program's before the entry).
void moss_host_start(int argc, char **argv, void (*out_of_memory)() = nullptr);
