// SPDX-License-Identifier: MIT
// What GetBinaryTypeW says a file is, and the errors of an inspection that
// cannot reach or read its file: GetBinaryTypeW and the shell's lookup give
// the host's reason, through the errno map.
#include <windows.h>
#include <shellapi.h>
#include "internal/text.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

DWORD binary_type_error(const std::u16string &name)
{
    DWORD type = 0;
    SetLastError(0);
    return GetBinaryTypeW(name.c_str(), &type) ? 0 : GetLastError();
}

DWORD shell_error(const std::u16string &name)
{
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.lpFile = name.c_str();
    info.nShow = SW_SHOWNORMAL;
    SetLastError(0);
    return ShellExecuteExW(&info) ? 0 : GetLastError();
}

// `f`'s error for `name` as another user than root, who searches any
// directory: in a child that becomes nobody, which reports it as its status.
DWORD as_other_user(DWORD (*f)(const std::u16string &), const std::u16string &name)
{
    if (geteuid() != 0) return f(name);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(255);
        _exit((int)std::min<DWORD>(f(name), 254));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? (DWORD)WEXITSTATUS(st) : 255;
}

} // namespace

TEST(BinaryType, ATargetThatCannotBeReachedGivesTheHostsReason)
{
    temp_dir d;
    std::filesystem::permissions(d.path(), std::filesystem::perms(0755));
    std::string locked = d.mkdir("locked");
    d.write("locked/prog", "#!/bin/sh\n", 0755);
    std::filesystem::permissions(locked, std::filesystem::perms(geteuid() == 0 ? 0700 : 0));
    d.write("file", "");
    std::filesystem::create_symlink("loop", d / "loop");
    std::filesystem::create_symlink("b", d / "a");
    std::filesystem::create_symlink("a", d / "b");
    std::string deep = d.path();
    while (deep.size() <= 4096) deep += "/" + std::string(200, 'd');
    const struct {
        std::string host;
        DWORD error;
        bool other_user;
    } cases[] = {
        {locked + "/prog", ERROR_ACCESS_DENIED, true},
        {d / "loop", ERROR_INVALID_NAME, false},
        {d / "a", ERROR_INVALID_NAME, false},
        {d / "loop/x", ERROR_INVALID_NAME, false},
        {d / std::string(300, 'n'), ERROR_FILENAME_EXCED_RANGE, false},
        {deep, ERROR_FILENAME_EXCED_RANGE, false},
        {d / "missing", ERROR_FILE_NOT_FOUND, false},
        {d / "file/x", ERROR_PATH_NOT_FOUND, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.substr(0, 200));
        const std::u16string name = moss::utf8_to_utf16(dos(c.host));
        EXPECT_EQ(c.other_user ? as_other_user(binary_type_error, name) : binary_type_error(name), c.error);
        // The shell's lookup fails alike; a missing path is a missing file to it.
        const DWORD shell = c.error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : c.error;
        EXPECT_EQ(c.other_user ? as_other_user(shell_error, name) : shell_error(name), shell);
    }
    std::filesystem::permissions(locked, std::filesystem::perms(0700));
}

namespace {

// A file's image header: MZ, e_lfanew at 0x3c leading to the PE signature and
// the machine at 0x80. The inspection reads no further than the machine.
std::string pe_header(uint16_t machine)
{
    std::string pe(0x100, '\0');
    pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = (char)0x80;
    pe.replace(0x80, 6, std::string("PE\0\0", 4) + (char)(machine & 0xff) + (char)(machine >> 8));
    return pe;
}

// Files that start with MZ but hold no PE image of a known machine.
std::vector<std::pair<const char *, std::string>> dos_programs()
{
    const std::string pe = pe_header(0x8664);
    auto with = [&pe](size_t at, const std::string &bytes) { return std::string(pe).replace(at, bytes.size(), bytes); };
    return {
        {"MZ alone", "MZ"},
        {"a DOS header only", pe.substr(0, 0x40)},
        {"a bad PE signature", with(0x80, "PX")},
        {"e_lfanew past the end", with(0x3c, std::string("\x00\x10\x00\x00", 4))},
        {"e_lfanew cut short", pe.substr(0, 0x3e)},
        {"an unknown machine", pe_header(0x1234)},
    };
}

} // namespace

// What GetBinaryTypeW says of each kind of file: an image by its machine, a
// DOS program for any other MZ file, a host executable by its ELF class, and
// nothing else.
TEST(BinaryType, EachKindOfFileHasItsBinaryType)
{
    temp_dir d;
    const struct {
        std::string what, bytes;
        unsigned mode;
        std::optional<DWORD> type; // else ERROR_BAD_EXE_FORMAT
    } cases[] = {
        {"AMD64", pe_header(0x8664), 0644, SCS_64BIT_BINARY},
        {"ARM64", pe_header(0xaa64), 0644, SCS_64BIT_BINARY},
        {"I386", pe_header(0x14c), 0644, SCS_32BIT_BINARY},
        {"ARMNT", pe_header(0x1c4), 0644, SCS_32BIT_BINARY},
        {"a script", "#!/bin/sh\n", 0755, SCS_64BIT_BINARY},
        {"a script that may not be executed", "#!/bin/sh\n", 0644, std::nullopt},
        {"a document", "MX text", 0644, std::nullopt},
        {"an empty file", "", 0644, std::nullopt},
    };
    auto type_of = [](const std::string &host) -> std::optional<DWORD> {
        DWORD type = 99;
        SetLastError(0);
        if (GetBinaryTypeW(moss::utf8_to_utf16(dos(host)).c_str(), &type)) return type;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_EXE_FORMAT);
        return std::nullopt;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(type_of(d.write("file", c.bytes, c.mode)), c.type);
    }
    for (const auto &[what, bytes] : dos_programs()) {
        SCOPED_TRACE(what);
        EXPECT_EQ(type_of(d.write("file", bytes)), (DWORD)SCS_DOS_BINARY);
    }
    EXPECT_EQ(type_of(PROBE_BINARY), (DWORD)SCS_64BIT_BINARY);
    EXPECT_EQ(type_of(d.path()), std::nullopt);
    // One that may be neither read nor executed cannot be looked into: the
    // open's own error, not a verdict on what it holds.
    std::filesystem::permissions(d.path(), std::filesystem::perms(0755));
    const std::string locked = d.write("locked", "MZ", 0);
    EXPECT_EQ(as_other_user(binary_type_error, moss::utf8_to_utf16(dos(locked))), (DWORD)ERROR_ACCESS_DENIED);
}

// A DOS program is an image all the same: process creation refuses it as no
// Win32 application, and the shell runs it as a program, which fails alike,
// never handing it to the opener as a document.
TEST(BinaryType, ADosProgramIsNoValidApplicationAndNeverADocument)
{
    temp_dir d;
    const std::string opened = d / "opened";
    ASSERT_EQ(::setenv("MOSSOPENER", OPENER_BINARY, 1), 0);
    ASSERT_EQ(::setenv("OPENER_OUT", opened.c_str(), 1), 0);
    for (const auto &[what, bytes] : dos_programs()) {
        SCOPED_TRACE(what);
        const std::u16string name = moss::utf8_to_utf16(dos(d.write("app.exe", bytes)));
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        std::u16string line = u"\"" + name + u"\" x";
        SetLastError(0);
        EXPECT_FALSE(CreateProcessW(name.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_EXE_FORMAT);
        EXPECT_EQ(shell_error(name), (DWORD)ERROR_BAD_EXE_FORMAT);
        EXPECT_FALSE(std::filesystem::exists(opened)) << "the opener ran";
    }
    ::unsetenv("MOSSOPENER");
    ::unsetenv("OPENER_OUT");
}
