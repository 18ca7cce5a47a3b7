// SPDX-License-Identifier: MIT
// Test runner that first moves into the private namespaces of the sandbox.
#include "sandbox.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const std::string why = sandbox_enter();
    if (!why.empty())
        fprintf(stderr, "sandbox: %s; the tests that need it will %s\n", why.c_str(),
                getenv("WAVOR_REQUIRE_SANDBOX") ? "fail" : "skip");
    return RUN_ALL_TESTS();
}
