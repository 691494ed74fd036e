// SPDX-License-Identifier: MIT
// The signal handlers the process has at entry, which the spawn resets in a
// child.
#include "internal/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

// Only a sanitizer's runtime installs handlers before main, and the spawn
// resets exactly those before a child's mask is emptied: the runtime must be
// recognised when it is there (its SIGSEGV handler), and no handler reported
// when it is not.
TEST(Signals, TheHandlersAtEntryAreTheSanitizersOnly)
{
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(moss::handled_at_entry(SIGSEGV));
#else
    for (int s = 1; s < NSIG; s++) EXPECT_FALSE(moss::handled_at_entry(s)) << strsignal(s);
#endif
    EXPECT_FALSE(moss::handled_at_entry(SIGKILL));
}
