// The unit-test program: GoogleTest's own start, with the process set up as the tests expect.
#include <gtest/gtest.h>

#include "support/unit_test_process.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new testsupport::UnitTestProcess);
    return RUN_ALL_TESTS();
}
