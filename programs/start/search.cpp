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

// The directories to search and the name to look for in them, for a target
// that names a directory: that directory alone, as one entry (a `;` in it is
// part of its name). FALSE when the full name or the name in it does not fit.
static BOOL search_own_directory(const WCHAR *firstParam, WCHAR *pathtosearch, WCHAR *stemofsearch,
                                 BOOL *extensionsupplied)
{
    WCHAR *last;
    DWORD len = GetFullPathNameW(firstParam, LIST_SIZE, pathtosearch, NULL);

    if (!len || len >= LIST_SIZE) return FALSE;
    last = wcsrchr(pathtosearch, '\\');
    if (!last) return FALSE;
    if (wcschr(last, '.')) *extensionsupplied = TRUE;
    if (wcslen(last + 1) >= MAX_PATH) return FALSE;
    copy_units(stemofsearch, last + 1, wcslen(last + 1));
    last[1] = 0;
    return TRUE;
}

// The same for a bare name: the current directory, then each directory of
// PATH (only the current one when PATH is unset or does not fit). FALSE when
// the name does not fit.
static BOOL search_current_directory_and_path(const WCHAR *firstParam, WCHAR *pathtosearch, WCHAR *stemofsearch,
                                              BOOL *extensionsupplied)
{
    DWORD len;

    pathtosearch[0] = '.';
    pathtosearch[1] = ';';
    len = GetEnvironmentVariableW(TEXT("PATH"), &pathtosearch[2], LIST_SIZE - 2);
    if (!len || len >= LIST_SIZE - 2) pathtosearch[1] = 0;
    if (wcschr(firstParam, '.')) *extensionsupplied = TRUE;
    if (wcslen(firstParam) >= MAX_PATH) return FALSE;
    copy_units(stemofsearch, firstParam, wcslen(firstParam));
    return TRUE;
}

// The entry of the list that begins at *pos, up to the next `;` outside
// quotes (or to the end, for one entry): its start and length in *entry and
// *entry_len, *pos moved past it. TRUE when it is the last entry.
static BOOL next_entry(const WCHAR **pos, BOOL one_entry, const WCHAR **entry, size_t *entry_len)
{
    const WCHAR *scan = *pos;
    BOOL inside_quotes = FALSE;
    BOOL last_entry;

    while (*scan && (one_entry || inside_quotes || *scan != ';')) {
        if (*scan == '"') inside_quotes = !inside_quotes;
        scan++;
    }
    *entry_len = (size_t)(scan - *pos);
    last_entry = !*scan;
    *entry = *pos;
    *pos = last_entry ? scan : scan + 1;
    return last_entry;
}

// The full name of the entry's directory in thisDir, without the quotes
// around it and with a final `\`, by way of temp: its length, or 0 for an
// entry too long for the working buffers, or one that names no directory at
// all, which is passed over.
static size_t entry_directory(const WCHAR *entry, size_t entry_len, WCHAR *temp, WCHAR *thisDir)
{
    size_t dir_len;

    memset(thisDir, 0, MAX_PATH * sizeof(WCHAR));
    if (entry_len >= MAX_PATH) return 0;
    if (entry_len && entry[entry_len - 1] == '"') entry_len--;
    if (entry_len && entry[0] == '"') {
        entry++;
        entry_len--;
    }
    if (!entry_len) return 0;
    copy_units(temp, entry, entry_len);

    dir_len = GetFullPathNameW(temp, MAX_PATH, thisDir, NULL);
    if (!dir_len || dir_len >= MAX_PATH) return 0;
    if (thisDir[dir_len - 1] != '\\') {
        if (dir_len + 1 >= MAX_PATH) return 0;
        thisDir[dir_len++] = '\\';
        thisDir[dir_len] = 0;
    }
    return dir_len;
}

// The stem with each extension of pathext in turn, at base (the end of the
// stem in thisDir), once a wildcard lookup of "stem.*" has found any file of
// the stem: TRUE with thisDir the first that exists. An extension longer than
// the room left is not tried; without room for the ".*" there is no wildcard
// lookup, and so no extension is tried.
static BOOL find_with_extension(WCHAR *thisDir, WCHAR *base, const WCHAR *pathext, WIN32_FIND_DATAW *finddata)
{
    HANDLE h;
    const WCHAR *ext = pathext;
    size_t room = (size_t)(thisDir + MAX_PATH - base);

    if (room <= 2) return FALSE;
    copy_units(base, TEXT(".*"), 2);
    h = FindFirstFileW(thisDir, finddata);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    FindClose(h);

    for (;;) {
        const WCHAR *semi = wcschr(ext, ';');
        size_t ext_len = semi ? (size_t)(semi - ext) : wcslen(ext);

        if (ext_len < room) {
            copy_units(base, ext, ext_len);
            if (GetFileAttributesW(thisDir) != INVALID_FILE_ATTRIBUTES) return TRUE;
        }
        if (!semi) return FALSE;
        ext = semi + 1;
    }
}

// The program in the directory that thisDir holds (dir_len units, ending in
// `\`): the name as typed when it has an extension, else with one of
// pathext's. Each candidate is judged by its own length. TRUE with thisDir
// the program's full name.
static BOOL find_in_directory(WCHAR *thisDir, size_t dir_len, const WCHAR *stemofsearch, size_t stem_len,
                              BOOL extensionsupplied, const WCHAR *pathext, WIN32_FIND_DATAW *finddata)
{
    WCHAR *base;

    if (dir_len + stem_len >= MAX_PATH) return FALSE;
    copy_units(thisDir + dir_len, stemofsearch, stem_len);
    base = thisDir + dir_len + stem_len;

    if (extensionsupplied && GetFileAttributesW(thisDir) != INVALID_FILE_ATTRIBUTES) return TRUE;
    return find_with_extension(thisDir, base, pathext, finddata);
}

// The program that firstParam names, in *full_path (heap memory) when it is
// found: where to search and for what, the extensions to try, then each
// directory in turn until one holds it.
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
        if (!search_own_directory(firstParam, pathtosearch, stemofsearch, &extensionsupplied)) return FALSE;
        one_entry = TRUE;
    } else if (!search_current_directory_and_path(firstParam, pathtosearch, stemofsearch, &extensionsupplied))
        return FALSE;

    len = GetEnvironmentVariableW(TEXT("PATHEXT"), pathext, LIST_SIZE);
    if (!len || len >= LIST_SIZE) copy_units(pathext, default_pathext, wcslen(default_pathext));

    START_TRACE("search_path", "Searching in '%s' for '%s'\n", moss_dbgstr_w(pathtosearch),
                moss_dbgstr_w(stemofsearch));

    size_t stem_len = wcslen(stemofsearch);
    pos = pathtosearch;
    for (;;) {
        const WCHAR *entry;
        size_t entry_len, dir_len;
        BOOL last_entry = next_entry(&pos, one_entry, &entry, &entry_len);

        dir_len = entry_directory(entry, entry_len, temp, thisDir);
        if (dir_len &&
            find_in_directory(thisDir, dir_len, stemofsearch, stem_len, extensionsupplied, pathext, &finddata)) {
            WCHAR *copy = _wcsdup(thisDir);
            if (!copy) fatal_string_error(STRING_EXECFAIL, ERROR_OUTOFMEMORY, firstParam);
            *full_path = copy;
            return TRUE;
        }
        if (last_entry) break;
    }
    return FALSE;
}
