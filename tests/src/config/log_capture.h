// Test helpers shared by the configuration and store tests: the logger's
// standard-error lines, and the guard for tests that need tools/sandbox.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zel_logger.h>

// Collects the lines logged between construction and lines(), at every level.
class LogCapture {
public:
    LogCapture()
    {
        logger_init(0, LOGGER_OUTPUT_STDERR, "raru_test");
        testing::internal::CaptureStderr();
    }
    ~LogCapture()
    {
        if (open_)
            testing::internal::GetCapturedStderr();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every line so far as "<level>text"; an empty message line stays "".
    std::vector<std::string> lines()
    {
        if (open_) {
            open_ = false;
            std::string text = testing::internal::GetCapturedStderr();
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos)
                    end = text.size();
                lines_.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        return lines_;
    }

private:
    bool open_ = true;
    std::vector<std::string> lines_;
};

// The fixed paths are only ever touched inside tools/sandbox.
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (std::getenv("RARU_SANDBOX") == nullptr)                                                \
            GTEST_SKIP() << "needs tools/sandbox (fixed paths)";                                   \
    } while (0)
