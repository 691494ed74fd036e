// SPDX-License-Identifier: MIT
// The launcher: the launch record and the routines that fill it and act on it.
#pragma once

#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "moss/debug.h"
#include "moss/entry.h"

#define STRING_USAGE 101
#define STRING_EXECFAIL 103
#define STRING_UNIXFAIL 104

// The one launch record of a run.
struct launch_record {
    SHELLEXECUTEINFOW sei;
    WCHAR *title;
    DWORD creation_flags;
    USHORT machine;
    BOOL cp_inherit;
};
extern struct launch_record opts;

// The launcher's debug channel, and each file's default channel for the
// macros below.
extern struct __moss_debug_channel __moss_dbch_start;
static struct __moss_debug_channel *const __moss_dbch___default = &__moss_dbch_start;

// One log line of class ERR or TRACE on the default channel: the quick class
// test first, so that a disabled line evaluates none of its arguments.
#define START_ERR(function, ...)                                                         \
    do {                                                                                 \
        if (MOSS_DBG_ON(__MOSS_DBCL_ERR, __moss_dbch___default))                         \
            moss_dbg_log(__MOSS_DBCL_ERR, __moss_dbch___default, function, __VA_ARGS__); \
    } while (0)
#define START_TRACE(function, ...)                                                         \
    do {                                                                                   \
        if (MOSS_DBG_ON(__MOSS_DBCL_TRACE, __moss_dbch___default))                         \
            moss_dbg_log(__MOSS_DBCL_TRACE, __moss_dbch___default, function, __VA_ARGS__); \
    } while (0)

// Console output and fatal messages.
void output(const WCHAR *message);
[[noreturn]] void fatal_error(const WCHAR *msg, DWORD error_code, const WCHAR *filename);
[[noreturn]] void fatal_string_error(int which, DWORD error_code, const WCHAR *filename);
[[noreturn]] void fatal_string(int which);
[[noreturn]] void usage(void);

// Option parsing.
BOOL is_option(const WCHAR *arg, const WCHAR *opt);
BOOL is_option_with_arg(WCHAR **argv, int *pos, const WCHAR *opt);
WCHAR *parse_title(const WCHAR *arg);
void parse_command_line(int argc, WCHAR *argv[]);

// Target resolution: fills opts.sei.lpFile (and, for a host path, the
// directory when none was given).
WCHAR *get_parent_dir(WCHAR *path);
void resolve_target(const WCHAR *file, BOOL unix_mode, BOOL progid_open);

// The parameter string and the executable search.
WCHAR *build_command_line(WCHAR **wargv);
BOOL search_path(const WCHAR *firstParam, WCHAR **full_path);

// The launch and the wait; ends the process.
[[noreturn]] void launch(void);
