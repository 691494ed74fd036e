// SPDX-License-Identifier: MIT
// The bindings of a Windows image's imports to the layer, and the one table
// that names them.
//
// Code in the image calls with the Windows x64 convention: arguments in rcx,
// rdx, r8 and r9, then on the stack above 32 bytes of home space the caller
// reserves; rsi, rdi and xmm6 to xmm15 preserved by the callee, which System V
// code is free to change. The layer is System V code. Every binding is
// therefore a small function of the Windows convention (GCC's ms_abi) that
// takes the arguments as the image passes them and calls the layer's
// function: the compiler saves and restores what the conventions disagree on.
// One template makes that entry for every plain function; the few calls whose
// arguments cannot cross as they are (a Windows va_list, a pointer to one, a
// function pointer handed back to the image) have a function of their own
// here that puts them in the form the layer takes.
//
// A binding exists only for a function whose signature is the same on both
// sides: no `long` (32 bits on Windows, 64 here), no variadic function, no
// callback into the image.
#include <windows.h>
#include <shellapi.h>

#include "bind.h"
#include "../pe/image.h"

#include "../internal/errors.h"
#include "../internal/modules.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

WCHAR *moss_get_dos_file_name(const char *unix_name);
// The runtime's start-up calls (host/ucrt/startup.cpp).
extern "C" {
int _configure_wide_argv(int mode);
int _initialize_wide_environment(void);
WCHAR **_get_initial_wide_environment(void);
void _set_app_type(int type);
}

namespace moss::pe {

namespace {

#define MOSS_WIN64 __attribute__((ms_abi))

// The Windows-convention entry of the layer's function F.
template <auto F> struct win64;
template <class R, class... A, bool E, R (*F)(A...) noexcept(E)> struct win64<F> {
    static MOSS_WIN64 R entry(A... a) { return F(a...); }
};
template <auto F> void *entry_of() { return reinterpret_cast<void *>(&win64<F>::entry); }

// ---- the calls that need a form of their own -------------------------------

// An insert read from a va_list could only be read as the image's compiler
// laid it out; the layer reads a System V one. Inserts from an argument array
// are plain pointers and cross as they are; without one the message may
// still be formatted when it has no inserts, and one with inserts is refused
// (ERROR_INVALID_PARAMETER), as the layer refuses inserts with no arguments.
DWORD format_message(DWORD flags, LPCVOID source, DWORD id, DWORD lang, LPWSTR buffer, DWORD size, void *args)
{
    if (!(flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)) args = nullptr;
    return FormatMessageW(flags, source, id, lang, buffer, size, static_cast<va_list *>(args));
}

// ntdll's diagnostic routines, where the host exports them: the layer's
// export is a System V function, so the image gets an entry of its own
// convention that calls it. The export is taken when the image asks for it.
template <int N, class R, class... A> struct host_routine {
    static inline std::atomic<R (*)(A...)> target{nullptr};
    static MOSS_WIN64 R entry(A... a) { return target.load(std::memory_order_acquire)(a...); }
    static void *bind(FARPROC host)
    {
        target.store(reinterpret_cast<R (*)(A...)>(reinterpret_cast<void *>(host)), std::memory_order_release);
        return reinterpret_cast<void *>(&entry);
    }
};
struct routine {
    const char *name;
    void *(*bind)(FARPROC host);
};
const routine ntdll_routines[] = {
    {"__moss_dbg_get_channel_flags", &host_routine<0, unsigned char, void *>::bind},
    {"__moss_dbg_strdup", &host_routine<1, const char *, const char *>::bind},
    {"__moss_dbg_output", &host_routine<2, int, const char *>::bind},
    {"__moss_dbg_header", &host_routine<3, int, int, void *, const char *>::bind},
};

bool is_module(HMODULE module, const char *name) { return module && GetModuleHandleA(name) == module; }

// What the image gets must be callable with its convention: a binding of the
// table, or one of ntdll's routines that the host exports. Nothing else,
// whatever else the layer's modules hold.
FARPROC proc_address(HMODULE module, LPCSTR name)
{
    constexpr DWORD error_proc_not_found = 127;
    if (reinterpret_cast<uintptr_t>(name) <= 0xffff) return fail(error_proc_not_found), nullptr; // an ordinal
    for (const char *dll : {"kernel32", "user32", "shell32"})
        if (is_module(module, dll)) {
            if (void *entry = find_binding(dll, name)) return reinterpret_cast<FARPROC>(entry);
            return fail(error_proc_not_found), nullptr;
        }
    if (is_module(module, "ntdll")) {
        FARPROC host = GetProcAddress(module, name);
        for (const routine &r : ntdll_routines)
            if (host && std::strcmp(r.name, name) == 0) return reinterpret_cast<FARPROC>(r.bind(host));
        return fail(error_proc_not_found), nullptr;
    }
    return fail(ERROR_INVALID_HANDLE), nullptr;
}

// ---- the table ---------------------------------------------------------------

struct binding {
    std::string_view dll; // lower case, without ".dll"
    std::string_view name;
    void *entry;
};

#define PLAIN(dll, f)           \
    {                           \
        dll, #f, entry_of<&f>() \
    }
#define PLAIN_AS(dll, f, type)                     \
    {                                              \
        dll, #f, entry_of<static_cast<type>(&f)>() \
    }
#define OWN(dll, name, f)         \
    {                             \
        dll, name, entry_of<&f>() \
    }

const binding bindings[] = {
    PLAIN("kernel32", AssignProcessToJobObject),
    PLAIN("kernel32", CloseHandle),
    PLAIN("kernel32", CompareStringW),
    PLAIN("kernel32", CreateJobObjectA),
    PLAIN("kernel32", CreateProcessW),
    PLAIN("kernel32", ExitProcess),
    PLAIN("kernel32", FindClose),
    PLAIN("kernel32", FindFirstFileW),
    OWN("kernel32", "FormatMessageW", format_message),
    PLAIN("kernel32", GetBinaryTypeW),
    PLAIN("kernel32", GetCommandLineW),
    PLAIN("kernel32", GetCurrentProcessId),
    PLAIN("kernel32", GetCurrentThreadId),
    PLAIN("kernel32", GetEnvironmentVariableW),
    PLAIN("kernel32", GetExitCodeProcess),
    PLAIN("kernel32", GetFileAttributesW),
    PLAIN("kernel32", GetFullPathNameW),
    PLAIN("kernel32", GetLastError),
    PLAIN("kernel32", GetModuleHandleA),
    PLAIN("kernel32", GetModuleHandleW),
    PLAIN("kernel32", GetOEMCP),
    OWN("kernel32", "GetProcAddress", proc_address),
    PLAIN("kernel32", GetProcessHeap),
    PLAIN("kernel32", GetStdHandle),
    PLAIN("kernel32", GetTickCount),
    PLAIN("kernel32", HeapAlloc),
    PLAIN("kernel32", HeapFree),
    PLAIN("kernel32", HeapReAlloc),
    PLAIN("kernel32", InitializeProcThreadAttributeList),
    PLAIN("kernel32", IsBadStringPtrW),
    PLAIN("kernel32", LocalFree),
    PLAIN("kernel32", SetConsoleCtrlHandler),
    PLAIN("kernel32", SetInformationJobObject),
    PLAIN("kernel32", SetLastError),
    PLAIN("kernel32", UpdateProcThreadAttribute),
    PLAIN("kernel32", WaitForSingleObject),
    PLAIN("kernel32", WideCharToMultiByte),
    PLAIN("kernel32", WriteConsoleW),
    PLAIN("kernel32", WriteFile),
    PLAIN("kernel32", moss_get_dos_file_name),
    PLAIN("user32", LoadStringW),
    PLAIN("shell32", ShellExecuteExW),
    PLAIN("ucrtbase", __acrt_iob_func),
    PLAIN("ucrtbase", __p___argc),
    PLAIN("ucrtbase", __p___wargv),
    PLAIN("ucrtbase", __stdio_common_vsprintf),
    PLAIN("ucrtbase", __stdio_common_vswprintf),
    PLAIN("ucrtbase", _configure_wide_argv),
    PLAIN("ucrtbase", _get_initial_wide_environment),
    PLAIN("ucrtbase", _initialize_wide_environment),
    PLAIN("ucrtbase", _set_app_type),
    PLAIN("ucrtbase", _strdup),
    PLAIN("ucrtbase", _wcsdup),
    PLAIN("ucrtbase", exit),
    PLAIN("ucrtbase", free),
    PLAIN("ucrtbase", fwrite),
    PLAIN("ucrtbase", getenv),
    PLAIN("ucrtbase", malloc),
    PLAIN("ucrtbase", memcmp),
    PLAIN("ucrtbase", memcpy),
    PLAIN("ucrtbase", memmove),
    PLAIN("ucrtbase", memset),
    PLAIN_AS("ucrtbase", strchr, const char *(*)(const char *, int)),
    PLAIN("ucrtbase", strcmp),
    PLAIN("ucrtbase", strcpy),
    PLAIN("ucrtbase", strlen),
    PLAIN_AS("ucrtbase", strpbrk, const char *(*)(const char *, const char *)),
    PLAIN_AS("ucrtbase", wcschr, WCHAR *(*)(const WCHAR *, WCHAR)),
    PLAIN_AS("ucrtbase", wcslen, size_t (*)(const WCHAR *)),
    PLAIN_AS("ucrtbase", wcspbrk, WCHAR *(*)(const WCHAR *, const WCHAR *)),
    PLAIN_AS("ucrtbase", wcsrchr, WCHAR *(*)(const WCHAR *, WCHAR)),
};

#undef PLAIN
#undef PLAIN_AS
#undef OWN

} // namespace

// The table is small and a lookup is made once per import: a pass over it,
// comparing the lengths first.
void *find_binding(std::string_view dll, std::string_view name)
{
    for (const binding &b : bindings)
        if (b.name.size() == name.size() && name == b.name && is_module_name(b.dll, dll)) return b.entry;
    return nullptr;
}

std::vector<std::string> binding_names()
{
    std::vector<std::string> out;
    for (const binding &b : bindings) out.push_back(std::string(b.dll) + "!" + std::string(b.name));
    return out;
}

std::vector<std::string> bind_imports(mapping &image)
{
    std::vector<std::string> missing;
    std::vector<std::pair<uint32_t, void *>> slots;
    for (const import &i : image.imports()) {
        if (void *entry = find_binding(i.dll, i.name))
            slots.emplace_back(i.slot_rva, entry);
        else
            missing.push_back(i.dll + "!" + i.name);
    }
    if (missing.empty())
        for (const auto &[rva, entry] : slots) image.set_slot(rva, reinterpret_cast<uint64_t>(entry));
    return missing;
}

} // namespace moss::pe
