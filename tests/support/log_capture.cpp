/*
 * Takes over standard error through gtest's capture from construction on. The first text() call
 * ends the capture, splits it into lines and keeps both, so later calls return that same snapshot.
 */
#include "log_capture.h"

#include <gtest/gtest.h>
#include <zel_logger.h>

LogCapture::LogCapture()
{
    testing::internal::CaptureStderr();
}

LogCapture::LogCapture(int level)
{
    logger_init(level, LOGGER_OUTPUT_STDERR, "raru_test");
    testing::internal::CaptureStderr();
}

LogCapture::~LogCapture()
{
    // gtest allows one stderr capture at a time; a capture nobody read has to end here, or the
    // next LogCapture would abort.
    if (open_)
        testing::internal::GetCapturedStderr();
}

std::string LogCapture::text()
{
    if (open_) {
        open_ = false;
        text_ = testing::internal::GetCapturedStderr();
        size_t start = 0;
        while (start < text_.size()) {
            size_t end = text_.find('\n', start);
            if (end == std::string::npos)
                end = text_.size();
            lines_.push_back(text_.substr(start, end - start));
            // "a\n\nb\n" gives "a", "" and "b": the final newline adds no empty line.
            start = end + 1;
        }
    }
    return text_;
}

std::vector<std::string> LogCapture::lines()
{
    text();
    return lines_;
}

std::vector<std::string> LogCapture::lines_matching(const std::vector<std::string> &prefixes)
{
    std::vector<std::string> out;
    for (const std::string &l : lines())
        for (const std::string &p : prefixes)
            if (l.rfind(p, 0) == 0) {
                out.push_back(l);
                break;
            }
    return out;
}
