// The notifications of raru_verive.scan in-process on a real ubusd, with a
// worker the test drives (bus_fixture.h) and a subscriber on the client's
// connection: what is announced, in which order, once, and only while
// someone subscribes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <platform_fault.h>

#include "bus_fixture.h"
#include "rpc/rpc.h"
#include "scanner/scanner.h"
#include "support/log_capture.h"

namespace
{

// Members in the order sent.
using json = nlohmann::ordered_json;

// Every notification the subscriber heard: type and message.
std::vector<std::pair<std::string, json>> heard;

int on_notify(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
              const char *type, struct blob_attr *msg)
{
    heard.emplace_back(type, json::parse(blob_json(msg)));
    return 0;
}

std::vector<std::string> keys(const json &j)
{
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it)
        out.push_back(it.key());
    return out;
}

std::vector<std::string> types()
{
    std::vector<std::string> out;
    for (const auto &h : heard)
        out.push_back(h.first);
    return out;
}

class Announce : public BusFixture
{
  protected:
    struct ubus_subscriber sub {
    };

    void SetUp() override
    {
        BusFixture::SetUp();
        scan_create_thread = create_scripted;
        heard.clear();
        sub.cb = on_notify;
        ASSERT_EQ(ubus_register_subscriber(&client, &sub), 0);
    }
    void subscribe()
    {
        ASSERT_EQ(ubus_subscribe(&client, &sub, object_id), 0);
        ASSERT_TRUE(turn_until([] { return service.object.has_subscribers; }));
    }
    void unsubscribe()
    {
        ASSERT_EQ(ubus_unsubscribe(&client, &sub, object_id), 0);
        ASSERT_TRUE(turn_until([] { return !service.object.has_subscribers; }));
    }
    // The service's main loop, announcing after each pass, until `count`
    // notifications were heard.
    void announce_until(size_t count)
    {
        EXPECT_TRUE(turn_until([count] {
            bus_announce(&service);
            return heard.size() >= count;
        })) << heard.size() << " heard";
    }
    void start(const char *method, const char *mask)
    {
        struct blob_buf b {
        };
        blob_buf_init(&b, 0);
        if (mask) {
            blobmsg_add_string(&b, "mask", mask);
        } else {
            blobmsg_add_u32(&b, "addr_start", 0);
            blobmsg_add_u32(&b, "addr_stop", 250);
        }
        Outcome out = invoke(method, b.head);
        blob_buf_free(&b);
        ASSERT_EQ(out.fields.size(), 2u);
        ASSERT_EQ(out.fields[0].integer, 0);
    }
};

TEST_F(Announce, ASubscriberHearsTheStartEachFindTheProgressAndTheEnd)
{
    subscribe();
    start("start_secondary", "FFFFFFFFFFFFFFFF");
    announce_until(1);
    worker_store(7, 3, "12345601C5140007", 0);
    worker_progress(0.1f);
    announce_until(3);
    // Nothing moved: nothing more is sent.
    bus_announce(&service);
    worker_progress(0.1f);
    bus_announce(&service);
    worker_store(8, 0, "201044812D2C1B04", 0);
    worker_progress(0.2f);
    announce_until(5);
    // The stop ends the worker by itself; in force, it is no progress.
    EXPECT_EQ(invoke("stop").fields.at(0).integer, 0);
    announce_until(6);
    for (int i = 0; i < 50; i++) { // anything more would arrive meanwhile
        bus_announce(&service);
        uloop_run_timeout(1);
    }

    ASSERT_EQ(types(), (std::vector<std::string>{"start", "found", "progress", "found", "progress",
                                                 "end"}));
    EXPECT_EQ(heard[0].second["outcome"], "running");
    EXPECT_EQ(heard[0].second["mask"], "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(heard[0].second["found"], 0);
    EXPECT_EQ(heard[1].second.dump(),
              R"({"id":7,"primary_address":3,"secondary_address":"12345601C5140007",)"
              R"("identification":"12345601","manufacturer":"EFE","version":0,"medium":"water",)"
              R"("medium_code":7,"collision":false})");
    EXPECT_EQ(keys(heard[2].second), (std::vector<std::string>{"scan_type", "scan_progress"}));
    EXPECT_EQ(heard[2].second["scan_type"], 2);
    EXPECT_NEAR(heard[2].second["scan_progress"].get<double>(), 10.0, 1e-5);
    EXPECT_EQ(heard[3].second["id"], 8);
    EXPECT_EQ(heard[5].second["outcome"], "stopped");
    EXPECT_EQ(heard[5].second["found"], 2);
    EXPECT_EQ(heard[5].second["started"], heard[0].second["started"]);
}

// Nobody listening: not a single notification is even sent (every send is
// made to fail, and none is tried). Who subscribes later hears what comes
// after, never what went before.
TEST_F(Announce, NothingIsSentWhileNobodySubscribes)
{
    if (RARU_REAL_OPENWRT)
        GTEST_SKIP() << "OpenWrt's libubus has no fault switches";
    platform_fault_set("ubus_notify", 0, -1);
    LogCapture capture(all_levels);
    start("start_primary", nullptr);
    worker_store(1, 1, nullptr, 0);
    worker_progress(0.5f);
    bus_announce(&service);
    EXPECT_EQ(capture.lines_matching({"<3>Failed to send"}), std::vector<std::string>{});
    platform_fault_clear();

    subscribe();
    worker_store(2, 2, nullptr, 1);
    announce_until(1);
    worker_end(SCAN_END_COMPLETE, 2);
    announce_until(3);
    ASSERT_EQ(types(), (std::vector<std::string>{"found", "progress", "end"}));
    EXPECT_EQ(heard[0].second["id"], 2);
    EXPECT_EQ(heard[0].second["collision"], true);
    EXPECT_EQ(heard[0].second["identification"], nullptr);

    // The last subscriber gone: nothing is sent for the next scan either.
    unsubscribe();
    platform_fault_set("ubus_notify", 0, -1);
    LogCapture later(all_levels);
    start("start_secondary", "FFFFFFFFFFFFFFFF");
    worker_store(3, 5, "12345601C5140007", 0);
    worker_end(SCAN_END_COMPLETE, 1);
    bus_announce(&service);
    EXPECT_EQ(later.lines_matching({"<3>Failed to send"}), std::vector<std::string>{});
    // Sends that fail (a lost daemon) are said once a scan, and it goes on.
    subscribe();
    LogCapture failing(all_levels);
    start("start_primary", nullptr);
    bus_announce(&service);
    worker_store(4, 1, nullptr, 0);
    worker_progress(0.5f);
    bus_announce(&service);
    EXPECT_EQ(failing.lines_matching({"<3>Failed to send"}),
              std::vector<std::string>{"<3>Failed to send UBUS notification start"});
    platform_fault_clear();
    worker_end(SCAN_END_COMPLETE, 1);
    announce_until(5);
    EXPECT_EQ(types(), (std::vector<std::string>{"found", "progress", "end", "progress", "end"}));
}

// A start replaces the rows and the record of the last scan: what that scan
// left unannounced goes out first, in order.
TEST_F(Announce, AStartAnnouncesWhatTheLastScanLeftBeforeItsOwnStart)
{
    subscribe();
    start("start_primary", nullptr);
    announce_until(1);
    worker_store(1, 4, nullptr, 0);
    worker_end(SCAN_END_COMPLETE, 1);
    // No turn of the main loop in between: the start comes at once.
    start("start_secondary", "12FFFFFFFFFFFFFF");
    announce_until(5);
    ASSERT_EQ(types(), (std::vector<std::string>{"start", "found", "progress", "end", "start"}));
    EXPECT_EQ(heard[3].second["type"], 1);
    EXPECT_EQ(heard[3].second["outcome"], "complete");
    EXPECT_EQ(heard[4].second["type"], 2);
    EXPECT_EQ(heard[4].second["mask"], "12FFFFFFFFFFFFFF");
}

// The worker's last step to 100 % and its end can fall between two passes of
// the main loop, and the end steps reset the progress: a complete scan's
// progress still ends at 100, once, before its end; any other end adds none.
TEST_F(Announce, ACompleteScansProgressEndsAt100)
{
    struct Case {
        ScanEnd end;
        float last_seen; // the progress of the worker's last step seen
        std::vector<std::string> after_it;
    };
    const Case cases[] = {
        {SCAN_END_COMPLETE, 0.9f, {"progress", "end"}},
        {SCAN_END_COMPLETE, 1.0f, {"end"}},
        {SCAN_END_INCOMPLETE, 0.9f, {"end"}},
        {SCAN_END_FAILED, 0.9f, {"end"}},
    };
    subscribe();
    for (const Case &c : cases) {
        SCOPED_TRACE(scan_end_name(c.end));
        heard.clear();
        start("start_primary", nullptr);
        worker_progress(c.last_seen);
        announce_until(2);
        heard.clear();
        worker_end(c.end, 0);
        announce_until(c.after_it.size());
        for (int i = 0; i < 20; i++) { // anything more would arrive meanwhile
            bus_announce(&service);
            uloop_run_timeout(1);
        }
        ASSERT_EQ(types(), c.after_it);
        if (c.after_it.size() == 2) {
            EXPECT_EQ(heard[0].second["scan_type"], 1);
            EXPECT_NEAR(heard[0].second["scan_progress"].get<double>(), 100.0, 1e-9);
        }
    }
}

// The service's own shutdown: the scan it cuts short is announced as ended.
TEST_F(Announce, TheShutdownAnnouncesTheEndOfTheScanItStops)
{
    subscribe();
    start("start_primary", nullptr);
    announce_until(1);
    worker_store(1, 4, nullptr, 0);
    service_end_scan(&service);
    bus_announce_before_close(&service);
    EXPECT_TRUE(turn_until([] { return heard.size() >= 3; }));
    ASSERT_EQ(types(), (std::vector<std::string>{"start", "found", "end"}));
    EXPECT_EQ(heard[2].second["outcome"], "stopped");
}

} // namespace
