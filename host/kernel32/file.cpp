// Placeholder: file queries.
#include "../internal/layer.h"

DWORD GetFileAttributesW(LPCWSTR) { SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_FILE_ATTRIBUTES; }
HANDLE FindFirstFileW(LPCWSTR, LPWIN32_FIND_DATAW) { SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_HANDLE_VALUE; }
BOOL FindClose(HANDLE) { return TRUE; }
DWORD GetFullPathNameW(LPCWSTR, DWORD, LPWSTR, LPWSTR *) { SetLastError(ERROR_INVALID_NAME); return 0; }
DWORD GetCurrentDirectoryW(DWORD, LPWSTR) { return 0; }
