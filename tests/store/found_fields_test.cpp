// The decoding of a found device's secondary address through its C API:
// the text is read by its length, not up to a NUL, and a refused text leaves
// the fields as they were. (The texts themselves are checked where mbus-scan
// shows them, tests/tools/mbus-scan/format_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>

#include "database/found_fields.h"

TEST(FoundFields, ReadsExactlyTheLengthGiven)
{
    // A row's text inside a longer buffer, as a blob or a reply holds it.
    const char buffer[] = "12345601C5140007FFFF";
    struct Case {
        const char *label;
        const char *address;
        size_t length;
        bool split;
    } const cases[] = {
        {"the first 16 of a longer text", buffer, 16, true},
        {"17 characters", buffer, 17, false},
        {"15 characters", buffer, 15, false},
        {"no text at all", nullptr, 16, false},
        {"an embedded NUL", "12345601\0C514000", 16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SecondaryFields f;
        memset(&f, 0x55, sizeof f);
        ASSERT_EQ(db_split_secondary(c.address, c.length, &f), c.split);
        if (c.split) {
            EXPECT_STREQ(f.identification, "12345601");
            EXPECT_STREQ(f.manufacturer, "EFE");
            EXPECT_EQ(f.version, 0);
            EXPECT_EQ(f.medium, 7);
            EXPECT_STREQ(db_medium_name(f.medium), "water");
        } else {
            SecondaryFields untouched;
            memset(&untouched, 0x55, sizeof untouched);
            EXPECT_EQ(memcmp(&f, &untouched, sizeof f), 0);
        }
    }
}
