// SPDX-License-Identifier: MIT
// The start command: the launch record, the run order, option parsing and the
// console messages.
#include "start.h"

// Turns the command line into the launch record opts, then launches from it, and holds the message
// routines that the program's failures end in. wmain runs parse_command_line, which fills opts
// from the options, joins the remaining arguments and resolves the target, and then launch, which
// reads the same record. The fatal routines and usage print through output and exit with code 1,
// so code after a call to them is not reached.
struct __moss_debug_channel __moss_dbch_start = {0xff, "start"};

// Static storage starts the record at zero, and the code relies on it: a null title or directory,
// or a machine of 0, means that the option was not given.
struct launch_record opts;

void output(const WCHAR *message)
{
    DWORD count;
    int wlen = (int)wcslen(message);
    int len;
    HANDLE out;
    char *bytes;

    if (!wlen) return;
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    // WriteConsoleW fails when the output handle is redirected, and that failure selects the byte
    // path below.
    if (WriteConsoleW(out, message, (DWORD)wlen, &count, NULL)) return;

    // Not a console: a file or a pipe takes the text in the OEM code page.
    len = WideCharToMultiByte(GetOEMCP(), 0, message, wlen, NULL, 0, NULL, NULL);
    // The length passed was wlen, not -1, so len counts no terminator and none reaches the file.
    // It can differ from wlen, as one unit may take several bytes.
    if (len <= 0) return;
    bytes = (char *)malloc((size_t)len);
    if (!bytes) return;
    WideCharToMultiByte(GetOEMCP(), 0, message, wlen, bytes, len, NULL, NULL);
    WriteFile(out, bytes, (DWORD)len, &count, NULL);
    free(bytes);
}

void fatal_error(const WCHAR *msg, DWORD error_code, const WCHAR *filename)
{
    DWORD_PTR args[1];
    LPWSTR text = NULL;

    output(msg);
    output(TEXT(": "));
    // FormatMessageW takes its inserts from this array, so a system message that contains %1 shows
    // the file name there.
    args[0] = (DWORD_PTR)filename;
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       NULL, error_code, 0, (LPWSTR)&text, 0, (va_list *)args)) {
        output(text);
        LocalFree(text);
        output(TEXT("\n"));
    } else
        START_ERR("fatal_error", "FormatMessage failed\n");
    ExitProcess(1);
}

// The caller passes the error code in, because LoadStringW can replace the thread's last error
// before the text is printed.
void fatal_string_error(int which, DWORD error_code, const WCHAR *filename)
{
    WCHAR msg[2048];

    if (!LoadStringW(GetModuleHandleW(NULL), (UINT)which, msg, sizeof(msg) / sizeof(msg[0]))) {
        START_ERR("fatal_string_error", "LoadString failed, error %ld\n", (long)GetLastError());
        // output skips an empty string, so the separator and the system's error text still appear
        // without the program's own message.
        msg[0] = 0;
    }
    fatal_error(msg, error_code, filename);
}

void fatal_string(int which)
{
    WCHAR msg[2048];

    if (!LoadStringW(GetModuleHandleW(NULL), (UINT)which, msg, sizeof(msg) / sizeof(msg[0]))) {
        START_ERR("fatal_string", "LoadString failed, error %ld\n", (long)GetLastError());
        msg[0] = 0;
    }
    output(msg);
    ExitProcess(1);
}

void usage(void) { fatal_string(STRING_USAGE); }

// Compares the whole argument without regard to case, so "/MIN" matches "/min" but "/minimal" does
// not. A failed comparison returns 0, which is not CSTR_EQUAL and counts as no match.
BOOL is_option(const WCHAR *arg, const WCHAR *opt)
{
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, arg, -1, opt, -1) == CSTR_EQUAL;
}

// On a match *pos moves to the option's argument; without one it is unchanged, so the caller can
// try several options in a row. The test for a missing argument relies on the null pointer that
// ends argv.
BOOL is_option_with_arg(WCHAR **argv, int *pos, const WCHAR *opt)
{
    if (!is_option(argv[*pos], opt)) return FALSE;
    (*pos)++;
    if (argv[*pos]) return TRUE;
    START_ERR("is_option_with_arg", "missing argument for %s\n", moss_dbgstr_w(opt));
    usage();
}

// Expects arg to begin with a quote, which is skipped, and drops any later quotes. For "a b" with
// its quotes, 5 units are allocated and 4 used: three of text and the terminator.
WCHAR *parse_title(const WCHAR *arg)
{
    size_t len = wcslen(arg);
    WCHAR *title = (WCHAR *)malloc(len * sizeof(WCHAR));
    WCHAR *dst = title;

    // A lone quote needs no room but the terminator, which the quote's own unit gives.
    if (!title) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, arg);
    for (arg++; *arg; arg++)
        if (*arg != '"') *dst++ = *arg;
    *dst = 0;
    return title;
}

// Options are read until the first argument that is neither a title nor starts with a slash, or
// until /unix, /exec or /progIDOpen, which end the options themselves. The next argument is the
// target and the rest are its parameters.
void parse_command_line(int argc, WCHAR *argv[])
{
    const WCHAR *file;
    BOOL unix_mode = FALSE;
    BOOL progid_open = FALSE;
    int i;

    opts.sei.cbSize = sizeof(opts.sei);
    // SEE_MASK_NOASYNC makes the shell finish its work before returning, which matters because
    // this process may exit right afterwards. SEE_MASK_FLAG_NO_UI suppresses the shell's error
    // boxes, as failures are printed here.
    opts.sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    opts.sei.lpVerb = TEXT("open");
    opts.sei.nShow = SW_SHOWNORMAL;
    opts.creation_flags = CREATE_NEW_CONSOLE;
    opts.cp_inherit = FALSE;

    for (i = 1; i < argc; i++) {
        const WCHAR *arg = argv[i];

        // Only the first quoted argument is a title, and it may follow other options. A second one
        // fails the slash test below and becomes the target.
        if (arg[0] == '"' && !opts.title) {
            opts.title = parse_title(arg);
            continue;
        }
        if (arg[0] != '/') break;

        // Setting bit 0x20 folds D (0x44) to d (0x64). Only this letter is tested, so the
        // directory may be attached: "/dC:\tmp" gives "C:\tmp", while a bare "/d" takes the next
        // argument.
        if ((arg[1] | 0x20) == 'd') {
            if (arg[2])
                opts.sei.lpDirectory = arg + 2;
            else if (argv[i + 1])
                opts.sei.lpDirectory = argv[++i];
            else {
                START_ERR("parse_command_line", "you must specify a directory path for the /d option\n");
                usage();
            }
        } else if (is_option(arg, TEXT("/b")))
            opts.creation_flags &= ~(DWORD)CREATE_NEW_CONSOLE;
        else if ((arg[1] | 0x20) == 'i')
            START_TRACE("parse_command_line", "/i is ignored\n");
        else if (is_option(arg, TEXT("/min")))
            opts.sei.nShow = SW_SHOWMINIMIZED;
        else if (is_option(arg, TEXT("/max")))
            opts.sei.nShow = SW_SHOWMAXIMIZED;
        else if (is_option(arg, TEXT("/low")))
            opts.creation_flags |= IDLE_PRIORITY_CLASS;
        else if (is_option(arg, TEXT("/normal")))
            opts.creation_flags |= NORMAL_PRIORITY_CLASS;
        else if (is_option(arg, TEXT("/high")))
            opts.creation_flags |= HIGH_PRIORITY_CLASS;
        else if (is_option(arg, TEXT("/realtime")))
            opts.creation_flags |= REALTIME_PRIORITY_CLASS;
        else if (is_option(arg, TEXT("/abovenormal")))
            opts.creation_flags |= ABOVE_NORMAL_PRIORITY_CLASS;
        else if (is_option(arg, TEXT("/belownormal")))
            opts.creation_flags |= BELOW_NORMAL_PRIORITY_CLASS;
        else if (is_option(arg, TEXT("/separate")))
            opts.creation_flags |= CREATE_SEPARATE_WOW_VDM;
        else if (is_option(arg, TEXT("/shared")))
            opts.creation_flags |= CREATE_SHARED_WOW_VDM;
        else if (is_option(arg, TEXT("/w")) || is_option(arg, TEXT("/wait")))
            opts.sei.fMask |= SEE_MASK_NOCLOSEPROCESS;
        else if (is_option(arg, TEXT("/?")))
            usage();
        else if (is_option_with_arg(argv, &i, TEXT("/node")))
            START_TRACE("parse_command_line", "/node is ignored\n");
        else if (is_option_with_arg(argv, &i, TEXT("/affinity")))
            START_TRACE("parse_command_line", "/affinity is ignored\n");
        else if (is_option_with_arg(argv, &i, TEXT("/machine"))) {
            if (is_option(argv[i], TEXT("x86")))
                opts.machine = IMAGE_FILE_MACHINE_I386;
            else if (is_option(argv[i], TEXT("amd64")))
                opts.machine = IMAGE_FILE_MACHINE_AMD64;
            else if (is_option(argv[i], TEXT("arm")))
                opts.machine = IMAGE_FILE_MACHINE_ARMNT;
            else if (is_option(argv[i], TEXT("arm64")))
                opts.machine = IMAGE_FILE_MACHINE_ARM64;
            else
                usage();
        } else if (is_option_with_arg(argv, &i, TEXT("/unix"))) {
            // i already stands on the path after /unix, which becomes the target, so it is not
            // advanced again.
            unix_mode = TRUE;
            break;
        } else if (is_option(arg, TEXT("/exec"))) {
            // These are assignments, not additions: priority and console flags from earlier
            // options are dropped. The target shares this console, inherits handles, and is waited
            // for through SEE_MASK_NOCLOSEPROCESS.
            opts.creation_flags = 0;
            opts.sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE;
            opts.cp_inherit = TRUE;
            i++;
            break;
        } else if (is_option_with_arg(argv, &i, TEXT("/progIDOpen"))) {
            opts.sei.lpClass = argv[i];
            // Steps from the class name to the file to open with it; if there is none, the check
            // after the loop shows the usage text.
            i++;
            opts.sei.fMask |= SEE_MASK_CLASSNAME;
            progid_open = TRUE;
            break;
        } else {
            START_ERR("parse_command_line", "Unknown option '%s'\n", moss_dbgstr_w(arg));
            usage();
        }
    }

    // With no target, cmd.exe is started. argv[argc] is null, so build_command_line then returns
    // an empty string.
    if (i >= argc) {
        if (progid_open) usage();
        file = TEXT("cmd.exe");
        i = argc;
    } else
        file = argv[i++];

    opts.sei.lpParameters = build_command_line(&argv[i]);
    // Runs after the option loop because a /unix or /progIDOpen target supplies its parent as the
    // directory only when /d set none.
    resolve_target(file, unix_mode, progid_open);
}

extern "C" int wmain(int argc, WCHAR *argv[])
{
    // The channel's byte has every class on until its first query, so the
    // first line would render its arguments before finding itself off: the
    // query comes first, and a disabled line then evaluates none of them.
    __moss_dbg_get_channel_flags(__moss_dbch___default);
    parse_command_line(argc, argv);
    launch();
}
