// The handlers in-process, on a real ubusd (bus_fixture.h). The worker is
// replaced through the thread-creation seam by a stand-in that runs until
// released or cancelled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <platform_fault.h>
#include <zel_logger.h>

#include "bus_fixture.h"
#include "harness.h"
#include "rpc/rpc.h"
#include "scanner/scanner.h"
#include "support/log_capture.h"
#include "support/stand_in_worker.h"

namespace
{

using namespace std::chrono_literals;

// The helpers build the arguments of the two start methods and send them through the bus, so a
// case sees what a caller would: the call's status and the fields of the reply.
class Handlers : public BusFixture
{
  protected:
    Outcome primary(int first, int last)
    {
        struct blob_buf b {
        };
        blob_buf_init(&b, 0);
        blobmsg_add_u32(&b, "addr_start", static_cast<uint32_t>(first));
        blobmsg_add_u32(&b, "addr_stop", static_cast<uint32_t>(last));
        Outcome out = invoke("start_primary", b.head);
        blob_buf_free(&b);
        return out;
    }
    Outcome secondary(const char *mask)
    {
        struct blob_buf b {
        };
        blob_buf_init(&b, 0);
        // A null mask leaves the member out, while "" sends it empty. The default mask has to hold
        // for both.
        if (mask)
            blobmsg_add_string(&b, "mask", mask);
        Outcome out = invoke("start_secondary", b.head);
        blob_buf_free(&b);
        return out;
    }
};

// The result shape: "error" INT32 then "data" STRING with its NUL.
void expect_result(const Outcome &out, int code, const std::string &text)
{
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.replies, 1);
    // ASSERT rather than EXPECT, because the lines below index both fields.
    ASSERT_EQ(out.fields.size(), 2u);
    EXPECT_EQ(out.fields[0].name, "error");
    EXPECT_EQ(out.fields[0].type, BLOBMSG_TYPE_INT32);
    EXPECT_EQ(out.fields[0].integer, code);
    EXPECT_EQ(out.fields[1].name, "data");
    EXPECT_EQ(out.fields[1].type, BLOBMSG_TYPE_STRING);
    EXPECT_EQ(out.fields[1].text, text);
    EXPECT_EQ(out.fields[1].value_len, text.size() + 1) << "stored with its NUL";
}

// The status shape: "scan_type" INT32 then "scan_progress" DOUBLE, and after
// the first start the table "last_scan" (read by its own tests).
void expect_status(const Outcome &out, int type, double percent)
{
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.status, 0);
    ASSERT_GE(out.fields.size(), 2u);
    ASSERT_LE(out.fields.size(), 3u);
    if (out.fields.size() == 3) {
        EXPECT_EQ(out.fields[2].name, "last_scan");
        EXPECT_EQ(out.fields[2].type, BLOBMSG_TYPE_TABLE);
    }
    EXPECT_EQ(out.fields[0].name, "scan_type");
    EXPECT_EQ(out.fields[0].type, BLOBMSG_TYPE_INT32);
    EXPECT_EQ(out.fields[0].integer, type);
    EXPECT_EQ(out.fields[1].name, "scan_progress");
    EXPECT_EQ(out.fields[1].type, BLOBMSG_TYPE_DOUBLE);
    // Compared exactly, so the expected numbers must be the doubles the service computes, not
    // rounded ones.
    EXPECT_EQ(out.fields[1].number, percent);
}

TEST_F(Handlers, StatusFollowsTheScanStates)
{
    expect_status(invoke("status"), 0, 0.0);

    expect_result(primary(1, 5), 0, "OK");
    expect_status(invoke("status"), 1, 0.0);
    // 0.5f is exact in binary, so it gives exactly 50.
    service.control.progress.store(0.5f);
    expect_status(invoke("status"), 1, 50.0);
    service.control.progress.store(0.1f);
    // 0.1f widened to double is 0.10000000149011612, and times 100 that is the value here. A
    // multiplication in float would round to exactly 10, so this also fixes that the scaling is
    // done in double. Progress may fall as well: status reports the current value, not the
    // highest.
    expect_status(invoke("status"), 1, 10.000000149011612);

    expect_result(invoke("stop"), 0, "OK");
    // A stop counts at once: status shows no scan and a second stop is refused with 6, although
    // the worker has not finished yet. Once it has, below, the answers must be the same.
    expect_status(invoke("status"), 0, 0.0);
    expect_result(invoke("stop"), 6, "Scanning process is not currently active");
    finish_fake_worker(&service);
    expect_status(invoke("status"), 0, 0.0);
    expect_result(invoke("stop"), 6, "Scanning process is not currently active");
}

TEST_F(Handlers, StartWhileRunningIsRefusedAndStartWhileStoppingWaits)
{
    expect_result(secondary("F2345678ABCD0107"), 0, "OK");
    EXPECT_STREQ(service.mask, "F2345678ABCD0107");

    // Opened after the accepted start, so that it holds only the lines of the two refusals.
    LogCapture capture;
    expect_result(primary(1, 5), 12, "Scan is in progress");
    expect_result(secondary(nullptr), 12, "Scan is in progress");
    // Each refusal logs two lines: the reason first, then the step that failed because of it.
    EXPECT_EQ(capture.text(), "<0>Scan is in progress\n<4>Failed to start primary scan\n"
                              "<0>Scan is in progress\n<4>Failed to start secondary scan\n");
    // The refused primary start must leave the running scan as it was: the type is still 2,
    // secondary.
    expect_status(invoke("status"), 2, 0.0);

    expect_result(invoke("stop"), 0, "OK");
    // The stand-in worker is still finishing: this start joins it first.
    expect_result(primary(4, 9), 0, "OK");
    // The stop had set this flag for the old worker. A start that left it set would have its own
    // scan cancelled too.
    EXPECT_FALSE(service.control.cancel.load());
    expect_status(invoke("status"), 1, 0.0);
    EXPECT_EQ(service.first_address, 4);
    EXPECT_EQ(service.last_address, 9);
}

TEST_F(Handlers, DefaultMaskIsAllWildcards)
{
    expect_result(secondary(""), 0, "OK");
    EXPECT_STREQ(service.mask, "FFFFFFFFFFFFFFFF");
    // Without this the second start would be refused with 12, as a scan would still be running.
    finish_fake_worker(&service);
    expect_result(secondary(nullptr), 0, "OK");
    EXPECT_STREQ(service.mask, "FFFFFFFFFFFFFFFF");
}

// Requests that count as activity, including rejected ones; status does not.
TEST_F(Handlers, ActivityIsRecordedBeforeTheArgumentsAreLooked)
{
    struct Row {
        const char *label;
        const char *method;
        bool touches;
    } rows[] = {
        {"start_primary without arguments", "start_primary", true},
        {"start_secondary starts a scan", "start_secondary", true},
        {"stop while idle", "stop", true},
        {"status", "status", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // The start_secondary row leaves a scan running. Finishing it here gives each row an idle
        // service, which the row "stop while idle" needs.
        finish_fake_worker(&service);
        // From zero, any recorded time shows as a change, with no need to compare clock values.
        service.last_activity.store(0);
        // Called without arguments, start_primary is rejected and must still count as activity, so
        // the time has to be recorded before the arguments are checked.
        Outcome out = invoke(row.method);
        EXPECT_TRUE(out.done);
        EXPECT_EQ(service.last_activity.load() != 0, row.touches);
    }
}

// Paths the ubus tool cannot produce: no argument table at all, and replies
// that cannot be built or sent (through the stand-ins' fault switches).
TEST_F(Handlers, FailuresLogTheirStepAndReturnOne)
{
    // The handlers are called directly here, so the request is filled in by hand: the peer is the
    // test's own client, which gives the reply somewhere to go.
    struct ubus_request_data req {
    };
    req.peer = client.local_id;
    req.object = service.object.id;
    auto call_start_primary = [&] {
        return bus_handle_start_primary(&service.ctx, &service.object, &req, "start_primary",
                                        nullptr);
    };
    auto call_start_secondary = [&] {
        return bus_handle_start_secondary(&service.ctx, &service.object, &req, "start_secondary",
                                          nullptr);
    };
    auto call_status = [&] {
        return bus_handle_status(&service.ctx, &service.object, &req, "status", nullptr);
    };
    // Long enough that the buffer has to grow once more for the string. Its row makes that growth
    // fail and not the one at set-up, as the logged step shows.
    const std::string long_text(300, 'x');
    auto call_long_reply = [&] { return bus_reply_result(&service, &req, 3, long_text.c_str()); };

    // The value rc is what the handler returns to libubus. Bad arguments still return 0, since the
    // reply carries the error; 1 is left for a reply that could not be built or sent. The log then
    // holds the argument error first and the reply's failure after it.
    struct Row {
        const char *label;
        std::function<int()> call;
        const char *fault;
        int after;
        int rc;
        std::string log;
    } rows[] = {
        {"start_primary without table", call_start_primary, nullptr, 0, 0,
         "<0>Missing required arguments\n<4>Failed to parse primary scan arguments\n"},
        {"start_secondary without table", call_start_secondary, nullptr, 0, 0,
         "<0>Missing required arguments\n<4>Failed to parse secondary scan arguments\n"},
        {"result buffer", call_start_primary, "blob_buf_init", 0, 1,
         "<0>Missing required arguments\n<4>Failed to parse primary scan arguments\n"
         "<4>Failed to initiate blob buffer\n"},
        {"result string", call_long_reply, "blob_buf_grow", 1, 1,
         "<4>Failed to add string to blob message\n"},
        {"result send", call_start_secondary, "ubus_send_reply", 0, 1,
         "<0>Missing required arguments\n<4>Failed to parse secondary scan arguments\n"
         "<4>Failed to send UBUS reply\n"},
        {"status buffer", call_status, "blob_buf_init", 0, 1,
         "<4>Failed to initiate blob buffer\n"},
        {"status send", call_status, "ubus_send_reply", 0, 1, "<4>Failed to send UBUS reply\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        if (row.fault && RARU_REAL_OPENWRT)
            continue; // OpenWrt's libubox and libubus have no fault switches
        if (row.fault)
            platform_fault_set(row.fault, row.after, 1);
        LogCapture capture;
        int rc = row.call();
        std::string log = capture.text();
        // Cleared before the checks, so that no fault is left over for the next row.
        platform_fault_clear();
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(log, row.log);
    }
}

// What a handler did stays done when its reply is lost: the caller sees the
// status 1 and no body, the stop is in force all the same.
TEST_F(Handlers, StopWhoseReplyIsLostStaysInForce)
{
    if (RARU_REAL_OPENWRT)
        GTEST_SKIP() << "OpenWrt's libubus has no fault switches";
    expect_result(primary(1, 5), 0, "OK");
    // Set only now, so that the start above gets its reply and the stop is the call whose reply
    // fails.
    platform_fault_set("ubus_send_reply", 0, 1);
    LogCapture capture;
    Outcome out = invoke("stop");
    EXPECT_EQ(capture.text(), "<4>Failed to send UBUS reply\n");
    // The status and stop calls below need their replies, so the fault has to be gone by then.
    platform_fault_clear();
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.replies, 0);
    // Without the stop the scan would still be reported and could be stopped.
    expect_status(invoke("status"), 0, 0.0);
    expect_result(invoke("stop"), 6, "Scanning process is not currently active");
}

TEST_F(Handlers, RegisteredObjectAndType)
{
    EXPECT_STREQ(service.object.name, "raru_verive.scan");
    ASSERT_NE(service.object.type, nullptr);
    EXPECT_STREQ(service.object.type->name, "raru_verive.scan");
    EXPECT_NE(service.object.type->id, 0u) << "assigned by the bus";
    // The loop below reads five entries, so a shorter table has to end the case here.
    ASSERT_EQ(service.object.n_methods, 5);
    const char *names[] = {"start_primary", "start_secondary", "stop", "status", "found"};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(service.object.methods[i].name, names[i]);
        EXPECT_EQ(service.object.methods[i].mask, 0u);
        EXPECT_EQ(service.object.methods[i].tags, 0u);
    }
    // The counts follow the order of the names above: start_primary takes two arguments,
    // start_secondary and found one each, stop and status none.
    EXPECT_EQ(service.object.methods[0].n_policy, 2);
    EXPECT_EQ(service.object.methods[1].n_policy, 1);
    EXPECT_EQ(service.object.methods[2].n_policy, 0);
    EXPECT_EQ(service.object.methods[3].n_policy, 0);
    ASSERT_EQ(service.object.methods[4].n_policy, 1);
    EXPECT_STREQ(service.object.methods[4].policy[0].name, "after");
    // blobmsg_parse leaves out a member whose type differs from its policy. This agrees with the
    // cases of found where a string, a fraction or a 64-bit number is no key.
    EXPECT_EQ(service.object.methods[4].policy[0].type, BLOBMSG_TYPE_INT32);
    EXPECT_EQ(service.object.subscribe_cb, bus_on_subscribers);
}

// The last row is what -1 becomes in a 32-bit member. Compared as a signed number it would pass as
// less than 250; compared unsigned it is refused with 5.
TEST(CheckPrimaryAddress, UnsignedLimitAt250)
{
    struct Row {
        uint32_t value;
        int rc;
    } rows[] = {{0, 0}, {250, 0}, {251, 5}, {0xFFFFFFFFu, 5}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(check_primary_address(row.value), row.rc);
    }
}

TEST(FormatText, BoundedTo511CharactersAndLogged)
{
    logger_init(0, LOGGER_OUTPUT_STDERR, "handlers_test");
    char buffer[1024];
    // The filler marks what was not written. The array is twice the limit, so a write past 512
    // bytes would still land inside it and be seen.
    memset(buffer, 'z', sizeof(buffer));
    const std::string long_text(600, 'a');
    LogCapture capture;
    bus_format_text(buffer, "%s", long_text.c_str());
    std::string log = capture.text();
    // 511 characters and the NUL at index 511 make up the 512 bytes; the remaining 89 of the 600
    // are dropped.
    EXPECT_EQ(strlen(buffer), 511u);
    EXPECT_EQ(buffer[512], 'z') << "nothing written past 512 bytes";
    // The log gets the same cut text, not the full one.
    EXPECT_EQ(log, "<0>" + long_text.substr(0, 511) + "\n");
}

} // namespace
