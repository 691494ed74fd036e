// Placeholder: processes are not created yet.
#include "../internal/layer.h"

#include <cstdio>
#include <unistd.h>

BOOL GetBinaryTypeW(LPCWSTR, LPDWORD) { return moss::fail(ERROR_BAD_EXE_FORMAT); }
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T) { return TRUE; }
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T)
{
    return TRUE;
}
BOOL CreateProcessW(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                    LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    return moss::fail(ERROR_NOT_SUPPORTED);
}
DWORD WaitForSingleObject(HANDLE, DWORD) { return WAIT_FAILED; }
BOOL GetExitCodeProcess(HANDLE, LPDWORD) { return moss::fail(ERROR_INVALID_HANDLE); }
void ExitProcess(UINT code)
{
    fflush(nullptr);
    _exit((int)code);
}
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL) { return TRUE; }
HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES, LPCSTR) { return nullptr; }
BOOL SetInformationJobObject(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD) { return FALSE; }
BOOL AssignProcessToJobObject(HANDLE, HANDLE) { return FALSE; }
