// How a scan ended: the decision from what it noted, its words, its JSON and
// database forms; and the record's way from the worker to the main thread,
// which reads it while the worker runs and after it has ended (TSan checks
// the handover).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libubox/blobmsg.h>
}
#include <zel_logger.h>

#include "rpc/rpc.h"
#include "scanner/scanner.h"
#include "support/stand_in_worker.h"

namespace
{

using namespace std::chrono_literals;

// What a scan noted, and what its end must then be.
struct EndCase {
    const char *label;
    const char *failure; // noted through the control; "" none
    int gaps;            // unresolved parts noted
    // These go to scan_decide_end as finds stored and lost; a reason that names lost finds counts
    // them against the sum, as 5 stored and 10 lost give "10 of 15".
    int32_t stored, lost;
    bool stopped, shutdown;
    int32_t end;
    std::string reason;
};

// The rows fix the precedence: a noted failure beats a stop, and a stop beats unresolved parts.
// Lost finds fail a scan even without a noted failure, and are joined to one with a semicolon.
const EndCase end_cases[] = {
    {"nothing noted: complete", "", 0, 12, 0, false, false, SCAN_END_COMPLETE, ""},
    {"the line's failure", "no M-Bus line at /dev/mbus", 0, 0, 0, false, false, SCAN_END_FAILED,
     "no M-Bus line at /dev/mbus"},
    {"finds lost on a full disk", "", 0, 5, 10, false, false, SCAN_END_FAILED,
     "10 of 15 finds could not be stored (database or disk is full)"},
    {"a failure and lost finds", "the M-Bus line at /dev/mbus was lost during the scan", 0, 3, 1,
     false, false, SCAN_END_FAILED,
     "the M-Bus line at /dev/mbus was lost during the scan; 1 of 4 finds could not be stored "
     "(database or disk is full)"},
    {"a failure beats a stop", "no M-Bus line at /dev/mbus", 0, 0, 0, true, false, SCAN_END_FAILED,
     "no M-Bus line at /dev/mbus"},
    {"a stop request", "", 0, 2, 0, true, false, SCAN_END_STOPPED, "a stop was requested"},
    {"the service's shutdown", "", 0, 2, 0, true, true, SCAN_END_STOPPED,
     "the service was shut down during the scan"},
    {"a stop beats unresolved parts", "", 2, 2, 0, true, false, SCAN_END_STOPPED,
     "a stop was requested"},
    {"one unresolved part", "", 1, 7, 0, false, false, SCAN_END_INCOMPLETE,
     "1 part of the address space could not be resolved: 1234567FFFFFFFFF (answer 0 without a "
     "long header)"},
    {"more parts than are kept", "", 20, 7, 0, false, false, SCAN_END_INCOMPLETE,
     "20 parts of the address space could not be resolved: 1234567FFFFFFFFF (answer 0 without a "
     "long header) and 19 more"},
};

TEST(ScanRecord, EndFollowsWhatTheScanNoted)
{
    for (const EndCase &c : end_cases) {
        SCOPED_TRACE(c.label);
        ScanRecord record{};
        ScanControl control{};
        control.outcome = &record.outcome;
        // The second note proves that the first failure stays in the record, since the expected
        // reason never holds the later text.
        if (c.failure[0]) {
            scan_note_failure(&control, c.failure);
            scan_note_failure(&control, "a later failure is not kept");
        }
        // The parts share one address mask but differ in the answer number, so the expected reason
        // shows that the first part is the one quoted: 20 parts give "answer 0" and "19 more".
        for (int i = 0; i < c.gaps; i++) {
            const std::string why = "answer " + std::to_string(i) + " without a long header";
            scan_note_unresolved(&control, "1234567FFFFFFFFF", why.c_str());
        }
        scan_decide_end(&record, c.stored, c.lost, "database or disk is full", c.stopped,
                        c.shutdown);
        EXPECT_EQ(record.end, c.end);
        EXPECT_EQ(record.reason, c.reason);
        EXPECT_EQ(record.found, c.stored);
        EXPECT_EQ(record.not_stored, c.lost);
        EXPECT_EQ(record.outcome.gap_count, c.gaps);
    }
    EXPECT_STREQ(scan_end_name(SCAN_END_INCOMPLETE), "incomplete");
    EXPECT_STREQ(scan_end_name(99), "running");
}

TEST(ScanRecord, UnresolvedPartsAsJson)
{
    ScanOutcome outcome{};
    ScanControl control{};
    control.outcome = &outcome;
    char json[4096];
    scan_unresolved_json(&outcome, json, sizeof json);
    EXPECT_STREQ(json, "[]");

    scan_note_unresolved(&control, "address 7", "a \"quoted\" \\ word\nand a line");
    scan_note_unresolved(&control, "12345678FFFFFFFF", "shared ident");
    scan_unresolved_json(&outcome, json, sizeof json);
    EXPECT_STREQ(json, R"([{"what":"address 7","why":"a \"quoted\" \\ word\u000aand a line"},)"
                       R"({"what":"12345678FFFFFFFF","why":"shared ident"}])");

    // Too little room: whole parts only, still an array.
    char small[64];
    // The first part alone takes 65 characters, more than the 64 bytes here, so no part fits and
    // the array stays empty.
    scan_unresolved_json(&outcome, small, sizeof small);
    EXPECT_STREQ(small, "[]");
    for (int i = 0; i < 30; i++)
        scan_note_unresolved(&control, "FFFFFFFFFFFFFFFF", "noise");
    scan_unresolved_json(&outcome, json, sizeof json);
    int parts = 0;
    // Searching with the quotes included finds the key and not a value; p++ steps off the match so
    // the next search moves on.
    for (const char *p = json; (p = strstr(p, "\"what\"")) != nullptr; p++)
        parts++;
    EXPECT_EQ(parts, scan_gap_max) << "only the kept ones";
    EXPECT_EQ(outcome.gap_count, 32) << "all counted";
}

TEST(ScanRecord, DatabaseRowOfARecord)
{
    ScanRecord primary{};
    primary.type = SCAN_TYPE_PRIMARY;
    primary.first_address = 3;
    primary.last_address = 9;
    primary.started = 1798000000;
    primary.found = 4; // not yet ended: none of the end shows
    ScanOutcomeRow row = scan_outcome_row(&primary, "[]");
    EXPECT_STREQ(row.outcome, "running");
    EXPECT_EQ(row.found, 0);
    EXPECT_EQ(row.ended, 0);
    EXPECT_EQ(row.addr_start, 3);
    EXPECT_EQ(row.addr_stop, 9);
    // The mask is null for a primary scan and the address is -1 for a secondary one, so a row
    // carries only the bounds of its own type.
    EXPECT_EQ(row.mask, nullptr);

    ScanRecord secondary{};
    secondary.type = SCAN_TYPE_SECONDARY;
    strcpy(secondary.mask, "12FFFFFFFFFFFFFF");
    secondary.end = SCAN_END_INCOMPLETE;
    strcpy(secondary.reason, "1 part ...");
    secondary.found = 2;
    secondary.ended = 1798000010;
    secondary.outcome.gap_count = 1;
    row = scan_outcome_row(&secondary, "[x]");
    EXPECT_STREQ(row.outcome, "incomplete");
    EXPECT_STREQ(row.reason, "1 part ...");
    EXPECT_EQ(row.found, 2);
    EXPECT_EQ(row.ended, 1798000010);
    EXPECT_EQ(row.addr_start, -1);
    EXPECT_STREQ(row.mask, "12FFFFFFFFFFFFFF");
    EXPECT_EQ(row.unresolved_count, 1);
    EXPECT_STREQ(row.unresolved, "[x]");
}

// A stand-in worker that ends as the real one does: the end fields, then the
// publication, then the end steps.
void *publishing_worker(void *arg)
{
    auto *service = static_cast<ScanService *>(arg);
    // Either flag lets the worker go on, so a test picks the end: a release alone leaves the scan
    // unstopped, a cancel makes it a stopped one.
    while (!release_worker.load() && !service->control.cancel.load())
        std::this_thread::sleep_for(1ms);
    ScanRecord *r = &service->last_scan;
    // The end is fixed at 3 stored and none lost; whether it counts as stopped comes from the
    // cancel flag, read before scan_finish runs the end steps.
    scan_decide_end(r, 3, 0, "", service->control.cancel.load(), false);
    r->ended = r->started + 1;
    // The release store comes after the plain record fields, so a thread that sees true through an
    // acquire load also sees them complete. Set earlier, it would let a reader race with the
    // writes above.
    service->last_scan_ended.store(true, std::memory_order_release);
    scan_finish(service);
    return nullptr;
}

int create_publishing(pthread_t *thread, const pthread_attr_t *attr, void *(*)(void *), void *arg)
{
    return pthread_create(thread, attr, publishing_worker, arg);
}

// A scan that notes unresolved parts all along, as the secondary search may.
std::atomic<bool> noted_once{false};
void *noting_worker(void *arg)
{
    auto *service = static_cast<ScanService *>(arg);
    service->control.outcome = &service->last_scan.outcome;
    // Only release_worker ends this loop, a cancel does not, so a test that uses it must release
    // before it joins.
    for (int i = 0; !release_worker.load(); i++) {
        scan_note_unresolved(&service->control, "12345678FFFFFFFF", "shared ident");
        noted_once = true;
        if (i % 64 == 0)
            std::this_thread::sleep_for(100us);
    }
    service->control.outcome = nullptr;
    // release_worker is already true here, so the wait in publishing_worker ends at once and the
    // noted parts can decide the end.
    return publishing_worker(arg);
}

int create_noting(pthread_t *thread, const pthread_attr_t *attr, void *(*)(void *), void *arg)
{
    return pthread_create(thread, attr, noting_worker, arg);
}

int create_fails(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

class LastScan : public ::testing::Test
{
  protected:
    ScanService service;
    void SetUp() override
    {
        logger_init(7, LOGGER_OUTPUT_STDERR, "scan_record_test");
        // The fixture member starts with no set values, and the tests count on zero for no scan
        // yet and no worker to join.
        memset(static_cast<void *>(&service), 0, sizeof(service));
        release_worker = false;
        scan_create_thread = create_publishing;
    }
    void TearDown() override
    {
        // Must come before service_deinit: noting_worker ignores a cancel, and a join would
        // otherwise wait forever.
        release_worker = true;
        service_deinit(&service);
        scan_create_thread = pthread_create;
    }
    // Reads the record as the status handler does until it has its end.
    const ScanRecord *until_ended()
    {
        bool ended = false;
        const ScanRecord *r = nullptr;
        // Up to 5000 rounds with 1 ms sleeps limit the wait to a little over five seconds, so a
        // worker that never publishes fails the test instead of hanging it.
        for (int i = 0; i < 5000 && !ended; i++) {
            r = scan_last_record(&service, &ended);
            EXPECT_NE(r, nullptr);
            EXPECT_NE(r->type, SCAN_TYPE_NONE) << "the start fields are the main thread's";
            if (!ended)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(ended);
        return r;
    }
};

TEST_F(LastScan, NoneBeforeTheFirstStartThenRunningThenItsEnd)
{
    bool ended = true;
    EXPECT_EQ(scan_last_record(&service, &ended), nullptr);
    ASSERT_EQ(scan_start_primary(&service, 1, 5), 0);
    const ScanRecord *r = scan_last_record(&service, &ended);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(ended);
    EXPECT_EQ(r->first_address, 1);
    EXPECT_EQ(r->last_address, 5);
    EXPECT_GT(r->started, 0);
    release_worker = true;
    r = until_ended();
    EXPECT_EQ(r->end, SCAN_END_COMPLETE);
    EXPECT_EQ(r->found, 3);
    EXPECT_EQ(r->ended, r->started + 1);
}

TEST_F(LastScan, AStopIsItsEnd)
{
    ASSERT_EQ(scan_start_primary(&service, 0, 250), 0);
    ASSERT_EQ(scan_request_stop(&service), 0);
    const ScanRecord *r = until_ended();
    EXPECT_EQ(r->end, SCAN_END_STOPPED);
    EXPECT_STREQ(r->reason, "a stop was requested");
}

// A start whose worker is never created leaves the last scan's record.
TEST_F(LastScan, StartThatFailsKeepsTheLastRecord)
{
    ASSERT_EQ(scan_start_primary(&service, 2, 4), 0);
    release_worker = true;
    until_ended();
    // The worker publishes its end before scan_finish, so until_ended can return while the scan
    // still counts as running. Without this wait the next start could be refused as in progress
    // and never reach create_fails.
    while (scan_get_type(&service) != SCAN_TYPE_NONE)
        std::this_thread::sleep_for(1ms);
    scan_create_thread = create_fails;
    EXPECT_EQ(scan_start_secondary(&service, "FFFFFFFFFFFFFFFF"), 15);
    bool ended = false;
    const ScanRecord *r = scan_last_record(&service, &ended);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(ended);
    // The failed start was a secondary one, so a primary type with address 2 shows that nothing of
    // it got into the record.
    EXPECT_EQ(r->type, SCAN_TYPE_PRIMARY);
    EXPECT_EQ(r->first_address, 2);
    EXPECT_EQ(r->end, SCAN_END_COMPLETE);
}

// The status reply reads the record while the worker notes into it: only
// what the main thread wrote until the end is published (TSan watches).
TEST_F(LastScan, StatusReadsNothingTheRunningScanWrites)
{
    scan_create_thread = create_noting;
    noted_once = false;
    ASSERT_EQ(scan_start_secondary(&service, "FFFFFFFFFFFFFFFF"), 0);
    // Waits until the worker has really noted something, or the replies below might all be built
    // before the first write and test nothing.
    for (int i = 0; i < 5000 && !noted_once.load(); i++)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(noted_once.load());
    // Many rounds raise the chance that a reply overlaps a note; each one sets up and frees its
    // own buffer.
    for (int i = 0; i < 200; i++) {
        struct blob_buf buf {
        };
        blob_buf_init(&buf, 0);
        EXPECT_EQ(bus_add_last_scan(&buf, &service), 0);
        blob_buf_free(&buf);
    }
    release_worker = true;
    const ScanRecord *r = until_ended();
    EXPECT_EQ(r->end, SCAN_END_INCOMPLETE);
    EXPECT_GT(r->outcome.gap_count, 0);
}

} // namespace
