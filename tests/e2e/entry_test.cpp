// SPDX-License-Identifier: MIT
// The process entry: wmain gets the argument vector and, as a third argument
// that a program may declare, the runtime's initial wide environment.
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(ProcessEntry, PassesTheInitialWideEnvironmentAsWmainsThirdArgument)
{
    if (image_form()) GTEST_SKIP() << "this runs a fixture of the host build, whatever the form";
    options o;
    o.env["ENTRY_ONE"] = "1";
    o.env["ENTRY_TWO"] = "two words";
    result r = run({ENVIRONMENT_ENTRY_BINARY}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The environment's order is the host's; the fixture's lines follow it.
    EXPECT_TRUE(r.out == "initial\nENTRY_ONE=1\nENTRY_TWO=two words\n" ||
                r.out == "initial\nENTRY_TWO=two words\nENTRY_ONE=1\n")
        << r.out;
}
