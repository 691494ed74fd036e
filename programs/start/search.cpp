// SPDX-License-Identifier: MIT
// The executable search: the current directory and PATH, or the target's own
// directory, with the extensions of PATHEXT.
#include "start.h"

#define LIST_SIZE 8192

static const WCHAR default_pathext[] = TEXT(".bat;.com;.cmd;.exe");

static void copy_units(WCHAR *dst, const WCHAR *src, size_t n)
{
    memcpy(dst, src, n * sizeof(WCHAR));
    dst[n] = 0;
}

BOOL search_path(const WCHAR *firstParam, WCHAR **full_path)
{
    WCHAR pathtosearch[LIST_SIZE];
    WCHAR stemofsearch[MAX_PATH];
    WCHAR pathext[LIST_SIZE];
    WCHAR thisDir[MAX_PATH];
    WCHAR temp[MAX_PATH];
    WIN32_FIND_DATAW finddata;
    BOOL extensionsupplied = FALSE;
    BOOL one_entry = FALSE; // the target's own directory, `;` and all
    const WCHAR *pos;
    DWORD len;

    if (wcspbrk(firstParam, TEXT("/\\:"))) {
        WCHAR *last;

        len = GetFullPathNameW(firstParam, LIST_SIZE, pathtosearch, NULL);
        if (!len || len >= LIST_SIZE) return FALSE;
        last = wcsrchr(pathtosearch, '\\');
        if (!last) return FALSE;
        if (wcschr(last, '.')) extensionsupplied = TRUE;
        if (wcslen(last + 1) >= MAX_PATH) return FALSE;
        copy_units(stemofsearch, last + 1, wcslen(last + 1));
        last[1] = 0;
        one_entry = TRUE;
    } else {
        pathtosearch[0] = '.';
        pathtosearch[1] = ';';
        len = GetEnvironmentVariableW(TEXT("PATH"), &pathtosearch[2], LIST_SIZE - 2);
        if (!len || len >= LIST_SIZE - 2) pathtosearch[1] = 0;
        if (wcschr(firstParam, '.')) extensionsupplied = TRUE;
        if (wcslen(firstParam) >= MAX_PATH) return FALSE;
        copy_units(stemofsearch, firstParam, wcslen(firstParam));
    }

    len = GetEnvironmentVariableW(TEXT("PATHEXT"), pathext, LIST_SIZE);
    if (!len || len >= LIST_SIZE) copy_units(pathext, default_pathext, wcslen(default_pathext));

    START_TRACE("search_path", "Searching in '%s' for '%s'\n", moss_dbgstr_w(pathtosearch),
                moss_dbgstr_w(stemofsearch));

    size_t stem_len = wcslen(stemofsearch);
    pos = pathtosearch;
    for (;;) {
        const WCHAR *scan = pos;
        BOOL inside_quotes = FALSE;
        BOOL last_entry;
        BOOL found = FALSE;
        size_t entry_len, dir_len;
        WCHAR *base;

        memset(thisDir, 0, sizeof(thisDir));
        while (*scan && (one_entry || inside_quotes || *scan != ';')) {
            if (*scan == '"') inside_quotes = !inside_quotes;
            scan++;
        }
        entry_len = (size_t)(scan - pos);
        last_entry = !*scan;
        const WCHAR *entry = pos;
        pos = last_entry ? scan : scan + 1;

        // An entry too long for the working buffers, or one that names no
        // directory at all, is passed over.
        if (entry_len >= MAX_PATH) goto next;
        if (entry_len && entry[entry_len - 1] == '"') entry_len--;
        if (entry_len && entry[0] == '"') {
            entry++;
            entry_len--;
        }
        if (!entry_len) goto next;
        copy_units(temp, entry, entry_len);

        dir_len = GetFullPathNameW(temp, MAX_PATH, thisDir, NULL);
        if (!dir_len || dir_len >= MAX_PATH) goto next;
        if (thisDir[dir_len - 1] != '\\') {
            if (dir_len + 1 >= MAX_PATH) goto next;
            thisDir[dir_len++] = '\\';
            thisDir[dir_len] = 0;
        }
        // Each candidate is judged by its own length: first the name as typed.
        if (dir_len + stem_len >= MAX_PATH) goto next;
        copy_units(thisDir + dir_len, stemofsearch, stem_len);
        base = thisDir + dir_len + stem_len;

        if (extensionsupplied && GetFileAttributesW(thisDir) != INVALID_FILE_ATTRIBUTES) found = TRUE;

        if (!found) {
            HANDLE h;
            const WCHAR *ext = pathext;
            size_t room = (size_t)(thisDir + MAX_PATH - base);

            // Without room for the probe's ".*" there is no probe, and so no
            // extension is tried here.
            if (room <= 2) goto next;
            copy_units(base, TEXT(".*"), 2);
            h = FindFirstFileW(thisDir, &finddata);
            if (h == INVALID_HANDLE_VALUE) goto next;
            FindClose(h);

            for (;;) {
                const WCHAR *semi = wcschr(ext, ';');
                size_t ext_len = semi ? (size_t)(semi - ext) : wcslen(ext);

                if (ext_len < room) {
                    copy_units(base, ext, ext_len);
                    if (GetFileAttributesW(thisDir) != INVALID_FILE_ATTRIBUTES) {
                        found = TRUE;
                        break;
                    }
                }
                if (!semi) break;
                ext = semi + 1;
            }
        }

        if (found) {
            WCHAR *copy = _wcsdup(thisDir);
            if (!copy) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, firstParam);
            *full_path = copy;
            return TRUE;
        }
    next:
        if (last_entry) break;
    }
    return FALSE;
}
