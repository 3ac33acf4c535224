// The found_devices rows written through an open store on a real database
// file in the sandbox, read back through a connection of the test's own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "db_support.h"
#include "support/log_capture.h"
#include "support/require_sandbox.h"

namespace {

// Every row as "id|primary|type:secondary|collision", in key order.
std::vector<std::string> rows(Peer &peer)
{
    std::vector<std::string> out;
    sqlite3_stmt *stmt = nullptr;
    // The typeof() part tells NULL from empty text, which would look alike once ifnull() has run.
    // Without ifnull() a NULL address would turn the whole concatenated string into NULL, and the
    // std::string below would be built from a null pointer. A failed prepare returns a marker that
    // equals no expected list, so a missing table cannot pass for an empty one.
    if (sqlite3_prepare_v2(peer.db,
                           "SELECT id || '|' || primary_address || '|' || typeof(secondary_address)"
                           " || ':' || ifnull(secondary_address, '') || '|' || collision"
                           " FROM found_devices ORDER BY id",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return {"<query failed>"};
    while (sqlite3_step(stmt) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
}

// Arguments of one db_insert_found_device call. A null secondary stands for a find by primary
// address alone and must end up in the table as empty text.
struct Find {
    int32_t primary;
    const char *secondary;
    int32_t collision;
};

// Shared by two tests: ClearAndInsert compares the table with expected, while
// StoredRowsAreToldWithTheirKeys ignores expected and compares the callback's rows with the table.
struct RowsCase {
    const char *label;
    std::vector<Find> earlier_scan; // written, then cleared
    std::vector<Find> scan;
    std::vector<std::string> expected;
};

// The id at the front of each expected row depends on AUTOINCREMENT: clearing deletes the rows but
// not the key sequence. In the case with three earlier finds, keys 1 to 3 are used up before the
// clear, so the scan's two rows get 4 and 5.
const RowsCase kRowsCases[] = {
    {"clear on an empty table, nothing found", {}, {}, {}},
    {"a scan that finds nothing leaves the table empty", {{1, nullptr, 0}, {2, nullptr, 1}}, {},
     {}},
    {"primary finds store empty text, not NULL",
     {},
     {{0, nullptr, 0}, {250, nullptr, 1}},
     {"1|0|text:|0", "2|250|text:|1"}},
    {"secondary find stores its 16 characters",
     {},
     {{12, "1234567812345678", 0}},
     {"1|12|text:1234567812345678|0"}},
    {"keys keep rising after a clear",
     {{1, nullptr, 0}, {2, nullptr, 0}, {3, nullptr, 0}},
     {{9, "ABCDEF0112345678", 0}, {10, nullptr, 1}},
     {"4|9|text:ABCDEF0112345678|0", "5|10|text:|1"}},
    {"the same find twice is two rows",
     {},
     {{4, nullptr, 0}, {4, nullptr, 0}},
     {"1|4|text:|0", "2|4|text:|0"}},
};

TEST(FoundDevices, ClearAndInsert)
{
    REQUIRE_SANDBOX();
    for (const RowsCase &c : kRowsCases) {
        SCOPED_TRACE(c.label);
        reset_db_dirs(); // a new file each time: keys start at 1
        FoundDeviceStore store;
        ASSERT_EQ(db_init(&store, false), 0);
        // Capturing starts after db_init, so the check for an empty log covers just the inserts
        // and the clear.
        LogCapture log(all_levels);
        for (const Find &f : c.earlier_scan)
            db_insert_found_device(&store, f.primary, f.secondary, f.collision);
        EXPECT_EQ(db_clear_found_devices(&store), 0);
        for (const Find &f : c.scan)
            db_insert_found_device(&store, f.primary, f.secondary, f.collision);
        EXPECT_TRUE(log.lines().empty());
        // The store is still open here. A second connection sees committed data only, so this also
        // checks that the inserts and the clear are not left in an open transaction.
        Peer peer(kVolatileDb);
        EXPECT_EQ(rows(peer), c.expected);
        db_deinit(&store);
    }
    reset_db_dirs();
}

// Whoever the store tells of its rows hears exactly the rows the table holds,
// with their keys, and nothing of a row that was lost.
struct Told {
    std::vector<std::string> rows;
};

// Builds the same format as rows(), so the two lists can be compared directly. The type is written
// as fixed "text:", and secondary must not be null because it is appended as a C string; a find
// without one has to arrive as "".
void tell(void *context, int64_t id, int32_t primary, const char *secondary, int32_t collision)
{
    auto *told = static_cast<Told *>(context);
    told->rows.push_back(std::to_string(id) + "|" + std::to_string(primary) + "|text:" +
                         secondary + "|" + std::to_string(collision));
}

TEST(FoundDevices, StoredRowsAreToldWithTheirKeys)
{
    REQUIRE_SANDBOX();
    for (const RowsCase &c : kRowsCases) {
        SCOPED_TRACE(c.label);
        reset_db_dirs();
        Told told;
        FoundDeviceStore store;
        // The callback is set before db_init, so the test also relies on opening the store to keep
        // both fields. The context points at a local that has to live as long as inserts are made.
        store.on_stored = tell;
        store.on_stored_context = &told;
        ASSERT_EQ(db_init(&store, false), 0);
        for (const Find &f : c.earlier_scan)
            db_insert_found_device(&store, f.primary, f.secondary, f.collision);
        ASSERT_EQ(db_clear_found_devices(&store), 0);
        // Rows of the earlier scan were told too, but the clear has removed them from the table.
        // Dropping them here leaves only those that rows() can still return.
        told.rows.clear();
        for (const Find &f : c.scan)
            db_insert_found_device(&store, f.primary, f.secondary, f.collision);
        Peer peer(kVolatileDb);
        EXPECT_EQ(told.rows, rows(peer));
        db_deinit(&store);
    }
    {
        SCOPED_TRACE("a row that could not be bound is not told");
        reset_db_dirs();
        Told told;
        FoundDeviceStore store;
        store.on_stored = tell;
        store.on_stored_context = &told;
        ASSERT_EQ(db_init(&store, false), 0);
        LogCapture log(all_levels);
        // sqlite3_limit returns the previous value, which is put back after the insert. With at
        // most 8 bytes allowed, binding the 16 characters fails before the statement can run.
        int limit = sqlite3_limit(store.db, SQLITE_LIMIT_LENGTH, 8);
        db_insert_found_device(&store, 5, "1234567812345678", 0);
        sqlite3_limit(store.db, SQLITE_LIMIT_LENGTH, limit);
        db_insert_found_device(&store, 6, nullptr, 1);
        // The lost find used up no key, so the next one is told with id 1.
        EXPECT_EQ(told.rows, std::vector<std::string>{"1|6|text:|1"});
        db_deinit(&store);
    }
    reset_db_dirs();
}

// Another process of the client holds the write lock: within the busy
// timeout the insert waits and succeeds; past it the insert and the clear
// fail with their lines, the rows stay, and the next insert works again.
TEST(FoundDevices, AnotherProcessHoldsTheLock)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    Locker locker;
    ASSERT_TRUE(start_locker(&locker, kVolatileDb)); // before any connection of ours
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    ASSERT_EQ(db_clear_found_devices(&store), 0);

    {
        SCOPED_TRACE("lock held shorter than the busy timeout");
        LogCapture log(all_levels);
        // 300 ms is well below the 1000 ms busy timeout. As lock_for returns only once the lock is
        // held, the insert does not start ahead of it.
        ASSERT_TRUE(lock_for(&locker, 300));
        db_insert_found_device(&store, 1, nullptr, 0);
        EXPECT_TRUE(wait_unlocked(&locker));
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // Each statement waits 1000 ms, so both fail inside the hold.
        SCOPED_TRACE("lock held past the busy timeout");
        LogCapture log(all_levels);
        ASSERT_TRUE(lock_for(&locker, 3000));
        db_insert_found_device(&store, 2, nullptr, 0);
        EXPECT_EQ(db_clear_found_devices(&store), 1);
        // The two failing calls take about 2000 of the 3000 ms. Waiting for the release keeps the
        // third insert from running into the rest of the hold.
        EXPECT_TRUE(wait_unlocked(&locker));
        db_insert_found_device(&store, 3, "0000000100000002", 0);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "<4>sqlite3_step did not return SQLITE_DONE",
                                   "<4>SQL error: database is locked",
                               }));
    }
    db_deinit(&store);
    stop_locker(&locker);
    Peer peer(kVolatileDb);
    // Find 2 is missing and took no key, so find 3 follows with id 2.
    EXPECT_EQ(rows(peer), (std::vector<std::string>{"1|1|text:|0",
                                                    "2|3|text:0000000100000002|0"}));
    // One row for each of the two holds, which proves that the other process really wrote under
    // its lock both times.
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sent_id_table WHERE sender_id = 'locker'"), 2);
    reset_db_dirs();
}

// A text longer than the connection allows cannot be bound: that find is lost
// with its line, nothing half-bound is written, and the next one is stored.
TEST(FoundDevices, BindFailureLosesOnlyThatRow)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    ASSERT_EQ(db_clear_found_devices(&store), 0);

    LogCapture log(all_levels);
    // The limit applies to this connection alone and is lowered for a single insert, so the find
    // after it is bound under the normal limit.
    int limit = sqlite3_limit(store.db, SQLITE_LIMIT_LENGTH, 8);
    db_insert_found_device(&store, 5, "1234567812345678", 0);
    sqlite3_limit(store.db, SQLITE_LIMIT_LENGTH, limit);
    db_insert_found_device(&store, 6, nullptr, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<4>sqlite3_bind failure"});
    db_deinit(&store);
    Peer peer(kVolatileDb);
    EXPECT_EQ(rows(peer), std::vector<std::string>{"1|6|text:|1"});
    reset_db_dirs();
}

// The store's connection may not grow the file past its page cap, so an insert that needs a new
// page fails in sqlite3_step rather than at binding.
TEST(FoundDevices, FullDatabaseLosesOnlyThatRow)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    ASSERT_EQ(db_clear_found_devices(&store), 0);
    Peer peer(kVolatileDb);
    // Filling comes after the clear, which would otherwise empty found_devices again and give the
    // insert room.
    fill_to_cap(peer);
    // The filling may leave rows of its own in found_devices, so the final count is checked
    // against this one and not against a fixed number.
    long long before = peer.number("SELECT COUNT(*) FROM found_devices");

    LogCapture log(all_levels);
    db_insert_found_device(&store, 77, "7777777777777777", 0);
    // Deleted rows give their pages to SQLite's free list. The file stays the same size, but the
    // next insert can reuse those pages without passing the cap.
    ASSERT_EQ(peer.exec("DELETE FROM mbus_data"), SQLITE_OK); // room made
    db_insert_found_device(&store, 78, "7878787878787878", 0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"<4>sqlite3_step did not return SQLITE_DONE"});
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM found_devices WHERE primary_address = 77"), 0);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM found_devices WHERE primary_address = 78 AND "
                          "secondary_address = '7878787878787878'"),
              1);
    // Exactly one more row than before: 78 was added, 77 left nothing, and the rows from the
    // filling are still there.
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM found_devices"), before + 1);
    db_deinit(&store);
    reset_db_dirs();
}

} // namespace
