// SPDX-License-Identifier: GPL-3.0-or-later
// The test programs' main.  Under CI=true a skipped test fails: there, a test
// that did not run must not pass for one that did.  Elsewhere a skip, with its
// reason, stays a skip.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// Turns each skipped test into a failed one.  Test-end events reach the
// listeners added last first, so the result printer sees the failure.
class FailSkips : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &info) override
    {
        if (info.result()->Skipped())
            ADD_FAILURE() << "this test was skipped, and under CI=true a skip fails";
    }
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char *const ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0)
        testing::UnitTest::GetInstance()->listeners().Append(new FailSkips);
    return RUN_ALL_TESTS();
}
