// SPDX-License-Identifier: MIT
/* The floor: the least a launcher can do. It starts its arguments with
   posix_spawn, waits with waitpid and ends with the program's status; with
   -n first, it ends with 0 as soon as the program is started, without a
   wait, as a launch without /wait does. */
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv)
{
    pid_t pid;
    int status;
    int no_wait = argc > 1 && strcmp(argv[1], "-n") == 0;

    argv += no_wait;
    argc -= no_wait;
    if (argc < 2 || posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 127;
    if (no_wait) return 0;
    if (waitpid(pid, &status, 0) != pid) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
