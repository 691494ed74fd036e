// SPDX-License-Identifier: MIT
/* Peak memory of a command: starts its arguments, waits for them with wait4
   and prints the child's ru_maxrss in KiB on standard output, ending with the
   child's status.

   The runner measures memory through this small static program because a
   child's peak RSS also counts the memory of the process it was started from
   (the address space it had before exec); started from here, that is a few
   pages instead of the runner's own megabytes. */
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv)
{
    pid_t pid;
    int status;
    struct rusage usage;

    if (argc < 2 || posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 127;
    if (wait4(pid, &status, 0, &usage) != pid) return 127;
    printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
