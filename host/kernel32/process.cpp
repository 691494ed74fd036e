// SPDX-License-Identifier: MIT
// Processes: CreateProcessW over the layer's spawn, waiting for a process
// handle, exit codes, the process-thread attribute list and ExitProcess.
// Described in docs/host-layer.md, "CreateProcessW".
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"
#include "../internal/cmdline.h"
#include "../internal/console_window.h"
#include "../internal/environment.h"
#include "../internal/paths.h"
#include "../internal/handles.h"
#include "../internal/process.h"

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moss {

namespace {

// The thread handle CreateProcessW gives back: nothing to do but be closed.
struct thread_object : object_header {
    thread_object() : object_header(object_kind::thread) {}
};

// The attribute list kept in the caller's buffer.
constexpr uint32_t attribute_list_magic = 0x4d415454; // "MATT"
struct attribute_list {
    uint32_t magic;
    uint32_t count;
    uint32_t has_machine;
    WORD machine;
};

// The nice value for the priority class bits: the lowest priority given wins.
std::optional<int> nice_for(DWORD flags)
{
    static const struct {
        DWORD flag;
        int nice;
    } classes[] = {
        {IDLE_PRIORITY_CLASS, 19},         {BELOW_NORMAL_PRIORITY_CLASS, 10}, {NORMAL_PRIORITY_CLASS, 0},
        {ABOVE_NORMAL_PRIORITY_CLASS, -5}, {HIGH_PRIORITY_CLASS, -10},        {REALTIME_PRIORITY_CLASS, -20},
    };
    std::optional<int> out;
    for (const auto &c : classes)
        if ((flags & c.flag) && (!out || c.nice > *out)) out = c.nice;
    return out;
}

constexpr DWORD priority_flags = IDLE_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS | NORMAL_PRIORITY_CLASS |
                                 ABOVE_NORMAL_PRIORITY_CLASS | HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS;
constexpr DWORD create_unicode_environment = 0x00000400;
constexpr DWORD supported_flags = priority_flags | CREATE_NEW_CONSOLE | CREATE_SEPARATE_WOW_VDM |
                                  CREATE_SHARED_WOW_VDM | EXTENDED_STARTUPINFO_PRESENT | create_unicode_environment;

// The longest command line Win32 passes on: 32767 units with the terminator.
constexpr size_t max_command_line = 32766;

} // namespace

} // namespace moss

using namespace moss;

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, PSIZE_T size)
{
    if (!size || flags) return fail(ERROR_INVALID_PARAMETER);
    SIZE_T needed = sizeof(attribute_list);
    if (!list || *size < needed) {
        *size = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    attribute_list a = {attribute_list_magic, count, 0, 0};
    std::memcpy(list, &a, sizeof a);
    *size = needed;
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attr, PVOID value, SIZE_T size,
                               PVOID prev, PSIZE_T ret)
{
    (void)prev;
    (void)ret;
    if (!list || flags || !value) return fail(ERROR_INVALID_PARAMETER);
    attribute_list a;
    std::memcpy(&a, list, sizeof a);
    if (a.magic != attribute_list_magic) return fail(ERROR_INVALID_PARAMETER);
    if (attr != PROC_THREAD_ATTRIBUTE_MACHINE_TYPE) return fail(ERROR_NOT_SUPPORTED);
    if (size != sizeof(WORD)) return fail(ERROR_INVALID_PARAMETER);
    if (!a.has_machine && a.count == 0) return fail(ERROR_INSUFFICIENT_BUFFER);
    a.has_machine = 1;
    std::memcpy(&a.machine, value, sizeof(WORD));
    std::memcpy(list, &a, sizeof a);
    return TRUE;
}

BOOL CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES process_attr, LPSECURITY_ATTRIBUTES thread_attr,
                    BOOL inherit, DWORD flags, LPVOID env, LPCWSTR cwd, LPSTARTUPINFOW startup,
                    LPPROCESS_INFORMATION info)
{
    (void)process_attr;
    (void)thread_attr;
    if (!startup || !info || (!app && !cmdline)) return fail(ERROR_INVALID_PARAMETER);
    // An environment block of the caller's is not supported: the child gets the host's.
    if (env || (flags & ~supported_flags)) return fail(ERROR_INVALID_PARAMETER);

    // Without a command line the child's is the application name, and it gets no arguments.
    std::u16string line = cmdline ? std::u16string(cmdline) : std::u16string(app);
    if (line.size() > max_command_line) return fail(ERROR_FILENAME_EXCED_RANGE);
    std::vector<std::u16string> words = cmdline ? split_command_line(line) : std::vector<std::u16string>{line};
    std::u16string name = app ? std::u16string(app) : words[0];
    // The first word of a command line never holds a quote; an application name may.
    if (quote_in_name(name)) return fail(ERROR_INVALID_NAME);

    DWORD error = ERROR_PATH_NOT_FOUND;
    std::optional<std::string> program = host_path(name, &error);
    if (!program) return fail(error);

    image_info image = inspect_image(*program);
    // Not reached, or not read: that failure's own error.
    if (image.error) return fail(image.error);
    // A PE image runs through the runner, when it is one the runner takes.
    spawn_request r;
    if (image.kind == image_kind::pe) {
        if (DWORD error = plan_image_run(r, *program, image)) return fail(error);
    } else {
        r.program = *program;
        r.image = image.file;
        r.argv.push_back(*program);
    }

    if (flags & EXTENDED_STARTUPINFO_PRESENT) {
        if (startup->cb < sizeof(STARTUPINFOEXW)) return fail(ERROR_INVALID_PARAMETER);
        auto *list = reinterpret_cast<STARTUPINFOEXW *>(startup)->lpAttributeList;
        if (list) {
            attribute_list a;
            std::memcpy(&a, list, sizeof a);
            if (a.magic != attribute_list_magic) return fail(ERROR_INVALID_PARAMETER);
            // A script runs on the machine of the host.
            if (a.has_machine && (image.kind == image_kind::host_executable || image.kind == image_kind::pe) &&
                a.machine != image.machine)
                return fail(ERROR_NOT_SUPPORTED);
        }
    }

    for (size_t i = 1; i < words.size(); i++) r.argv.push_back(utf16_to_utf8(words[i]));
    if (cwd) {
        if (quote_in_name(cwd)) return fail(ERROR_INVALID_NAME);
        std::optional<std::string> dir = host_path(cwd, &error);
        struct stat st;
        if (!dir || ::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
        r.cwd = *dir;
    }
    r.new_session = flags & CREATE_NEW_CONSOLE;
    r.nice = nice_for(flags);
    r.inherit_descriptors = inherit;
    // Without a command line the child's is the application name as given,
    // which it takes whole, however it would split.
    if (takes_handover(image))
        r.env_extra = handover_environment(line, startup->dwFlags, startup->wShowWindow, startup->lpTitle,
                                           r.pass_descriptor, !cmdline);

    // A new console's window is titled lpTitle, else the application name.
    const WORD show = (startup->dwFlags & STARTF_USESHOWWINDOW) ? startup->wShowWindow : (WORD)SW_SHOWNORMAL;
    HANDLE process = spawn_in_console(r, startup->lpTitle ? std::u16string_view(startup->lpTitle) : name, show);
    if (!process) return FALSE;
    auto *p = object_as<process_object>(process, object_kind::process);
    info->hProcess = process;
    info->hThread = handle_from_object(new thread_object());
    info->dwProcessId = (DWORD)p->pid;
    info->dwThreadId = (DWORD)p->pid; // the main thread's id is the pid
    return TRUE;
}

namespace moss {
namespace {

using wait_clock = std::chrono::steady_clock;

// What is left of a wait until `deadline`, in whole milliseconds, never below zero.
std::chrono::milliseconds left_until(wait_clock::time_point deadline)
{
    using namespace std::chrono;
    return std::max(duration_cast<milliseconds>(deadline - wait_clock::now()), milliseconds(0));
}

// The wait where poll on the pidfd fails: a waitid that blocks until the end
// (INFINITE), else a look at the child every few milliseconds.
DWORD wait_without_poll(process_object &p, DWORD timeout, wait_clock::time_point deadline)
{
    using namespace std::chrono;
    bool may_block = timeout == INFINITE;
    auto step = milliseconds(1);
    for (;;) {
        reap_state s = p.collect(false);
        if (s == reap_state::ended) return WAIT_OBJECT_0;
        if (s == reap_state::failed) {
            fail_errno();
            return WAIT_FAILED;
        }
        if (may_block) {
            may_block = p.await_end();
            continue;
        }
        auto pause = step;
        if (timeout != INFINITE) {
            const milliseconds left = left_until(deadline);
            if (left == milliseconds(0)) return WAIT_TIMEOUT;
            pause = std::min(pause, left);
        }
        timespec ts = {0, (long)duration_cast<nanoseconds>(pause).count()};
        ::nanosleep(&ts, nullptr);
        step = std::min(step * 2, milliseconds(10));
    }
}

} // namespace
} // namespace moss

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout)
{
    auto *p = object_as<process_object>(handle, object_kind::process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    reap_state now = p->collect(false);
    if (now == reap_state::ended) return WAIT_OBJECT_0;
    const auto deadline = timeout == INFINITE ? wait_clock::time_point()
                                              : wait_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        const int wait_ms = timeout == INFINITE ? -1 : (int)std::min<long long>(left_until(deadline).count(), INT_MAX);
        pollfd pfd = {p->pidfd.get(), POLLIN, 0};
        int r = ::poll(&pfd, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        // poll refused (a filter): the wait goes on without it.
        if (r < 0) return wait_without_poll(*p, timeout, deadline);
        if (r > 0) {
            if (p->collect(true) == reap_state::ended) return WAIT_OBJECT_0;
            fail_errno();
            return WAIT_FAILED;
        }
        if (timeout != INFINITE && wait_ms == 0) return WAIT_TIMEOUT;
    }
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD code)
{
    auto *p = object_as<process_object>(process, object_kind::process);
    if (!p) return fail(ERROR_INVALID_HANDLE);
    if (!code) return fail(ERROR_INVALID_PARAMETER);
    *code = p->collect(false) == reap_state::ended ? *p->exit_code : (DWORD)STILL_ACTIVE;
    return TRUE;
}

// The host passes on only the low 8 bits of the code.
void ExitProcess(UINT code)
{
    fflush(nullptr);
    end_jobs();
    _exit((int)code);
}
