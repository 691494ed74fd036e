// SPDX-License-Identifier: MIT
// The parameter string: the target's arguments joined and quoted so that the
// usual command-line splitting gives them back unchanged.
#include "start.h"

#include <limits.h>

WCHAR *build_command_line(WCHAR **wargv)
{
    WCHAR **arg;
    WCHAR *ret, *p;
    int len = 1;

    // Worst case: every unit doubled, two quotes and a separator per argument.
    for (arg = wargv; *arg; arg++) {
        size_t n = wcslen(*arg);
        if (n > (size_t)(INT_MAX / 2 - 2) || (int)(2 * n + 3) > INT_MAX / (int)sizeof(WCHAR) - len) return NULL;
        len += (int)(2 * n + 3);
    }

    ret = (WCHAR *)malloc((size_t)len * sizeof(WCHAR));
    if (!ret) return NULL;

    p = ret;
    for (arg = wargv; *arg; arg++) {
        const WCHAR *a = *arg;
        BOOL has_space = !*a || wcschr(a, ' ') || wcschr(a, '\t');
        BOOL has_quote = wcschr(a, '"') != NULL;
        int bcount = 0;

        if (has_space) *p++ = '"';
        if (has_space || has_quote) {
            for (; *a; a++) {
                if (*a == '\\') {
                    *p++ = '\\';
                    bcount++;
                } else if (*a == '"') {
                    for (int j = 0; j <= bcount; j++) *p++ = '\\';
                    *p++ = '"';
                    bcount = 0;
                } else {
                    *p++ = *a;
                    bcount = 0;
                }
            }
        } else {
            for (; *a; a++) *p++ = *a;
        }
        if (has_space) {
            for (int j = 0; j < bcount; j++) *p++ = '\\';
            *p++ = '"';
        }
        *p++ = ' ';
    }
    if (p > ret) p--;
    *p = 0;
    return ret;
}
