// SPDX-License-Identifier: MIT
// The runner's bindings as code of the Windows convention calls them: found
// by DLL and name, and what GetProcAddress and FormatMessageW give such code.
#include <windows.h>

#include "moss_host.h"
#include "internal/modules.h"
#include "bind/bind.h"
#include "pe/image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

using moss::pe::find_binding;

namespace {

#define WIN64 __attribute__((ms_abi))
using get_proc_address = FARPROC(WIN64 *)(HMODULE, LPCSTR);
using format_message = DWORD(WIN64 *)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, void *);

template <class F> F binding(const char *dll, const char *name) { return reinterpret_cast<F>(find_binding(dll, name)); }

std::string host_output;
int host_output_routine(const char *s)
{
    host_output += s;
    return 7;
}

} // namespace

TEST(Bindings, AreFoundByDllWithoutRegardToCaseOrSuffixAndByExactName)
{
    void *tick = find_binding("kernel32", "GetTickCount");
    ASSERT_NE(tick, nullptr);
    for (const char *dll : {"KERNEL32.dll", "kernel32.DLL", "Kernel32"})
        EXPECT_EQ(find_binding(dll, "GetTickCount"), tick) << dll;
    EXPECT_EQ(find_binding("kernel32.dl", "GetTickCount"), nullptr);
    // Only ASCII letters fold: every other byte is exact, the dot among them
    // (0x0e is the dot with its 0x20 bit clear).
    using namespace std::string_view_literals;
    for (std::string_view dll : {"KERNEL32\x0e"
                                 "dll"sv,
                                 "kernel32\x0e"
                                 "DLL"sv,
                                 "KERNEL\x13\x12"sv, "kernel32.dll\0"sv})
        EXPECT_EQ(find_binding(dll, "GetTickCount"), nullptr) << dll;
    EXPECT_EQ(find_binding("kernel32", "gettickcount"), nullptr);
    EXPECT_EQ(find_binding("user32", "GetTickCount"), nullptr);
    EXPECT_EQ(find_binding("kernel32", "Beep"), nullptr);
    EXPECT_EQ(find_binding("nosuch.dll", "GetTickCount"), nullptr);
    auto tick_entry = reinterpret_cast<DWORD(WIN64 *)(void)>(tick);
    EXPECT_NE(tick_entry(), 0u);
}

TEST(Bindings, GetProcAddressGivesWindowsConventionEntriesOnly)
{
    auto gpa = binding<get_proc_address>("kernel32", "GetProcAddress");
    ASSERT_NE(gpa, nullptr);
    HMODULE kernel32 = GetModuleHandleA("kernel32"), ntdll = GetModuleHandleA("ntdll");

    auto dos_name = reinterpret_cast<WCHAR *(WIN64 *)(const char *)>(
        reinterpret_cast<void *>(gpa(kernel32, "moss_get_dos_file_name")));
    ASSERT_NE(dos_name, nullptr);
    WCHAR *name = dos_name("/tmp/x");
    EXPECT_EQ(std::u16string(name), u"C:\\tmp\\x");
    HeapFree(GetProcessHeap(), 0, name);
    EXPECT_EQ(reinterpret_cast<void *>(gpa(kernel32, "GetTickCount")), find_binding("kernel32", "GetTickCount"));

    struct refused {
        HMODULE module;
        LPCSTR name;
        DWORD error;
    } cases[] = {
        {kernel32, "NoSuchFunction", 127},
        {kernel32, reinterpret_cast<LPCSTR>(uintptr_t{5}), 127}, // an ordinal
        {ntdll, "__moss_dbg_output", 127},                       // not exported by the host
        {reinterpret_cast<HMODULE>(&host_output), "GetTickCount", ERROR_INVALID_HANDLE},
    };
    for (const refused &c : cases) {
        SetLastError(0);
        EXPECT_EQ(gpa(c.module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// A routine the host exports is a System V function: the image gets an entry
// of its own convention that reaches it with the arguments intact.
TEST(Bindings, NtdllRoutinesTheHostExportsAreReachedThroughAWindowsEntry)
{
    auto gpa = binding<get_proc_address>("kernel32", "GetProcAddress");
    HMODULE ntdll = GetModuleHandleA("ntdll");
    moss_host_register_export("ntdll", "__moss_dbg_output",
                              reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&host_output_routine)));
    auto output = reinterpret_cast<int(WIN64 *)(const char *)>(
        reinterpret_cast<void *>(gpa(ntdll, "__moss_dbg_output")));
    moss_host_clear_exports("ntdll");
    ASSERT_NE(output, nullptr);
    EXPECT_NE(reinterpret_cast<void *>(output), reinterpret_cast<void *>(&host_output_routine));
    host_output.clear();
    EXPECT_EQ(output("a line\n"), 7);
    EXPECT_EQ(host_output, "a line\n");
}

// Inserts from an argument array cross as they are; a va_list of the image's
// cannot be read here, so a message that needs one is refused.
TEST(Bindings, FormatMessageTakesInsertsOnlyFromAnArgumentArray)
{
    auto fm = binding<format_message>("kernel32", "FormatMessageW");
    ASSERT_NE(fm, nullptr);
    WCHAR out[128];
    const WCHAR *inserts[] = {u"tool.exe"};
    const DWORD from_system = FORMAT_MESSAGE_FROM_SYSTEM;
    EXPECT_GT(fm(from_system | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, ERROR_BAD_EXE_FORMAT, 0, out, 128, inserts), 0u);
    EXPECT_EQ(std::u16string(out), u"tool.exe is not a valid Win32 application.\n");

    char windows_va_list[8] = {};
    SetLastError(0);
    EXPECT_EQ(fm(from_system, nullptr, ERROR_BAD_EXE_FORMAT, 0, out, 128, windows_va_list), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_GT(fm(from_system, nullptr, ERROR_FILE_NOT_FOUND, 0, out, 128, windows_va_list), 0u);
    EXPECT_EQ(std::u16string(out), u"The system cannot find the file specified.\n");
}

// The table is for start.exe and the test images: each binding is one that
// an image of theirs imports, or one kept on purpose for the reason given.
TEST(Bindings, TheTableBindsWhatTheImagesImportOrKeepsItForAReason)
{
    const std::string images[] = {std::string(WINDOWS_BUILD_DIR) + "/bin/start.exe",
                                  std::string(PE_FIXTURES) + "/fixture.exe", std::string(PE_FIXTURES) + "/missing.exe",
                                  std::string(PE_FIXTURES) + "/inherit.exe"};
    std::vector<moss::pe::import> imported;
    for (const std::string &path : images) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << path << " is missing: build the Windows build and the test images";
        auto m = moss::pe::load_image(fd, moss::pe::placement::anywhere);
        close(fd);
        ASSERT_TRUE(std::holds_alternative<moss::pe::mapping>(m)) << path << ": " << std::get<moss::pe::fault>(m).what;
        const auto &got = std::get<moss::pe::mapping>(m).imports();
        imported.insert(imported.end(), got.begin(), got.end());
    }
    const std::map<std::string, std::string> kept = {
        {"kernel32!moss_get_dos_file_name", "GetProcAddress gives it (the fixture's \"procs\" asks for it)"},
        {"kernel32!HeapFree", "frees the name that moss_get_dos_file_name gives"},
        {"ucrtbase!memcpy", "the compiler emits calls to it for copies of its own"},
        {"ucrtbase!memset", "the compiler emits calls to it for zeroing of its own"},
    };
    for (const std::string &b : moss::pe::binding_names()) {
        const std::string dll = b.substr(0, b.find('!')), name = b.substr(b.find('!') + 1);
        const bool used = std::any_of(imported.begin(), imported.end(), [&](const moss::pe::import &i) {
            return i.name == name && moss::is_module_name(dll, i.dll);
        });
        if (kept.count(b))
            EXPECT_FALSE(used) << b << " is imported now: it needs no place among the kept";
        else
            EXPECT_TRUE(used) << b << " is bound, but neither start.exe nor a test image imports it";
    }
}
