// SPDX-License-Identifier: MIT
// The launch: create the process for an executable, or ask the shell to open
// the target (retrying with the PATHEXT extensions), then wait if asked.
#include "start.h"

// Starts the target that opts describes and ends the process with the result. launch picks the
// route: a file that GetBinaryTypeW recognises as an executable goes to create_process, anything
// else to shell_open, and either may leave a process handle in opts.sei.hProcess to wait on. A
// failure on either route ends in fatal_string_error, so control comes back to launch only after a
// success. The options must be parsed and the target resolved before launch is called.
static const DWORD attribute_list_size = 1024;
// ProcThreadAttributeMachineType (25), an input attribute.
static const DWORD_PTR machine_type_attribute = 25 | 0x20000;

static void create_process(void)
{
    STARTUPINFOEXW si;
    PROCESS_INFORMATION process_information;
    WCHAR *commandline;
    int len;

    memset(&si, 0, sizeof(si));
    // cb tells CreateProcessW how much of the structure to read: the plain size here, the extended
    // size once an attribute list is attached.
    si.StartupInfo.cb = sizeof(STARTUPINFOW);

    // The 4 covers two quotes, the space and the terminator. A 5-unit file and a 1-unit parameter
    // string give 10: 9 units of text and the terminator, which _snwprintf would leave out if the
    // text filled the buffer.
    len = (int)(wcslen(opts.sei.lpFile) + wcslen(opts.sei.lpParameters) + 4);

    if (opts.machine) {
        SIZE_T size = attribute_list_size;
        LPPROC_THREAD_ATTRIBUTE_LIST list = (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(size);

        if (!list) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, opts.sei.lpFile);
        InitializeProcThreadAttributeList(list, 1, 0, &size);
        // The list keeps the address of opts.machine, not a copy, so the value must still exist
        // when CreateProcessW runs; opts is global and does.
        UpdateProcThreadAttribute(list, 0, machine_type_attribute, &opts.machine, sizeof(opts.machine), NULL, NULL);
        opts.creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
        si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        si.lpAttributeList = list;
    }

    commandline = (WCHAR *)malloc((size_t)len * sizeof(WCHAR));
    if (!commandline) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, opts.sei.lpFile);
    _snwprintf(commandline, (size_t)len, TEXT("\"%s\" %s"), opts.sei.lpFile, opts.sei.lpParameters);

    si.StartupInfo.wShowWindow = (WORD)opts.sei.nShow;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.lpTitle = opts.title;

    if (!CreateProcessW(opts.sei.lpFile, commandline, NULL, NULL, opts.cp_inherit, opts.creation_flags, NULL,
                        opts.sei.lpDirectory, &si.StartupInfo, &process_information))
        fatal_string_error(STRING_EXECFAIL, GetLastError(), opts.sei.lpFile);

    opts.sei.hProcess = process_information.hProcess;
}

// Tries the target as given, then with each nonempty PATHEXT entry appended, and returns at the
// first success. With PATHEXT at ".com;.exe", foo is tried as foo, foo.com and foo.exe.
static void shell_open(void)
{
    const WCHAR *filename;
    WCHAR *env, *name, *entry;
    DWORD size, filename_len, first_error, error;
    BOOL only_missing_candidates = TRUE;

    if (ShellExecuteExW(&opts.sei)) return;

    filename = opts.sei.lpFile;
    first_error = GetLastError();
    size = GetEnvironmentVariableW(TEXT("PATHEXT"), NULL, 0);
    if (size) {
        env = (WCHAR *)malloc((size_t)size * sizeof(WCHAR));
        if (!env) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, filename);
        GetEnvironmentVariableW(TEXT("PATHEXT"), env, size);
        env[size - 1] = 0;

        filename_len = (DWORD)wcslen(filename);
        // size counts PATHEXT's terminator, so even an entry of size - 1 units fits behind the
        // name with a terminator of its own.
        name = (WCHAR *)malloc(((size_t)filename_len + size) * sizeof(WCHAR));
        if (!name) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, filename);
        opts.sei.lpFile = name;

        for (entry = env;;) {
            WCHAR *semi = wcschr(entry, ';');
            size_t entry_len = semi ? (size_t)(semi - entry) : wcslen(entry);

            if (entry_len) {
                memcpy(name, filename, filename_len * sizeof(WCHAR));
                memcpy(name + filename_len, entry, entry_len * sizeof(WCHAR));
                name[filename_len + entry_len] = 0;
                if (ShellExecuteExW(&opts.sei)) return;
                error = GetLastError();
                // Any other error means that a candidate was more than just missing, so
                // first_error is not put back.
                if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) only_missing_candidates = FALSE;
            }
            if (!semi) break;
            entry = semi + 1;
        }
        // A candidate that does not exist says nothing about the target: when
        // no candidate existed, the first attempt's error names the cause.
        if (only_missing_candidates) SetLastError(first_error);
    }
    fatal_string_error(STRING_EXECFAIL, GetLastError(), filename);
}

void launch(void)
{
    DWORD binary_type;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
    HANDLE hJob;
    DWORD exitcode = 0;

    // A parameter string that could not be made must not drop the arguments.
    if (!opts.sei.lpParameters) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, opts.sei.lpFile);

    if (GetBinaryTypeW(opts.sei.lpFile, &binary_type))
        create_process();
    else
        shell_open();

    if (!(opts.sei.fMask & SEE_MASK_NOCLOSEPROCESS)) ExitProcess(0);
    // The shell may have handed the target to a program without starting one.
    if (!opts.sei.hProcess) ExitProcess(0);

    // Ctrl+C is now ignored here, so that the wait can go on to the target's exit code. Child
    // processes inherit this setting, so it must come after the target has been created.
    SetConsoleCtrlHandler(NULL, TRUE);
    hJob = CreateJobObjectA(NULL, NULL);
    memset(&info, 0, sizeof(info));
    // The job handle stays open until this process ends, so ending it during the wait also ends
    // the target. Silent breakaway keeps processes that the target starts out of the job.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(hJob, JobObjectExtendedLimitInformation, &info, sizeof(info));
    AssignProcessToJobObject(hJob, opts.sei.hProcess);
    WaitForSingleObject(opts.sei.hProcess, INFINITE);
    GetExitCodeProcess(opts.sei.hProcess, &exitcode);
    ExitProcess(exitcode);
}
