// Internal interface of the host layer: helpers its modules share. Modern C++
// inside; the Win32 signatures are only at the layer's edge.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace moss {

// ---- text ------------------------------------------------------------------
// Host bytes <-> UTF-16, lossless both ways: valid UTF-8 as usual, each byte
// not part of valid UTF-8 as one lone low surrogate U+DC80..U+DCFF, which turns
// back into that byte. Every place the layer meets the host uses these. On the
// way out, an unpaired surrogate other than those (text no host gave) becomes
// U+FFFD's bytes: no byte string stands for it.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
// The code page's UTF-8 (65001, and ANSI and OEM), as Windows converts it:
// each invalid sequence, and each unpaired surrogate, becomes U+FFFD.
std::u16string utf8_to_utf16_replacing(std::string_view s);
std::string utf16_to_utf8_replacing(std::u16string_view s);
// Case folding of one unit by the built-in simple upper-case mapping (the same
// in every locale). No unit outside ASCII folds into ASCII, and surrogates,
// the escapes of host bytes among them, fold only to themselves.
char16_t fold_case(char16_t c);
bool equal_ignore_case(std::u16string_view a, std::u16string_view b);
bool equal_ignore_case_utf8(std::string_view a, std::string_view b);
// True when every byte of `s` is ASCII.
inline bool is_ascii(std::string_view s)
{
    for (char c : s)
        if ((unsigned char)c >= 0x80) return false;
    return true;
}
// The code point at s[i]: a surrogate pair's, with `i` moved onto its second
// unit, else the unit itself (a lone surrogate stays one, for the caller).
inline char32_t code_point_at(const char16_t *s, size_t n, size_t &i)
{
    const char32_t u = s[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff)
        return 0x10000 + ((u - 0xd800) << 10) + (s[++i] - 0xdc00);
    return u;
}
// Writes code point `cp` as UTF-8 (1 to 4 bytes), one byte at a time to `put`.
// Every UTF-8 writer of the layer uses this, each with its own sink.
template <class Put> void put_utf8(char32_t cp, Put &&put)
{
    if (cp < 0x80)
        put((char)cp);
    else if (cp < 0x800) {
        put((char)(0xc0 | (cp >> 6)));
        put((char)(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        put((char)(0xe0 | (cp >> 12)));
        put((char)(0x80 | ((cp >> 6) & 0x3f)));
        put((char)(0x80 | (cp & 0x3f)));
    } else {
        put((char)(0xf0 | (cp >> 18)));
        put((char)(0x80 | ((cp >> 12) & 0x3f)));
        put((char)(0x80 | ((cp >> 6) & 0x3f)));
        put((char)(0x80 | (cp & 0x3f)));
    }
}

// ---- errors ----------------------------------------------------------------
// Win32 codes that only the errno map gives (the rest are in windows.h).
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_BAD_UNIT = 20;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
// The Win32 error for an errno value.
DWORD error_from_errno(int err);
// Sets the thread's last error from errno and returns FALSE, for `return fail_errno();`.
BOOL fail_errno();
BOOL fail(DWORD error);
// The system's text for an error code, as FormatMessageW gives it without
// inserts, or null when it has none. Static: reading it needs no memory.
const char16_t *system_message(DWORD code);
// Ends the process as the program ends when memory for its work cannot be had:
// string 103 of its string table, ": ", the system's text for
// ERROR_OUTOFMEMORY and "\n" on standard output, exit code 1. Needs no heap.
// The host entry makes it the handler of every failed operator new, and the
// runtime's start-up calls it when its own allocations fail (ucrt/startup.cpp).
[[noreturn]] void out_of_memory();

// ---- command lines -----------------------------------------------------------
// Splits a command line by the C runtime's rules (argv[0] by its own rule).
std::vector<std::u16string> split_command_line(std::u16string_view cmdline);
// Splits arguments only: every argument by the rules of argv[1..].
std::vector<std::u16string> split_arguments(std::u16string_view args);
// Quotes one argument so that split_command_line gives it back unchanged.
std::u16string quote_argument(std::u16string_view arg);

// ---- environment -------------------------------------------------------------
// Names of the layer's private hand-over variables; never seen by a child.
inline constexpr const char *handover_cmdline = "__MOSS_HANDOVER_CMDLINE";
inline constexpr const char *handover_startup = "__MOSS_HANDOVER_STARTUP";
// The pid of the process a hand-over is meant for: a host program between two
// programs on the layer must not pass its own hand-over on to the second.
inline constexpr const char *handover_pid = "__MOSS_HANDOVER_PID";
bool is_handover_variable(std::string_view entry);
// The environment a child gets: the host's, less the hand-over variables, plus `extra`.
std::vector<std::string> child_environment(const std::vector<std::string> &extra = {});
// Encoding of UTF-16 text for the hand-over, exact for any unit and at most 3
// bytes a unit: UTF-8, with each unpaired surrogate in the 3-byte form UTF-8
// would give its value (which valid UTF-8 never holds) and a NUL unit as C0 80.
// Decoding refuses anything else.
std::string encode_units(std::u16string_view s);
std::optional<std::u16string> decode_units(std::string_view s);
// The startup fields of the hand-over ("flags,show,title"), and back.
std::string encode_startup(DWORD flags, WORD show, const WCHAR *title);

// What the creator handed over for GetStartupInfoW, when it was a layer program.
struct startup_handover {
    DWORD flags = 0;
    WORD show = 0;
    std::optional<std::u16string> title;
};
std::optional<startup_handover> decode_startup(std::string_view s);
const startup_handover &inherited_startup();

// ---- paths -----------------------------------------------------------------
// The host path that a DOS path names, with case-insensitive matching of each
// missing component. Empty with `*error` set when it names nothing on the host
// (another drive, a UNC name): ERROR_PATH_NOT_FOUND.
// `\\?\C:\...` and `\\.\C:\...` (either slash) name drive C: too; after `\\?\`
// the segments are taken as they stand (trailing dots and blanks kept).
// `probe`, when given, gets what a stat (links followed) of the result gives,
// so that the caller need not look the name up again.
struct host_probe {
    int err = 0;             // 0: `st` holds the stat; else its errno
    struct ::stat st = {};
    bool parent_dir = false; // with ENOENT: the parent is known to be a directory
};
std::optional<std::string> host_path(std::u16string_view dos, DWORD *error, host_probe *probe = nullptr);
// The DOS path (C:\...) of an absolute host path, lexically.
std::u16string dos_path_from_host(std::string_view host);
// The entries of a host directory as one read saw them, "." and ".." included,
// in the host's order (dircache.cpp). Immutable once made.
struct dir_listing {
    std::string names; // every name followed by a NUL
    template <class F> void each(F &&f) const
    {
        const std::string_view all(names);
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\0', at);
            f(all.substr(at, end - at));
            at = end + 1;
        }
    }
};
// The listing of directory `dir` (a host path, links followed): kept from an
// earlier read while the directory's stat shows no change, else read now.
// `known`, when given, is a stat of `dir` the caller has just made. Null with
// errno set (as open or the read left it) when it cannot be read.
std::shared_ptr<const dir_listing> read_listing(const std::string &dir, const struct ::stat *known = nullptr);
// No Win32 file name holds a double quote; a host name may. Process creation,
// the binary type and the shell refuse such a name with ERROR_INVALID_NAME, as
// a command line made from it would split differently.
inline bool quote_in_name(std::u16string_view name) { return name.find(u'"') != std::u16string_view::npos; }

// ---- descriptors -------------------------------------------------------------
// An owned descriptor, closed on destruction.
class fd {
public:
    fd() = default;
    explicit fd(int v) : v_(v) {}
    fd(const fd &) = delete;
    fd &operator=(const fd &) = delete;
    fd(fd &&o) noexcept : v_(o.release()) {}
    fd &operator=(fd &&o) noexcept;
    ~fd();
    int get() const { return v_; }
    int release() { int v = v_; v_ = -1; return v; }
    explicit operator bool() const { return v_ >= 0; }
private:
    int v_ = -1;
};

// Code that runs in a child made by clone(CLONE_VM), in the creator's memory:
// never instrumented (a sanitizer's bookkeeping is the creator's), and making
// system calls only through raw_syscall, which never writes errno (the errno
// of a thread of the creator that may be running).
#define MOSS_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))
// A system call: its result, or -errno. Touches no C library state.
long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);
// Sets a signal's disposition to ignored or the default, by raw_syscall.
void raw_set_signal(int sig, bool ignore);

// Makes every descriptor from `lowest` up close-on-exec (`close_them` false) or
// closes it (true), all but `keep` (-1: none). System calls only (raw_syscall),
// so that a child of clone(CLONE_VM) may call it. Depends neither on
// close_range (absent before Linux 5.9, without CLOSE_RANGE_CLOEXEC before
// 5.11, or refused by a seccomp filter) nor on RLIMIT_NOFILE: without it the
// descriptors are found in /proc/self/fd, and only without /proc as well is
// every number up to `limit` tried (see descriptor_sweep_limit).
void sweep_descriptors(int lowest, int keep, bool close_them, int limit);
// The bound of that last resort: the larger of the soft and hard RLIMIT_NOFILE
// limits, at most 1 << 20 (the kernel's default fs.nr_open). Read before a fork.
int descriptor_sweep_limit();

// ---- processes and handles -----------------------------------------------------
// Kernel objects behind HANDLEs. Process handles and job handles are objects of
// the layer; the standard handles are small tagged values.
// Every object behind a HANDLE derives from object_header; CloseHandle deletes
// it. The standard handles are small values that stand for descriptors 0-2.
enum class object_kind { process, job, find, thread };
struct object_header {
    explicit object_header(object_kind k);
    object_header(const object_header &) = delete;
    object_header &operator=(const object_header &) = delete;
    virtual ~object_header();
    object_kind kind;
};
inline HANDLE handle_from_object(object_header *o) { return static_cast<HANDLE>(o); }
// The object behind `h`, or null for a descriptor handle, a null or an invalid one.
object_header *object_from_handle(HANDLE h);
template <class T> T *object_as(HANDLE h, object_kind k)
{
    object_header *o = object_from_handle(h);
    return o && o->kind == k ? static_cast<T *>(o) : nullptr;
}
// Descriptor handles: GetStdHandle's values.
HANDLE handle_from_fd(int fd);
int fd_from_handle(HANDLE h); // -1 when `h` is not a descriptor handle

// Signal dispositions at entry, for children (see CreateProcessW).
// Within a process on the layer only the layer changes dispositions (SIGPIPE
// and SIGCHLD at start-up, SIGINT for Ctrl+C); the spawn relies on that.
void record_entry_signals();
bool ignored_at_entry(int sig);
bool handled_at_entry(int sig); // a handler was installed before main (a sanitizer's)

// ---- images and process creation (binary_type.cpp, spawn.cpp, process.cpp) ----
// What a host file is, for GetBinaryTypeW, CreateProcessW and the shell.
enum class image_kind { missing, directory, pe, host_executable, other };
struct image_info {
    image_kind kind = image_kind::missing;
    DWORD binary_type = 0; // SCS_* for pe and host_executable
    WORD machine = 0;      // IMAGE_FILE_MACHINE_*, 0 when unknown
    DWORD error = 0;       // for missing: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
    bool on_layer = false; // an ELF program built on the layer (it carries the layer's note)
    // For an ELF host executable: the descriptor the inspection read, so that
    // the very file inspected is the one that runs (spawn_request::image).
    // Null for a script, whose interpreter opens it by name, and for a file
    // that may be executed but not read.
    std::shared_ptr<const fd> file;
};
// The ELF note that marks a program built on the layer (host/entry/main.cpp):
// owner "Moss", this type, and a 4-byte description holding the hand-over's
// version. Only such a program is given a hand-over.
inline constexpr char layer_note_owner[] = "Moss";
inline constexpr uint32_t layer_note_type = 1;
inline constexpr uint32_t layer_note_handover_version = 2;
image_info inspect_image(const std::string &host);
// The inspection for a process creation: the answer GetBinaryTypeW kept for
// the same host path, when the name still leads to the file it read, else a
// fresh inspection. Either way the header is read once per launch.
image_info inspect_for_creation(const std::string &host);
// The machine the layer runs on, as IMAGE_FILE_MACHINE_*.
WORD host_machine();

// One process to start: everything is decided by the caller, the spawn only
// carries it out. Failures are reported synchronously.
struct spawn_request {
    std::string program;              // host path given to execve; a relative one is
                                      // taken against the creator's current directory
    std::shared_ptr<const fd> image;  // when set, the file that runs (image_info::file)
    std::vector<std::string> argv;
    std::vector<std::string> env;     // the complete environment
    std::optional<std::string> cwd;   // host path; none: the creator's
    bool new_session = false;         // setsid
    std::optional<int> nice;          // none: the creator's
    bool inherit_descriptors = false; // FALSE: only 0, 1 and 2
};
// The hand-over variables for a child on the layer, to add to its environment.
std::vector<std::string> handover_environment(std::u16string_view cmdline, DWORD flags, WORD show,
                                              const WCHAR *title);
// Starts the process. Returns its process handle, or null with the last error set.
HANDLE spawn_process(const spawn_request &r);
// The pidfd behind a process handle, or -1 for anything else.
int process_pidfd(HANDLE h);
// A new process handle for a child just started; takes ownership of `pidfd`.
HANDLE new_process_handle(int pid, int pidfd);
// A child whose end is nobody's to wait for any more: reaped as it ends, at
// the next process creation, so that it never stays a zombie.
void adopt_orphan(fd pidfd);
// Closes every job of the process and reaps its watcher (ExitProcess).
void end_jobs();
// The host's argv as recorded by the entry.
const std::vector<std::string> &host_argv();

} // namespace moss
