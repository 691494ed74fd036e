// SPDX-License-Identifier: MIT
// The host layer's declarations of the shell's execution request.
#pragma once
#include "windows.h"

// Describes one request to open or run a file: the caller fills a SHELLEXECUTEINFOW, passes it to
// ShellExecuteExW, and reads hInstApp and hProcess back from the same structure.
#define SEE_MASK_CLASSNAME 0x00000001
// Contains the SEE_MASK_CLASSNAME bit, so a test for it must compare both bits.
#define SEE_MASK_CLASSKEY 0x00000003
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_NO_CONSOLE 0x00008000

#define SE_ERR_PNF 3
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

// Includes 4 bytes of padding after nShow and another 4 after dwHotKey.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW");

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *info);
