// Target resolution as a user sees it: a host path that cannot be translated.
#include "support/run.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Resolve, UntranslatableHostPathPrintsString104AndExitsWithOne)
{
    const std::string message = "Could not translate the specified Unix filename to a DOS filename.";
    const std::vector<std::vector<std::string>> cases = {
        {START_BINARY, "/unix", "/start-test-no-such-dir/file.txt"},
        {START_BINARY, "/unix", ""},
        {START_BINARY, "/progIDOpen", "txtfile", "/start-test-no-such-dir/file.txt", "arg"},
    };
    for (const auto &argv : cases) {
        options o;
        o.timeout_ms = 10000;
        result r = run(argv, o);
        EXPECT_EQ(r.out, message) << argv[2]; // no line break after it
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}
