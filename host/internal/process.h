// SPDX-License-Identifier: MIT
// Processes: images, the spawn, signals of children, jobs.
#pragma once

#include "handles.h"

#include <windows.h>

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moss {

// Signal dispositions at entry, for children (see CreateProcessW).
// Within a process on the layer only the layer changes dispositions (SIGPIPE,
// SIGXFSZ and SIGCHLD at start-up, SIGINT for Ctrl+C); the spawn relies on that.
void record_entry_signals();
bool ignored_at_entry(int sig);
bool handled_at_entry(int sig); // a handler was installed before main (by a sanitizer's runtime)
// A signal's disposition now: ignored, or a handler installed (neither: the default).
struct signal_disposition {
    bool ignored = false, handled = false;
};
signal_disposition current_disposition(int sig);

// What a host file is, for GetBinaryTypeW, CreateProcessW and the shell.
// `pe` is any file that starts with MZ: a PE image of a known machine, or a
// DOS program (SCS_DOS_BINARY, machine 0), which is run by no creator and
// never opened as a document.
enum class image_kind { missing, directory, pe, host_executable, other };
struct image_info {
    image_kind kind = image_kind::missing;
    DWORD binary_type = 0; // SCS_* for pe and host_executable
    WORD machine = 0;      // IMAGE_FILE_MACHINE_*, 0 when unknown
    // The mapped errno of the failed lookup (missing), or of a file that is
    // there but could not be read (not opened, or a read that failed); 0
    // when the file was read.
    DWORD error = 0;
    bool on_layer = false; // an ELF program built on the layer (it carries the layer's note)
    // For an ELF host executable or an x86-64 PE image: the descriptor the
    // inspection read, so that the very file inspected is the one that runs
    // (spawn_request::image, or the runner's image).
    // Null for a script, whose interpreter opens it by name, and for a file
    // that may be executed but not read.
    std::shared_ptr<const fd> file;
};
// The ELF note that marks a program built on the layer (host/entry/main.cpp):
// owner "Moss", this type, and a 4-byte description holding the hand-over's
// version. Only such a program is given a hand-over.
inline constexpr char layer_note_owner[] = "Moss";
inline constexpr uint32_t layer_note_type = 1;
inline constexpr uint32_t layer_note_handover_version = 3;
// What the file at `host` is, read from its first page (and a PE image's
// headers). Each caller inspects for itself: a second inspection of the same
// file in one launch costs an open and a read, below the launch's spread.
image_info inspect_image(const std::string &host);
// Whether the process that runs this image reads and removes a hand-over: a
// program on the layer, or the layer's runner for a PE image. Any other would
// keep the variables in its environment and pass them on to its children.
inline bool takes_handover(const image_info &image) { return image.on_layer || image.kind == image_kind::pe; }
// The machine the layer runs on, as IMAGE_FILE_MACHINE_*.
WORD host_machine();

// One process to start: everything is decided by the caller, the spawn only
// carries it out. Failures are reported synchronously.
struct spawn_request {
    std::string program;             // host path given to execve; a relative one is
                                     // taken against the creator's current directory
    std::shared_ptr<const fd> image; // when set, the file that runs (image_info::file)
    std::vector<std::string> argv;
    // The environment: the host's (child_environment), less the entries
    // that start with one of `env_dropped`, plus `env_extra`.
    std::vector<std::string> env_extra;
    std::vector<std::string_view> env_dropped;
    std::optional<std::string> cwd;   // host path; none: the creator's
    bool new_session = false;         // setsid
    std::optional<int> nice;          // none: the creator's
    bool inherit_descriptors = false; // FALSE: only 0, 1 and 2
    int pass_descriptor = -1;         // one descriptor of the creator's the child keeps
                                      // open across the exec (the image for a runner)
    // With new_session: the child's standard input, output and error, in
    // place of the creator's, and, when it is a terminal, its controlling
    // terminal (a new console's slave side); -1: none.
    int console_descriptor = -1;
};
// The hand-over variables for a child on the layer, to add to its environment.
// `image`: the descriptor the child is to run as its image (a runner's), or -1.
// `name_only`: the command line is the application name alone (the creator
// was given none), which is not split into the child's arguments.
std::vector<std::string> handover_environment(std::u16string_view cmdline, DWORD flags, WORD show, const WCHAR *title,
                                              int image = -1, bool name_only = false);
// The image descriptor handed over to this process, or -1; taken once.
int handed_image_descriptor();
// Starts the process. Returns its process handle, or null with the last error set.
HANDLE spawn_process(const spawn_request &r);
// Reaps the child `pid` (pidfd `pidfd`) when it has ended; `block` waits for
// its end. By the pidfd, else, where waitid(P_PIDFD) is refused, by the pid,
// which stays the child's while it is unreaped (waitid(P_PID), then wait4).
// `code`: the exit code as GetExitCodeProcess gives it. `failed`: no wait
// was possible, errno set.
enum class reap_state { running, ended, failed };
struct reaped {
    reap_state state;
    DWORD code;
};
reaped reap_child(int pidfd, pid_t pid, bool block);
// The object behind a process handle: a child the spawn started, by its pid
// and its pidfd. One whose handle is closed before it has been reaped is
// adopted as an orphan.
struct process_object : object_header {
    process_object(pid_t p, int f);
    ~process_object() override;
    // Collects the exit status once the process has ended; `block` waits for it.
    reap_state collect(bool block);
    // Waits, without reaping, until the process has ended: by its pidfd, else
    // by its pid. False when waitid is refused both ways.
    bool await_end();

    pid_t pid;
    fd pidfd;
    std::mutex lock;
    std::optional<DWORD> exit_code;
};
// The pidfd behind a process handle, or -1 for anything else.
int process_pidfd(HANDLE h);
// A child whose end is nobody's to wait for any more: reaped as it ends, at
// the next process creation or job call, so that it never stays a zombie.
// `in_use` is what it may still use of this process's (a job watcher's stack),
// released once it has been reaped.
void adopt_orphan(fd pidfd, pid_t pid, std::shared_ptr<void> in_use = nullptr);
// Reaps the orphans that have ended since the last look (before each spawn
// and at each job call).
void reap_orphans();
// Closes every job of the process at its end (ExitProcess): kills the members
// that still run where kill-on-close is set, and waits for no watcher.
void end_jobs();
// For a PE image: makes `r` run it through the layer's runner (program, argv
// of the runner and the image, the image's descriptor to pass). The image
// must be one the runner takes (an x86-64 console image that its validator
// passes, on an x86-64 host) and a runner must be found: beside the running
// program, else along the host's PATH, and built on the layer. Returns 0;
// ERROR_BAD_EXE_FORMAT for any other image or where the host has no runner,
// as Windows refuses an image it cannot run; or the error of a read of the
// image or of an inspection of a runner that failed (no descriptor left).
DWORD plan_image_run(spawn_request &r, const std::string &image_host, const image_info &image);
// The first entry of the host's PATH (colon-separated; an empty entry is the
// current directory, as a POSIX shell takes it) where `name` passes `ok`,
// made absolute.
std::optional<std::string> search_host_path(const std::string &name,
                                            const std::function<bool(const std::string &)> &ok);
bool is_executable_file(const std::string &path);
// A program of the layer's own that goes with the running one (the runner,
// the console relay): `name` beside the running program's file (the runner's,
// for an image it runs), else the first along the host's PATH, where it
// passes `ok`.
std::optional<std::string> companion_program(const std::string &name,
                                             const std::function<bool(const std::string &)> &ok);
// The host's argv as recorded by the entry.
const std::vector<std::string> &host_argv();

} // namespace moss
