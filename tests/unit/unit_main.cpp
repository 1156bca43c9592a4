// The unit-test program: GoogleTest's own start, with the process set up as the tests expect.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/environment.h"
#include "support/unit_test_process.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Death tests that run the test again in a child find the folders of this run.
    testsupport::SetEnvironmentVariable(testsupport::kRunTagVariable, testsupport::RunTag().c_str());
    testing::AddGlobalTestEnvironment(new testsupport::UnitTestProcess);
    return RUN_ALL_TESTS();
}
