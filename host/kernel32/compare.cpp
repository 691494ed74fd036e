// SPDX-License-Identifier: MIT
// String comparison, with case folded by the layer's own mapping.
// Described in docs/host-layer.md, "CompareStringW".
#include <windows.h>

#include "../internal/text.h"

int CompareStringW(LCID, DWORD flags, LPCWSTR s1, int len1, LPCWSTR s2, int len2)
{
    if (!s1 || !s2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means up to the terminator; a given length is taken as it is, nulls
    // included.
    size_t n1 = len1 < 0 ? wcslen(s1) : (size_t)len1;
    size_t n2 = len2 < 0 ? wcslen(s2) : (size_t)len2;
    for (size_t i = 0; i < n1 && i < n2; i++) {
        char16_t a = s1[i], b = s2[i];
        if (flags & NORM_IGNORECASE) a = moss::fold_case(a), b = moss::fold_case(b);
        // Order is by UTF-16 unit value, whatever the locale, so a surrogate pair sorts before
        // U+E000.
        if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    if (n1 == n2) return CSTR_EQUAL;
    // A prefix sorts first: "ab" before "abc".
    return n1 < n2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}
