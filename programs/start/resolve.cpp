// SPDX-License-Identifier: MIT
// Target resolution: a host path turned into its DOS name through kernel32's
// moss_get_dos_file_name export, or a program name looked up by the search.
#include "start.h"

// The code page of the host's file names, as the layer's path translation takes them.
static const UINT unix_code_page = 65010;

WCHAR *get_parent_dir(WCHAR *path)
{
    WCHAR *last = wcsrchr(path, '\\');
    size_t len = last ? (size_t)(last - path) : 0;
    // The parent of a top-level entry is the root "C:\", not "C:" (the
    // current directory of drive C).
    if (len == 2 && path[1] == ':') len = 3;
    WCHAR *result = (WCHAR *)malloc((len + 1) * sizeof(WCHAR));

    if (!result) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, path);
    memcpy(result, path, len * sizeof(WCHAR));
    result[len] = 0;
    return result;
}

typedef LPWSTR (*dos_file_name_func)(LPCSTR);

void resolve_target(const WCHAR *file, BOOL unix_mode, BOOL progid_open)
{
    if (unix_mode || progid_open) {
        dos_file_name_func moss_get_dos_file_name_ptr;
        int unixpath_len;
        char *unixpath;
        WCHAR *dos_filename;

        moss_get_dos_file_name_ptr = (dos_file_name_func)(void *)GetProcAddress(GetModuleHandleA("KERNEL32"),
                                                                                "moss_get_dos_file_name");
        if (!moss_get_dos_file_name_ptr) fatal_string(STRING_UNIXFAIL);

        unixpath_len = WideCharToMultiByte(unix_code_page, 0, file, -1, NULL, 0, NULL, NULL);
        if (unixpath_len <= 0) fatal_string(STRING_UNIXFAIL);
        unixpath = (char *)malloc((size_t)unixpath_len);
        if (!unixpath) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, file);
        if (!WideCharToMultiByte(unix_code_page, 0, file, -1, unixpath, unixpath_len, NULL, NULL))
            fatal_string(STRING_UNIXFAIL);
        dos_filename = moss_get_dos_file_name_ptr(unixpath);
        free(unixpath);
        if (!dos_filename) fatal_string(STRING_UNIXFAIL);

        opts.sei.lpFile = dos_filename;
        if (!opts.sei.lpDirectory) opts.sei.lpDirectory = get_parent_dir(dos_filename);
        opts.sei.fMask &= ~(ULONG)SEE_MASK_FLAG_NO_UI;
    } else {
        WCHAR *fullpath;

        if (search_path(file, &fullpath))
            opts.sei.lpFile = fullpath;
        else
            opts.sei.lpFile = file;
    }
}
