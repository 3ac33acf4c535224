// The hand-over of the finds from the worker to the main thread: what is
// held and what is only counted, and a reader that takes rows while the
// writer appends them (TSan watches the real hand-over).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scanner/scan_rows.h"

namespace
{

ScanRows rows; // static: as big as in the service record

struct Add {
    int64_t id;
    const char *secondary;
};

TEST(ScanRows, HoldsRowsInOrderAndCountsTheRestAfterThem)
{
    const std::string seventeen(17, 'A');
    struct Case {
        const char *label;
        std::vector<Add> adds;
        int32_t held;
        int32_t not_held;
        const char *last_text; // of the last row held
    } const cases[] = {
        {"none", {}, 0, 0, nullptr},
        {"a primary find holds the empty text", {{1, nullptr}}, 1, 0, ""},
        {"a secondary address", {{1, "12345601C5140007"}}, 1, 0, "12345601C5140007"},
        {"a longer text is not cut but not held, nor anything after it",
         {{1, "12345601C5140007"}, {2, seventeen.c_str()}, {3, "12345602C5140007"}},
         1,
         2,
         "12345601C5140007"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        scan_rows_reset(&rows);
        for (const Add &a : c.adds)
            scan_rows_add(&rows, a.id, 0, a.secondary, 0);
        ASSERT_EQ(scan_rows_count(&rows), c.held);
        EXPECT_EQ(scan_rows_not_held(&rows), c.not_held);
        if (c.last_text) {
            EXPECT_STREQ(rows.rows[c.held - 1].secondary_address, c.last_text);
        }
    }
    {
        SCOPED_TRACE("251 and 256 held, the 257th counted");
        scan_rows_reset(&rows);
        for (int i = 1; i <= 251; i++)
            scan_rows_add(&rows, i, i - 1, nullptr, i % 2);
        EXPECT_EQ(scan_rows_count(&rows), 251);
        for (int i = 252; i <= 257; i++)
            scan_rows_add(&rows, i, 0, nullptr, 0);
        EXPECT_EQ(scan_rows_count(&rows), scan_rows_max);
        EXPECT_EQ(scan_rows_not_held(&rows), 1);
        EXPECT_EQ(rows.rows[250].primary_address, 250);
        EXPECT_TRUE(rows.rows[250].collision);
        EXPECT_EQ(rows.rows[scan_rows_max - 1].id, scan_rows_max);
    }
}

// The worker appends while the main thread reads whatever is published:
// every row it reads is complete and in order, and the end count is all.
TEST(ScanRows, AReaderSeesOnlyCompleteRowsWhileTheyAreAdded)
{
    scan_rows_reset(&rows);
    std::thread worker([] {
        char text[24];
        for (int i = 1; i <= scan_rows_max + 10; i++) {
            snprintf(text, sizeof text, "%08d%08d", i, i);
            scan_rows_on_stored(&rows, 1000 + i, i % 251, text, i % 3 == 0);
        }
    });
    int32_t seen = 0;
    bool consistent = true;
    while (seen < scan_rows_max) {
        const int32_t count = scan_rows_count(&rows);
        for (int32_t i = seen; i < count; i++) {
            char text[24];
            snprintf(text, sizeof text, "%08d%08d", i + 1, i + 1);
            const ScanRow &r = rows.rows[i];
            consistent = consistent && r.id == 1001 + i && r.primary_address == (i + 1) % 251 &&
                         strcmp(r.secondary_address, text) == 0 && r.collision == ((i + 1) % 3 == 0);
        }
        seen = count;
    }
    worker.join();
    EXPECT_TRUE(consistent);
    EXPECT_EQ(scan_rows_count(&rows), scan_rows_max);
    EXPECT_EQ(scan_rows_not_held(&rows), 10);
}

} // namespace
