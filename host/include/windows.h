// SPDX-License-Identifier: MIT
// The host layer's declarations of the Win32 interface it implements: the
// calls, types and constants it provides, and nothing it does not.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define WINAPI
#define __cdecl

#ifndef TRUE
#define TRUE 1
// Guarded together with TRUE: if a host header has already defined TRUE, this line is skipped too,
// so that header must supply FALSE as well.
#define FALSE 0
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned short USHORT;
// On the 64-bit host `long` has 64 bits where Windows has 32, so DWORD, LONG and ULONG are built
// on types of fixed width. The structures below lose their Windows layout if one of them grows.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef size_t SIZE_T;
// An integer as wide as a pointer, so a pointer or handle survives the cast there and back;
// through a DWORD it would lose its upper 32 bits.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef char CHAR;
// A 16-bit unit and a C++ type of its own, distinct from both WORD and the host's wchar_t. That is
// what lets moss_crt.h overload wcslen and the like beside the C library's versions.
typedef char16_t WCHAR;
typedef DWORD LCID;
typedef WORD LANGID;
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
// Pointers to structures that are never defined: they cannot be dereferenced, and the compiler
// refuses an HWND where an HINSTANCE is due. HANDLE is a plain `void *`, so any of them converts
// to it unnoticed.
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__ *HWND;
typedef struct HKEY__ *HKEY;
typedef HANDLE HLOCAL;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *PVOID;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef WCHAR *PWSTR;
typedef BOOL *LPBOOL;
typedef DWORD *LPDWORD;
typedef SIZE_T *PSIZE_T;
// Only a carrier for an address: cast it to the function's real signature before the call, since
// the arguments and result declared here fit almost no export.
typedef intptr_t (*FARPROC)(void);

// Pastes the prefix onto the literal: TEXT("ab") becomes u"ab", three WCHARs with the terminator.
// The argument is not expanded before pasting, so a macro called NAME would turn into the
// identifier uNAME.
#define TEXT(s) u##s

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(UINT) == 4, "32-bit integers");
static_assert(sizeof(WORD) == 2 && sizeof(USHORT) == 2 && sizeof(WCHAR) == 2, "16-bit integers");
static_assert(sizeof(BOOL) == 4 && sizeof(void *) == 8, "BOOL and pointers");

// Both views share the same 8 bytes. With the low half first, as a little-endian machine stores
// it, QuadPart 0x100000002 reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

// Two 4-byte halves and not one 64-bit integer, so the alignment is 4. In WIN32_FIND_DATAW the
// first one sits at offset 4, where an 8-byte member would force padding.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// ---- errors -------------------------------------------------------------
#define ERROR_SUCCESS 0
// These values are part of the binary interface: a Windows image has them compiled in as numbers,
// so they cannot be renumbered.
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_OUTOFMEMORY 14
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_NO_ASSOCIATION 1155
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814

DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD code);

// ---- console, files, code pages -------------------------------------------
#define STD_INPUT_HANDLE ((DWORD)-10)
// A selector for GetStdHandle, not a handle. The cast wraps -11 to the unsigned value 0xFFFFFFF5.
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
// Widened through LONG_PTR, so all 64 bits are set. It is not null: a call that fails with this
// value, such as FindFirstFileW, is not caught by a null test.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define CP_UNIXCP 65010

HANDLE WINAPI GetStdHandle(DWORD which);
BOOL WINAPI WriteConsoleW(HANDLE console, const void *buffer, DWORD count, LPDWORD written, LPVOID reserved);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPVOID overlapped);
BOOL WINAPI CloseHandle(HANDLE handle);
UINT WINAPI GetOEMCP(void);
int WINAPI WideCharToMultiByte(UINT codepage, DWORD flags, LPCWSTR src, int srclen, LPSTR dst, int dstlen,
                               LPCSTR defchar, LPBOOL used);
int WINAPI MultiByteToWideChar(UINT codepage, DWORD flags, LPCSTR src, int srclen, LPWSTR dst, int dstlen);

// ---- messages and strings -------------------------------------------------
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
// Changes what `args` of FormatMessageW points at: an array of pointer-sized values cast to
// `va_list *`, instead of a real va_list. The image binding passes `args` on only when this bit is
// set.
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD lang, LPWSTR buffer, DWORD size,
                            va_list *args);
HLOCAL WINAPI LocalFree(HLOCAL mem);
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

#define LOCALE_USER_DEFAULT 0x0400
#define NORM_IGNORECASE 0x00000001
// The results start at 1, which leaves 0 for failure. Subtracting CSTR_EQUAL gives the sign strcmp
// would: 1 - 2 = -1 for less, 3 - 2 = 1 for greater.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
int WINAPI CompareStringW(LCID locale, DWORD flags, LPCWSTR s1, int len1, LPCWSTR s2, int len2);

// ---- modules --------------------------------------------------------------
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
HMODULE WINAPI GetModuleHandleW(LPCWSTR name);
// For host code only. An image that imports this name gets proc_address from the binding table,
// because an address found here may follow the host's calling convention.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);

#define IMAGE_DOS_SIGNATURE 0x5A4D
#define IMAGE_NT_SIGNATURE 0x00004550
#define IMAGE_NUMBEROF_DIRECTORY_ENTRIES 16
#define IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20b
// The start-up code tests for this value alone; every other subsystem is set up as a console
// program.
#define IMAGE_SUBSYSTEM_WINDOWS_GUI 2
#define IMAGE_SUBSYSTEM_WINDOWS_CUI 3
#define IMAGE_FILE_MACHINE_I386 0x014c
#define IMAGE_FILE_MACHINE_ARMNT 0x01c4
#define IMAGE_FILE_MACHINE_AMD64 0x8664
#define IMAGE_FILE_MACHINE_ARM64 0xaa64

// The members are naturally aligned without padding: 30 WORDs fill 60 bytes, which puts e_lfanew
// at offset 60 and the end at 64.
typedef struct _IMAGE_DOS_HEADER {
    WORD e_magic, e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs, e_lfarlc,
        e_ovno;
    WORD e_res[4];
    WORD e_oemid, e_oeminfo;
    WORD e_res2[10];
    // Distance in bytes from the start of the image to the NT headers. It must be added to a char
    // pointer: base 0x140000000 with e_lfanew 0x80 gives 0x140000080.
    LONG e_lfanew;
} IMAGE_DOS_HEADER, *PIMAGE_DOS_HEADER;

typedef struct _IMAGE_FILE_HEADER {
    WORD Machine;
    WORD NumberOfSections;
    DWORD TimeDateStamp;
    DWORD PointerToSymbolTable;
    DWORD NumberOfSymbols;
    WORD SizeOfOptionalHeader;
    WORD Characteristics;
} IMAGE_FILE_HEADER;

typedef struct _IMAGE_DATA_DIRECTORY {
    // Relative to the start of the image, not a pointer and not a file offset.
    DWORD VirtualAddress;
    DWORD Size;
} IMAGE_DATA_DIRECTORY;

// The 64-bit form only; Magic tells whether an image has it. ImageBase falls at offset 24, already
// a multiple of 8, so no padding enters and the whole takes 240 bytes.
typedef struct _IMAGE_OPTIONAL_HEADER64 {
    WORD Magic;
    BYTE MajorLinkerVersion, MinorLinkerVersion;
    DWORD SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode;
    ULONGLONG ImageBase;
    DWORD SectionAlignment, FileAlignment;
    WORD MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion,
        MajorSubsystemVersion, MinorSubsystemVersion;
    DWORD Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    WORD Subsystem, DllCharacteristics;
    ULONGLONG SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    DWORD LoaderFlags, NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
} IMAGE_OPTIONAL_HEADER64;

// Signature 4, file header 20 and optional header 240 bytes make the 264 asserted below. The plain
// name IMAGE_NT_HEADERS means the 64-bit layout here, so a 32-bit image must not be read past
// FileHeader with it.
typedef struct _IMAGE_NT_HEADERS64 {
    DWORD Signature;
    IMAGE_FILE_HEADER FileHeader;
    IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} IMAGE_NT_HEADERS64, IMAGE_NT_HEADERS, *PIMAGE_NT_HEADERS;

static_assert(sizeof(IMAGE_DOS_HEADER) == 64, "DOS header");
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264, "NT header");

// ---- environment, paths, files --------------------------------------------
#define MAX_PATH 260
// Compare with this before testing any attribute: all its bits are set, so a missing file would
// otherwise pass as a directory (0xFFFFFFFF & 0x10 is not zero).
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first, unlike LARGE_INTEGER. Widen it before shifting: high 1 and low 5
    // mean (1 << 32) + 5 = 4294967301 bytes.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part);
DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
DWORD WINAPI GetFileAttributesW(LPCWSTR name);
HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL WINAPI FindClose(HANDLE find);
LPWSTR WINAPI GetCommandLineW(void);

// ---- processes ------------------------------------------------------------
#define SCS_32BIT_BINARY 0
#define SCS_DOS_BINARY 1
#define SCS_64BIT_BINARY 6

#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define CREATE_SEPARATE_WOW_VDM 0x00000800
#define CREATE_SHARED_WOW_VDM 0x00001000
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
// Tells CreateProcessW that `startup` points at a STARTUPINFOEXW, so that the attribute list
// behind the plain structure is read.
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000

#define STARTF_USESHOWWINDOW 0x00000001
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3

// An ordinary number that a process may also exit with, so wait on the handle to learn whether it
// has ended instead of comparing the exit code with 259.
#define STILL_ACTIVE 259
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

// Two gaps keep the pointers aligned: 4 bytes after cb and 4 after cbReserved2. With them the
// handles start at offset 80 and the size is 104.
typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROC_THREAD_ATTRIBUTE_LIST *PPROC_THREAD_ATTRIBUTE_LIST, *LPPROC_THREAD_ATTRIBUTE_LIST;

typedef struct _STARTUPINFOEXW {
    // Must stay first: a pointer to the extended structure is passed as an LPSTARTUPINFOW, and
    // both have to begin with the same cb.
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXW, *LPSTARTUPINFOEXW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW");
static_assert(sizeof(STARTUPINFOEXW) == 112, "STARTUPINFOEXW");

#define ProcThreadAttributeMachineType 25
#define PROC_THREAD_ATTRIBUTE_INPUT 0x00020000
// The attribute's number with the input flag above it: 25 | 0x20000 = 0x20019.
#define PROC_THREAD_ATTRIBUTE_MACHINE_TYPE (ProcThreadAttributeMachineType | PROC_THREAD_ATTRIBUTE_INPUT)

BOOL WINAPI GetBinaryTypeW(LPCWSTR name, LPDWORD type);
BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags,
                                              PSIZE_T size);
BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attr, PVOID value,
                                      SIZE_T size, PVOID prev, PSIZE_T ret);
// `cmdline` is writable, so a string literal does not convert to it; pass a buffer of the caller's
// own.
BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES process_attr,
                           LPSECURITY_ATTRIBUTES thread_attr, BOOL inherit, DWORD flags, LPVOID env, LPCWSTR cwd,
                           LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info);
void WINAPI GetStartupInfoW(LPSTARTUPINFOW info);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD timeout);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD code);
// The compiler may drop whatever follows a call, so an implementation that returned would run into
// undefined behaviour.
[[noreturn]] void WINAPI ExitProcess(UINT code);
DWORD WINAPI GetCurrentProcessId(void);
DWORD WINAPI GetCurrentThreadId(void);
// Milliseconds in 32 bits wrap after about 49.7 days. Subtract as DWORDs and the difference
// survives it: from 0xFFFFFFF0 to 0x10 is 0x20, 32 ms.
DWORD WINAPI GetTickCount(void);

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD ctrl_type);
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// ---- job objects ----------------------------------------------------------
#define JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK 0x00001000
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000

// The class decides which structure `info` of SetInformationJobObject points at, so class and size
// must be changed together.
typedef enum _JOBOBJECTINFOCLASS {
    JobObjectBasicLimitInformation = 2,
    JobObjectExtendedLimitInformation = 9,
} JOBOBJECTINFOCLASS;

typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION;

typedef struct _IO_COUNTERS {
    ULONGLONG ReadOperationCount, WriteOperationCount, OtherOperationCount;
    ULONGLONG ReadTransferCount, WriteTransferCount, OtherTransferCount;
} IO_COUNTERS;

// 64 bytes of basic limits, 48 of counters and four 8-byte sizes make the 144 asserted below; the
// basic part includes 4 bytes of padding after LimitFlags and after ActiveProcessLimit.
typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION;

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144, "JOBOBJECT_EXTENDED_LIMIT_INFORMATION");

HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES attr, LPCSTR name);
BOOL WINAPI SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD size);
BOOL WINAPI AssignProcessToJobObject(HANDLE job, HANDLE process);

// ---- memory ---------------------------------------------------------------
#define HEAP_ZERO_MEMORY 0x00000008
HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T size);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
// The sense is inverted: TRUE means that the string cannot be read.
BOOL WINAPI IsBadStringPtrW(LPCWSTR str, ULONG_PTR max);

// ---- interlocked operations -----------------------------------------------
inline LONG InterlockedIncrement(LONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the value before the exchange, whereas InterlockedIncrement returns the one after the
// addition.
inline LONG InterlockedExchange(LONG volatile *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile *p, LONG v, LONG cmp)
{
    // On a mismatch the builtin writes the value it found into cmp; on a match cmp already equals
    // it. So cmp ends as the old value either way: with cmp 5 and v 9, a 5 becomes 9 and 5 is
    // returned, while a 7 stays and 7 is returned. The `false` asks for the strong form, which
    // never fails on a match.
    __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
// The volatile applies to the shared pointer itself, not to what it points at. One thread alone
// receives a given old pointer, so that thread can take over its release.
inline PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

#include "moss_crt.h"
