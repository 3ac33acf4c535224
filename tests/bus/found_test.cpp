// The method "found" in-process on a real ubusd, with a worker the test
// drives (bus_fixture.h): the reply's members and their order, the rows in
// the plugin's shape, and which rows a caller's "after" gets, also one from
// another scan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "bus_fixture.h"
#include "rpc/rpc.h"
#include "scanner/scanner.h"

namespace
{

// Members in the order sent.
using json = nlohmann::ordered_json;

// No thread of the scanner runs in these cases: rows, progress and the end of a scan appear only
// when a case calls worker_store, worker_progress or worker_end, so each reply can be compared
// with an exact state.
class Found : public BusFixture
{
  protected:
    void SetUp() override
    {
        BusFixture::SetUp();
        // Set after the base set-up, so that nothing installed there replaces the scripted creator
        // before the first start.
        scan_create_thread = create_scripted;
    }

    // "found" with `args` as JSON ({} for none), its reply parsed.
    json found(const json &args = json::object())
    {
        struct blob_buf b {
        };
        blob_buf_init(&b, 0);
        for (auto it = args.begin(); it != args.end(); ++it) {
            // The type sent follows the JSON value, because the cases below depend on it. An
            // integer goes as 32 bits only if it survives the cast: -41 does, but 4294967337 is
            // 2^32 + 41 and would be cut to 41, a valid key, so it goes as 64 bits.
            if (it->is_string())
                blobmsg_add_string(&b, it.key().c_str(), it->get<std::string>().c_str());
            else if (it->is_number_float())
                blobmsg_add_double(&b, it.key().c_str(), it->get<double>());
            else if (it->get<int64_t>() != static_cast<int32_t>(it->get<int64_t>()))
                blobmsg_add_u64(&b, it.key().c_str(), it->get<uint64_t>());
            else
                blobmsg_add_u32(&b, it.key().c_str(), it->get<uint32_t>());
        }
        Outcome out = invoke("found", b.head);
        // The request lives in this buffer, so it is freed only after the call has returned.
        blob_buf_free(&b);
        EXPECT_TRUE(out.done);
        EXPECT_EQ(out.status, 0);
        // The EXPECTs above do not leave the function, so a call without a body still gets here;
        // parsing "null" then avoids the exception that an empty text would throw.
        return json::parse(out.json.empty() ? "null" : out.json);
    }

    // ASSERT needs a void function and leaves only this helper: the case that called it goes on
    // after a failure.
    void start_secondary()
    {
        struct blob_buf b {
        };
        blob_buf_init(&b, 0);
        blobmsg_add_string(&b, "mask", "FFFFFFFFFFFFFFFF");
        Outcome out = invoke("start_secondary", b.head);
        blob_buf_free(&b);
        ASSERT_EQ(out.fields.size(), 2u);
        ASSERT_EQ(out.fields[0].integer, 0);
    }
    void start_primary()
    {
        struct blob_buf b {
        };
        blob_buf_init(&b, 0);
        blobmsg_add_u32(&b, "addr_start", 0);
        // 250 is the highest address check_primary_address accepts, so this asks for the whole
        // range.
        blobmsg_add_u32(&b, "addr_stop", 250);
        Outcome out = invoke("start_primary", b.head);
        blob_buf_free(&b);
        ASSERT_EQ(out.fields.size(), 2u);
        ASSERT_EQ(out.fields[0].integer, 0);
    }
};

std::vector<std::string> keys(const json &j)
{
    std::vector<std::string> out;
    // An ordered_json iterates in the order parsed. The plain json type would sort the keys and
    // hide a change in the order sent.
    for (auto it = j.begin(); it != j.end(); ++it)
        out.push_back(it.key());
    return out;
}

std::vector<int64_t> ids(const json &reply)
{
    std::vector<int64_t> out;
    for (const json &row : reply["devices"])
        out.push_back(row["id"].get<int64_t>());
    return out;
}

// Status, and the rows after the key the caller names. The blobmsg JSON
// keeps the members in the order sent.
TEST_F(Found, RepliesWithStatusThenTheRowsAfterTheCallersKey)
{
    json idle = found();
    EXPECT_EQ(idle.dump(), R"({"scan_type":0,"scan_progress":0.0})") << "no scan: status alone";

    start_secondary();
    json empty = found();
    // From the first accepted start on, the row members are there even without a row: devices is
    // an empty array, not a missing member.
    EXPECT_EQ(keys(empty), (std::vector<std::string>{"scan_type", "scan_progress", "last_scan",
                                                     "after", "devices", "not_listed"}));
    EXPECT_EQ(empty["scan_type"], 2);
    EXPECT_EQ(empty["last_scan"]["outcome"], "running");
    EXPECT_EQ(empty["devices"], json::array());

    // Keys of an earlier scan's table go on rising (AUTOINCREMENT).
    worker_store(41, 7, "12345601C5140007", 0);
    worker_store(42, 9, "201044812D2C1B04", 0);
    worker_store(43, 0, "45120001B5151002", 0);
    worker_progress(0.3f);
    json reply = found();
    // The fraction is sent as a percentage. 0.3f is really 0.3000000119, which gives about
    // 30.0000012, hence the tolerance.
    EXPECT_NEAR(reply["scan_progress"].get<double>(), 30.0, 1e-5);
    // The row is decoded from the secondary address: 12345601 is the identification, C514 the
    // manufacturer, 00 the version and 07 the medium. C5 14 with its low byte first is 0x14C5,
    // whose five-bit groups 5, 6, 5 are the letters E, F, E.
    EXPECT_EQ(reply["devices"][0].dump(),
              R"({"id":41,"primary_address":7,"secondary_address":"12345601C5140007",)"
              R"("identification":"12345601","manufacturer":"EFE","version":0,"medium":"water",)"
              R"("medium_code":7,"collision":false})");

    // The member after is the base the reply must report, ids the rows it must list. Here a key
    // counts only if it is the id of a row of this scan (41 to 43); with anything else the base is
    // 0 and all rows come, so a client with an outdated key misses none.
    struct Case {
        const char *label;
        json args;
        int after;
        std::vector<int64_t> ids;
    } const cases[] = {
        {"no after: every row", json::object(), 0, {41, 42, 43}},
        {"after 0", {{"after", 0}}, 0, {41, 42, 43}},
        {"after the first row", {{"after", 41}}, 41, {42, 43}},
        {"after the last row: nothing new", {{"after", 43}}, 43, {}},
        {"a key of an earlier scan: every row", {{"after", 12}}, 0, {41, 42, 43}},
        {"a key above the rows (a table made anew): every row", {{"after", 90}}, 0, {41, 42, 43}},
        {"a key between rows that is none of them", {{"after", 40}}, 0, {41, 42, 43}},
        {"negative", {{"after", -41}}, 0, {41, 42, 43}},
        {"a string is no key", {{"after", "41"}}, 0, {41, 42, 43}},
        {"a fraction is no key", {{"after", 41.5}}, 0, {41, 42, 43}},
        {"a 64-bit number is no key", {{"after", 4294967337LL}}, 0, {41, 42, 43}},
        {"other members are ignored", {{"after", 42}, {"ubus_rpc_session", "x"}}, 42, {43}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        json r = found(c.args);
        EXPECT_EQ(r["after"], c.after);
        EXPECT_EQ(ids(r), c.ids);
        EXPECT_EQ(r["not_listed"], 0);
        EXPECT_EQ(r["last_scan"]["outcome"], "running");
    }

    worker_end(SCAN_END_COMPLETE, 3);
    // The end of the scan takes nothing away: scan_type falls to 0, but the rows stay and the key
    // 42 still selects only 43.
    json ended = found({{"after", 42}});
    EXPECT_EQ(ended["scan_type"], 0);
    EXPECT_EQ(ended["last_scan"]["outcome"], "complete");
    EXPECT_EQ(ended["last_scan"]["found"], 3);
    EXPECT_EQ(ids(ended), (std::vector<int64_t>{43}));

    // The next scan's rows replace them; a caller's key from before is stale.
    start_primary();
    // 43 was a valid key until this start emptied the list, so the base falls back to 0.
    json next = found({{"after", 43}});
    EXPECT_EQ(next["after"], 0);
    EXPECT_EQ(next["devices"], json::array());
    // A find without a secondary address is sent with an empty string, and the members decoded
    // from the address are null. The last argument sets the collision flag, as row 45 shows.
    worker_store(44, 1, nullptr, 0);
    worker_store(45, 7, nullptr, 1);
    next = found({{"after", 43}});
    EXPECT_EQ(next["after"], 0);
    EXPECT_EQ(next["devices"].dump(),
              R"([{"id":44,"primary_address":1,"secondary_address":"","identification":null,)"
              R"("manufacturer":null,"version":null,"medium":null,"medium_code":null,)"
              R"("collision":false},{"id":45,"primary_address":7,"secondary_address":"",)"
              R"("identification":null,"manufacturer":null,"version":null,"medium":null,)"
              R"("medium_code":null,"collision":true}])");
}

// More rows than the service holds: those it lists are the first ones, and
// it says how many more only the database has.
TEST_F(Found, RowsBeyondWhatIsHeldAreCountedNotLost)
{
    start_primary();
    const int stored = scan_rows_max + 4;
    // The ids run from 1 without gaps, so a key equals the number of rows up to it. The remainder
    // by 251 keeps the addresses within 0 to 250.
    for (int i = 1; i <= stored; i++)
        worker_store(i, i % 251, nullptr, 0);
    json all = found();
    ASSERT_EQ(all["devices"].size(), static_cast<size_t>(scan_rows_max));
    EXPECT_EQ(all["devices"].back()["id"], scan_rows_max);
    EXPECT_EQ(all["not_listed"], 4);
    // A key past the held rows is still honoured, so a client that read on from the database is
    // not sent the list again. The count in not_listed does not depend on the key: it stays 4 in
    // each case.
    struct Case {
        const char *label;
        int after;
        int base;
        size_t rows;
    } const cases[] = {
        {"after the last one held", scan_rows_max, scan_rows_max, 0},
        {"after one read from the database", scan_rows_max + 2, scan_rows_max + 2, 0},
        {"after one held", 10, 10, scan_rows_max - 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        json r = found({{"after", c.after}});
        EXPECT_EQ(r["after"], c.base);
        EXPECT_EQ(r["devices"].size(), c.rows);
        EXPECT_EQ(r["not_listed"], 4);
    }
    worker_end(SCAN_END_COMPLETE, stored);
}

// A start whose worker cannot be created keeps the last scan's rows with its record.
TEST_F(Found, AStartThatFailsKeepsTheLastScansRows)
{
    start_secondary();
    worker_store(5, 3, "12345601C5140007", 0);
    worker_end(SCAN_END_COMPLETE, 1);
    // Like pthread_create, the replacement reports failure through its return value.
    scan_create_thread = [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
        return 11; // EAGAIN
    };
    struct blob_buf b {
    };
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "addr_start", 0);
    blobmsg_add_u32(&b, "addr_stop", 1);
    Outcome refused = invoke("start_primary", b.head);
    blob_buf_free(&b);
    ASSERT_EQ(refused.fields.size(), 2u);
    EXPECT_EQ(refused.fields[0].integer, 15);
    json r = found();
    // Type 2 is the secondary scan: the refused primary start has neither replaced the record nor
    // cleared its row 5.
    EXPECT_EQ(r["last_scan"]["type"], 2);
    EXPECT_EQ(ids(r), (std::vector<int64_t>{5}));
}

} // namespace
