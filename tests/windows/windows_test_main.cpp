// The test program of the runner's Win32 pieces. Started with a helper role as its first argument,
// it plays that part of a console test instead of running the tests.
#include "console_roles.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (const std::optional<int> exitCode = runConsoleRole(argc, argv))
        return *exitCode;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
