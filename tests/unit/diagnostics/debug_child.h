// SPDX-License-Identifier: MIT
// Test support for the diagnostic channels. MOSSDEBUG is read once per process
// and the routines are bound once, so a case that depends on them runs in a
// fresh process: a re-executed copy of the test binary (the "threadsafe"
// death-test style), which starts with nothing read and nothing bound.
#pragma once

#include "moss/debug.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace debug_testing {

class FreshProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style_); }

private:
    std::string saved_style_;
};

// Sets MOSSDEBUG (or removes it, for nullptr), runs `check`, and exits with 0
// when it returns an empty text; otherwise prints the text and exits with 1.
template <class F> [[noreturn]] void child_main(const char *mossdebug, F check)
{
    if (mossdebug)
        setenv("MOSSDEBUG", mossdebug, 1);
    else
        unsetenv("MOSSDEBUG");
    std::string failure = check();
    if (!failure.empty()) {
        fprintf(stderr, "%s\n", failure.c_str());
        exit(1);
    }
    exit(0);
}

#define EXPECT_IN_FRESH_PROCESS(mossdebug, ...) \
    EXPECT_EXIT(::debug_testing::child_main(mossdebug, __VA_ARGS__), ::testing::ExitedWithCode(0), "")

// Collects what is written on standard error until take().
class stderr_capture {
public:
    stderr_capture()
    {
        fflush(stderr);
        saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
        file_ = tmpfile();
        dup2(fileno(file_), 2);
    }
    ~stderr_capture()
    {
        if (file_) take();
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string take()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string text;
        char buf[4096];
        size_t n;
        rewind(file_);
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
        fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    int saved_ = -1;
    FILE *file_ = nullptr;
};

// Collects what is written on standard error write by write: standard error is
// a datagram socket for the time, and each write arrives as one datagram.
class stderr_writes {
public:
    stderr_writes()
    {
        fflush(stderr);
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets_) != 0) abort();
        saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
        dup2(sockets_[1], 2);
    }
    ~stderr_writes()
    {
        if (saved_ >= 0) take();
    }
    stderr_writes(const stderr_writes &) = delete;
    stderr_writes &operator=(const stderr_writes &) = delete;

    // The writes so far, each quoted, in order: "<a>, <b>".
    std::string take()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        std::string writes;
        char buf[4096];
        ssize_t n;
        while ((n = recv(sockets_[0], buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            writes += (writes.empty() ? "<" : ", <") + std::string(buf, (size_t)n) + ">";
        close(sockets_[0]);
        close(sockets_[1]);
        return writes;
    }

private:
    int sockets_[2] = {-1, -1};
    int saved_ = -1;
};

// printf into a std::string, for expected lines.
inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...)
{
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Describes a mismatch for the child's report.
inline std::string differs(const std::string &what, const std::string &got, const std::string &want)
{
    return got == want ? std::string() : what + ": got \"" + got + "\", want \"" + want + "\"\n";
}

} // namespace debug_testing
