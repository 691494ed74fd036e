// SPDX-License-Identifier: MIT
// The layer's map from host errors to Win32 errors, each with a system text.
#include <windows.h>
#include "internal/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

std::u16string system_text(DWORD code)
{
    WCHAR *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, (LPWSTR)&text, 0, nullptr);
    std::u16string out = n ? std::u16string(text, n) : std::u16string();
    LocalFree(text);
    return out;
}

} // namespace

// Every errno the host defines maps to a Win32 error with a system text, and
// only an argument the call refuses is a wrong parameter.
TEST(ErrorMap, EveryHostErrorHasItsOwnCodeAndText)
{
    for (int e = 1; e < 134; e++) {
        if (!strerrordesc_np(e)) continue;
        SCOPED_TRACE(std::to_string(e) + " " + strerrordesc_np(e));
        DWORD code = moss::error_from_errno(e);
        if (e != EINVAL && e != EDOM) {
            EXPECT_NE(code, (DWORD)ERROR_INVALID_PARAMETER);
        }
        EXPECT_FALSE(system_text(code).empty()) << code;
    }
    const struct {
        int err;
        DWORD code;
    } fixed[] = {
        {EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EMFILE, moss::ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, moss::ERROR_TOO_MANY_OPEN_FILES},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {ENOEXEC, ERROR_BAD_EXE_FORMAT},
        {E2BIG, ERROR_FILENAME_EXCED_RANGE},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ETXTBSY, moss::ERROR_SHARING_VIOLATION},
    };
    for (const auto &f : fixed) EXPECT_EQ(moss::error_from_errno(f.err), f.code) << f.err;
    EXPECT_EQ(system_text(moss::ERROR_TOO_MANY_OPEN_FILES), u"The system cannot open the file.\n");
}
