// SPDX-License-Identifier: MIT
// The errors of an inspection that cannot reach its file: GetBinaryTypeW and
// the shell's lookup give the host's reason, through the errno map.
#include <windows.h>
#include <shellapi.h>
#include "internal/text.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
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
