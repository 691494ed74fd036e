// The usage text and the exit status of the usage paths.
#include "support/run.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Usage, HelpGoesToStandardOutputAndExitsWithOne)
{
    result r = run({START_BINARY, "/?"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 1425u);
    EXPECT_EQ(r.err, "");
}
