// SPDX-License-Identifier: MIT
// Target resolution as a user sees it: a host path that cannot be translated.
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Resolve, UntranslatableHostPathPrintsString104AndExitsWithOne)
{
    const std::string message = "Could not translate the specified Unix filename to a DOS filename.";
    const std::vector<std::vector<std::string>> cases = {
        {"/unix", "/start-test-no-such-dir/file.txt"},
        {"/unix", ""},
        {"/progIDOpen", "txtfile", "/start-test-no-such-dir/file.txt", "arg"},
    };
    for (const auto &args : cases) {
        options o;
        o.timeout_ms = 10000;
        result r = run(with_start(args), o);
        EXPECT_EQ(r.out, message) << args[1]; // no line break after it
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}
