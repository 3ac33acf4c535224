// The guard of tests that touch the gateway's fixed paths.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

// Skips the test unless it runs inside tools/sandbox (fixed paths).
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (std::getenv("RARU_SANDBOX") == nullptr)                                                \
            GTEST_SKIP() << "needs tools/sandbox (fixed paths)";                                   \
    } while (0)
