// SPDX-License-Identifier: MIT
// Test support: run a piece of code that ends the process (a fatal routine) in
// a forked child, and collect what it wrote and its exit status.
#pragma once

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

struct captured {
    std::string out;
    std::string err;
    int status = -1;
};

inline std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

inline captured capture_exit(const std::function<void()> &fn)
{
    captured c;
    int out[2], err[2];
    if (pipe(out) || pipe(err)) return c;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        fn();
        _exit(99); // the code under test did not end the process
    }
    close(out[1]);
    close(err[1]);
    // Small outputs only: read standard output, then standard error.
    c.out = drain(out[0]);
    c.err = drain(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return c;
}

} // namespace testing_support
