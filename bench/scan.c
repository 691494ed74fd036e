// SPDX-License-Identifier: MIT
/* The floor of the search: what any case-insensitive probe of a directory
   costs on the host, which has no case-insensitive lookup of its own. For
   each directory of a ';'-separated list (relative to the current directory)
   it reads every entry once with getdents64 and compares each name with a
   stem, ignoring ASCII case. Ends with 0 when some name matched, or when the
   list is empty: that run is scan's own start alone. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static int probe(const char *dir, const char *stem, size_t stem_len)
{
    static char buf[65536];
    int found = 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct linux_dirent64 *e = (struct linux_dirent64 *)(buf + off);
            if (strncasecmp(e->d_name, stem, stem_len) == 0 && (e->d_name[stem_len] == 0 || e->d_name[stem_len] == '.'))
                found = 1;
            off += e->d_reclen;
        }
    }
    close(fd);
    return found;
}

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    if (!*argv[1]) return 0;
    char *list = strdup(argv[1]);
    size_t stem_len = strlen(argv[2]);
    int found = 0;
    for (char *save = NULL, *dir = strtok_r(list, ";", &save); dir; dir = strtok_r(NULL, ";", &save))
        if (probe(dir, argv[2], stem_len)) found = 1;
    free(list);
    return found ? 0 : 1;
}
