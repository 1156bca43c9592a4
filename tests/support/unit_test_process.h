// The unit-test process's own set-up: the library's log output goes to standard error, where
// death tests read it (the default listener on standard output is tested in child processes), and
// a code assertion that a test raises on purpose only logs, as a content assertion does: in the
// program's own mode it would end the test process (the modes are tested in children).
#pragma once

#include <gtest/gtest.h>

namespace testsupport
{

class UnitTestProcess : public testing::Environment
{
public:
    void SetUp() override;
};

} // namespace testsupport
