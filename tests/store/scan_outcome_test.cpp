// The last scan's outcome beside found_devices on a real database file in the
// sandbox: recorded as running together with the emptying of the finds, kept
// verbatim at the end, nothing changed by a start that fails; the rows a full
// database loses counted with their cause; and why an open failed, in words.
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "db_support.h"
#include "support/log_capture.h"
#include "support/require_sandbox.h"

namespace
{

// The row of scan_outcome as "type|outcome|reason|found|not_stored|started|
// ended|addr_start|addr_stop|mask|unresolved_count|unresolved", NULL shown as
// "<null>"; "" when there is none.
std::string outcome_row(Peer &peer)
{
    return peer.text("SELECT type || '|' || outcome || '|' || reason || '|' || found || '|' || "
                     "not_stored || '|' || started || '|' || ifnull(ended, '<null>') || '|' || "
                     "ifnull(addr_start, '<null>') || '|' || ifnull(addr_stop, '<null>') || '|' || "
                     "ifnull(mask, '<null>') || '|' || unresolved_count || '|' || unresolved "
                     "FROM scan_outcome WHERE id = 1");
}

ScanOutcomeRow running_primary()
{
    return ScanOutcomeRow{1, "running", "", 0, 0, 1798000000, 0, 0, 250, nullptr, 0, "[]"};
}

} // namespace

TEST(ScanOutcome, StartEmptiesTheFindsAndRecordsTheScanAsRunning)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    EXPECT_EQ(db_insert_found_device(&store, 3, nullptr, 0), 0);
    const ScanOutcomeRow row = running_primary();
    {
        LogCapture log(all_levels);
        ASSERT_EQ(db_start_scan(&store, &row), 0);
        EXPECT_TRUE(log.lines().empty());
    }
    Peer peer(kVolatileDb);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM found_devices"), 0);
    EXPECT_EQ(outcome_row(peer), "1|running||0|0|1798000000|<null>|0|250|<null>|0|[]");
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM scan_outcome"), 1);
    db_deinit(&store);
    reset_db_dirs();
}

// Every value is bound: texts with quotes and SQL in them are kept as they
// are, and one row stays the only row.
TEST(ScanOutcome, EndIsKeptVerbatim)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    struct Case {
        const char *label;
        ScanOutcomeRow row;
        std::string stored;
    } cases[] = {
        {"primary, failed with the line's words",
         {1, "failed", "no M-Bus line at /dev/mbus (Failed to open '/dev/mbus': No such file)", 0,
          0, 1798000000, 1798000003, 1, 5, nullptr, 0, "[]"},
         "1|failed|no M-Bus line at /dev/mbus (Failed to open '/dev/mbus': No such file)|0|0|"
         "1798000000|1798000003|1|5|<null>|0|[]"},
        {"secondary, incomplete with its parts",
         {2, "incomplete", "1 part of the address space could not be resolved", 12, 0, 1798000000,
          1798000100, -1, -1, "FFFFFFFFFFFFFFFF", 1,
          R"([{"what":"12345678FFFFFFFF","why":"answer \"odd\""}])"},
         "2|incomplete|1 part of the address space could not be resolved|12|0|1798000000|"
         "1798000100|<null>|<null>|FFFFFFFFFFFFFFFF|1|"
         R"([{"what":"12345678FFFFFFFF","why":"answer \"odd\""}])"},
        {"a reason that reads as SQL stays text",
         {1, "failed", "x'); DROP TABLE found_devices; --", 5, 10, 1, 2, 0, 250, nullptr, 0, "[]"},
         "1|failed|x'); DROP TABLE found_devices; --|5|10|1|2|0|250|<null>|0|[]"},
    };
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(db_save_scan_outcome(&store, &c.row), 0);
        Peer peer(kVolatileDb);
        EXPECT_EQ(outcome_row(peer), c.stored);
        EXPECT_EQ(peer.number("SELECT COUNT(*) FROM scan_outcome"), 1);
        EXPECT_EQ(peer.number("SELECT COUNT(*) FROM found_devices"), 0) << "the table is there";
    }
    db_deinit(&store);
    reset_db_dirs();
}

// While another process holds the database past the busy timeout the start
// fails as a whole: the rows and the outcome of the last scan stay together.
TEST(ScanOutcome, FailedStartChangesNothing)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    Locker locker;
    ASSERT_TRUE(start_locker(&locker, kVolatileDb)); // before any connection of ours
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    ScanOutcomeRow earlier = running_primary();
    earlier.outcome = "complete";
    earlier.found = 1;
    earlier.ended = 1798000009;
    ASSERT_EQ(db_save_scan_outcome(&store, &earlier), 0);
    ASSERT_EQ(db_insert_found_device(&store, 7, nullptr, 0), 0);

    ASSERT_TRUE(lock_for(&locker, 3000));
    const ScanOutcomeRow next = running_primary();
    {
        LogCapture log(all_levels);
        EXPECT_EQ(db_start_scan(&store, &next), 1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"<4>SQL error: database is locked"});
    }
    EXPECT_STREQ(store.failure, "found_devices could not be emptied: database is locked");
    EXPECT_TRUE(wait_unlocked(&locker));
    db_deinit(&store);
    stop_locker(&locker);
    Peer peer(kVolatileDb);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM found_devices WHERE primary_address = 7"), 1);
    EXPECT_EQ(outcome_row(peer), "1|complete||1|0|1798000000|1798000009|0|250|<null>|0|[]");
    reset_db_dirs();
}

// A full database: each lost row is counted, the first cause kept; what is
// stored once there is room again is counted as stored.
TEST(ScanOutcome, LostRowsAreCountedWithTheirCause)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    EXPECT_EQ(store.stored, 0);
    EXPECT_EQ(store.lost, 0);
    Peer peer(kVolatileDb);
    fill_to_cap(peer);
    {
        LogCapture quiet;
        EXPECT_EQ(db_insert_found_device(&store, 1, "0000000100000001", 0), 1);
        EXPECT_EQ(db_insert_found_device(&store, 2, "0000000200000002", 0), 1);
    }
    ASSERT_EQ(peer.exec("DELETE FROM mbus_data"), SQLITE_OK);
    EXPECT_EQ(db_insert_found_device(&store, 3, "0000000300000003", 0), 0);
    EXPECT_EQ(store.stored, 1);
    EXPECT_EQ(store.lost, 2);
    EXPECT_STREQ(store.failure, "database or disk is full");
    db_deinit(&store);
    FoundDeviceStore again;
    ASSERT_EQ(db_init(&again, false), 0);
    EXPECT_EQ(again.lost, 0) << "counted per open";
    EXPECT_STREQ(again.failure, "");
    db_deinit(&again);
    reset_db_dirs();
}

TEST(ScanOutcome, OpenFailureSaysWhy)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *label;
        std::function<void()> arrange;
        std::string failure;
    } cases[] = {
        // A missing volatile folder is made; one that links elsewhere is refused.
        {"the folder links elsewhere",
         [] {
             ASSERT_EQ(rmdir(kVolatileDir), 0);
             ASSERT_EQ(symlink("/tmp", kVolatileDir), 0);
         },
         "the database folder /var/run/raru_verive is a symbolic link"},
        {"a folder where the file belongs", [] { ASSERT_EQ(mkdir(kVolatileDb, 0770), 0); },
         "the database /var/run/raru_verive/mbus_db is not a file"},
        {"a file that is no database",
         [] {
             int fd = open(kVolatileDb, O_WRONLY | O_CREAT, 0770);
             ASSERT_EQ(write(fd,
                             "not a database, only text that fills more than a header. "
                             "not a database, only text that fills more than a header.",
                             114),
                       114);
             close(fd);
         },
         "the database /var/run/raru_verive/mbus_db cannot be used (file is not a database)"},
        {"a file without the rights the client needs",
         [] {
             int fd = open(kVolatileDb, O_WRONLY | O_CREAT, 0660);
             close(fd);
             chmod(kVolatileDb, 0660);
         },
         "the database /var/run/raru_verive/mbus_db may not be read, written and executed ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        reset_db_dirs();
        c.arrange();
        FoundDeviceStore store;
        {
            LogCapture quiet;
            EXPECT_EQ(db_init(&store, false), 1);
        }
        EXPECT_EQ(std::string(store.failure).rfind(c.failure, 0), 0u) << store.failure;
        EXPECT_EQ(store.db, nullptr);
    }
    reset_db_dirs();
}
