// The summary of a line that a noisy bus repeats: the first as it is, then
// one line with a count at most every interval, the remainder at the end of
// the scan; every repeat at debug level.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication/communication.h"
#include "support/log_capture.h"

namespace
{

using Lines = std::vector<std::string>;

const char *const garbage = "M-Bus layer failed to receive complete data\n";
const char *const other = "Another repeated line\n";

// `count` repeats of `text` at level 3, `step_ms` apart from `from_ms` on.
void repeat(const char *text, int count, int64_t from_ms, int64_t step_ms)
{
    for (int i = 0; i < count; i++)
        com_log_repeated_at(3, text, from_ms + i * step_ms);
}

TEST(LogLimit, RepeatsAreSummarised)
{
    struct Case {
        const char *label;
        int level;
        void (*events)();
        int64_t end_ms; // the end of the scan: com_log_repeats_end_at
        Lines lines;
    } cases[] = {
        {"a single line is written as it is", 3, [] { repeat(garbage, 1, 0, 0); }, 10,
         {"<3>M-Bus layer failed to receive complete data"}},
        {"a burst: the line, the rest counted at the end", 3, [] { repeat(garbage, 100, 0, 10); },
         1200,
         {"<3>M-Bus layer failed to receive complete data",
          "<3>M-Bus layer failed to receive complete data: 99 more times in the last 1 s"}},
        {"one repeat: singular", 3, [] { repeat(garbage, 2, 0, 10); }, 2000,
         {"<3>M-Bus layer failed to receive complete data",
          "<3>M-Bus layer failed to receive complete data: 1 more time in the last 2 s"}},
        // Every 10 ms for 12 s: the line, then a summary at 5 s and at 10 s.
        {"a noisy line for 12 s: one summary per interval", 3,
         [] { repeat(garbage, 1200, 0, 10); }, 12000,
         {"<3>M-Bus layer failed to receive complete data",
          "<3>M-Bus layer failed to receive complete data: 500 more times in the last 5 s",
          "<3>M-Bus layer failed to receive complete data: 500 more times in the last 5 s",
          "<3>M-Bus layer failed to receive complete data: 199 more times in the last 2 s"}},
        {"after a quiet interval the line opens a new run", 3,
         [] {
             repeat(garbage, 1, 0, 0);
             repeat(garbage, 1, 5000, 0);
             repeat(garbage, 1, 5001, 0);
         },
         6000,
         {"<3>M-Bus layer failed to receive complete data",
          "<3>M-Bus layer failed to receive complete data",
          "<3>M-Bus layer failed to receive complete data: 1 more time in the last 1 s"}},
        {"just before the interval: still counted", 3, [] { repeat(garbage, 2, 0, 4999); }, 4999,
         {"<3>M-Bus layer failed to receive complete data",
          "<3>M-Bus layer failed to receive complete data: 1 more time in the last 5 s"}},
        {"two texts are counted apart", 3,
         [] {
             repeat(garbage, 3, 0, 1);
             repeat(other, 2, 10, 1);
         },
         100,
         {"<3>M-Bus layer failed to receive complete data", "<3>Another repeated line",
          "<3>M-Bus layer failed to receive complete data: 2 more times in the last 1 s",
          "<3>Another repeated line: 1 more time in the last 1 s"}},
        {"debug level hides nothing", 0, [] { repeat(garbage, 4, 0, 1); }, 10,
         Lines(4, "<3>M-Bus layer failed to receive complete data")},
        {"a level that drops the line counts nothing", 4, [] { repeat(garbage, 50, 0, 1); },
         10000, {}},
        // A text that is no format: written as it is.
        {"percent signs are text", 3, [] { repeat("100%s done %d\n", 2, 0, 1); }, 10,
         {"<3>100%s done %d", "<3>100%s done %d: 1 more time in the last 1 s"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        com_log_repeats_end_at(0); // nothing pending from an earlier row
        LogCapture log(c.level);
        c.events();
        com_log_repeats_end_at(c.end_ms);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(LogLimit, TheEndOfAScanStartsAfresh)
{
    com_log_repeats_end_at(0);
    LogCapture log(3);
    repeat(garbage, 3, 0, 10);
    com_log_repeats_end_at(100);
    com_log_repeats_end_at(200); // nothing left to say
    repeat(garbage, 2, 300, 10);
    com_log_repeats_end_at(400);
    EXPECT_EQ(log.lines(),
              (Lines{"<3>M-Bus layer failed to receive complete data",
                     "<3>M-Bus layer failed to receive complete data: 2 more times in the last 1 s",
                     "<3>M-Bus layer failed to receive complete data",
                     "<3>M-Bus layer failed to receive complete data: 1 more time in the last 1 s"}));
}

// Repeats every 1 ms for 30 s: seven lines (the first, one summary per 5 s,
// the remainder at the end), and every repeat counted exactly once.
TEST(LogLimit, EveryRepeatIsCountedOnce)
{
    com_log_repeats_end_at(0);
    LogCapture log(3);
    repeat(garbage, 30000, 0, 1);
    com_log_repeats_end_at(30000);
    Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "<3>M-Bus layer failed to receive complete data");
    unsigned long counted = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        unsigned long n = 0;
        ASSERT_EQ(sscanf(lines[i].c_str(),
                         "<3>M-Bus layer failed to receive complete data: %lu more", &n),
                  1)
            << lines[i];
        counted += n;
    }
    EXPECT_EQ(counted, 29999u);
}

} // namespace
