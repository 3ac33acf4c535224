// Test helpers shared by the configuration and store tests: the logger's
// standard-error lines, and the guard for tests that need tools/sandbox.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/log_capture.h"

// The fixed paths are only ever touched inside tools/sandbox.
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (std::getenv("RARU_SANDBOX") == nullptr)                                                \
            GTEST_SKIP() << "needs tools/sandbox (fixed paths)";                                   \
    } while (0)
