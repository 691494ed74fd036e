// SPDX-License-Identifier: MIT
// In the image form every end-to-end test runs the Windows image through the
// runner: where either is missing, each test is skipped as it starts, with a
// message that says what to build, rather than failing.
#include "support/under_test.h"

#include <gtest/gtest.h>

namespace {

class image_form_check : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        // Recorded in the starting test's result: gtest then runs neither
        // the fixture's SetUp nor the body.
        static const std::string missing = testing_support::image_form_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
};

[[maybe_unused]] const bool registered = (::testing::UnitTest::GetInstance()->listeners().Append(new image_form_check),
                                          true);

} // namespace
