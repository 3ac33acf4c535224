/*
 * Runs the service and a ubus client on one thread's event loop and lets a test steer the scan
 * worker. A request fills its Outcome through two callbacks while the loop turns. The scripted
 * worker has its own thread and meets the test at one shared slot: the test leaves a step there
 * under the lock, and the worker runs it and marks it taken. SetUp installs another worker, so a
 * test wanting the scripted one must switch scan_create_thread after it and before a scan starts.
 */
#include "bus_fixture.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
}
#include <platform_fault.h>
#include <zel_logger.h>

#include "rpc/rpc.h"
#include "support/stand_in_worker.h"

ScanService service;

namespace
{

void on_data(struct ubus_request *req, int, struct blob_attr *msg)
{
    auto *out = static_cast<Outcome *>(req->priv);
    out->replies++;
    out->json = blob_json(msg);
    struct blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, msg, rem)
    {
        Field f{blobmsg_name(pos), blobmsg_type(pos), "", 0, 0.0, blobmsg_data_len(pos)};
        // Only the member matching the wire type is filled; a field of another type keeps just its
        // name, type and length. INT32 is read back as signed, so 0xFFFFFFFF on the wire becomes
        // -1.
        if (f.type == BLOBMSG_TYPE_STRING)
            f.text = blobmsg_get_string(pos);
        else if (f.type == BLOBMSG_TYPE_INT32)
            f.integer = static_cast<int32_t>(blobmsg_get_u32(pos));
        else if (f.type == BLOBMSG_TYPE_DOUBLE)
            f.number = blobmsg_get_double(pos);
        out->fields.push_back(f);
    }
}

void on_complete(struct ubus_request *req, int ret)
{
    auto *out = static_cast<Outcome *>(req->priv);
    out->done = true;
    out->status = ret;
}

} // namespace

std::string blob_json(struct blob_attr *msg)
{
    if (msg == nullptr)
        return "";
    char *text = blobmsg_format_json(msg, true);
    std::string out = text ? text : "<unprintable>";
    free(text);
    return out;
}

void BusFixture::SetUp()
{
    ubusd = harness::start_ubusd();
    ASSERT_GT(ubusd.pid, 0);
    logger_init(0, LOGGER_OUTPUT_STDERR, "handlers_test");
    release_worker = false;
    scan_create_thread = create_fake;
    ASSERT_EQ(service_init(&service), 0);
    service.inactivity_timeout = 1000;
    ASSERT_EQ(ubus_connect_ctx(&client, nullptr), 0);
    ubus_add_uloop(&client);
    ASSERT_EQ(ubus_lookup_id(&client, "raru_verive.scan", &object_id), 0);
}

void BusFixture::TearDown()
{
    // Faults go first, so that one left by a test that ended early cannot hit the teardown's own
    // calls.
    platform_fault_clear();
    release_worker = true;
    ubus_shutdown(&client);
    // The object type is static and keeps the id of this bus; the next
    // test's fresh bus must see it unregistered, as a new process would.
    if (service.object.type)
        service.object.type->id = 0;
    service_deinit(&service);
    uloop_done();
    scan_create_thread = pthread_create;
    // The daemon goes last: the client and the service both leave the bus while it still runs.
    harness::stop(ubusd, SIGTERM);
}

Outcome BusFixture::invoke(const char *method, struct blob_attr *args)
{
    Outcome out;
    struct ubus_request req {
    };
    // A request that could not be sent returns the default Outcome: not done, status -1.
    if (ubus_invoke_async(&client, object_id, method, args, &req) != 0)
        return out;
    // Setting the callbacks after sending is in time, because replies are read when the loop turns
    // below.
    req.data_cb = on_data;
    req.complete_cb = on_complete;
    req.priv = &out;
    ubus_complete_request_async(&client, &req);
    for (int i = 0; i < 10000 && !out.done; i++)
        uloop_run_timeout(1);
    // The request and the Outcome it points to are locals, so a request still pending must be
    // dropped before they go out of scope.
    if (!out.done)
        ubus_abort_request(&client, &req);
    return out;
}

bool BusFixture::turn_until(const std::function<bool()> &done)
{
    for (int i = 0; i < 10000; i++) {
        // Checked before turning, so a condition that already holds costs no turn.
        if (done())
            return true;
        uloop_run_timeout(1);
    }
    return done();
}

namespace
{

// The step handed to the scripted worker, and whether it has taken it.
struct Script {
    std::mutex lock;
    std::condition_variable changed;
    std::function<bool(ScanService *)> step; // true: the worker ends with it
    // True means that no step is waiting.
    bool taken = true;
};
Script script;

// Keeps the order of scan_thread: the record is complete before the release store publishes it,
// and scan_finish comes last. The end time is one second after the start, whatever the clock says.
void end_scan(ScanService *s, ScanEnd end, int32_t found)
{
    s->last_scan.end = end;
    s->last_scan.found = found;
    s->last_scan.ended = s->last_scan.started + 1;
    s->last_scan_ended.store(true, std::memory_order_release);
    scan_finish(s);
}

void *scripted_worker(void *arg)
{
    auto *s = static_cast<ScanService *>(arg);
    std::unique_lock<std::mutex> held(script.lock);
    for (;;) {
        // A waiting step goes before a stop request, so a step already handed over still runs. It
        // runs with the lock held and so must not hand over another.
        if (!script.taken) {
            const bool last = script.step(s);
            script.taken = true;
            script.changed.notify_all();
            if (last)
                return nullptr;
        } else if (s->control.cancel.load()) {
            end_scan(s, SCAN_END_STOPPED, scan_rows_count(&s->rows));
            return nullptr;
        }
        // A stop request does not signal this condition, so the worker wakes every millisecond to
        // look for one.
        script.changed.wait_for(held, std::chrono::milliseconds(1));
    }
}

void hand(std::function<bool(ScanService *)> step)
{
    std::unique_lock<std::mutex> held(script.lock);
    script.step = std::move(step);
    script.taken = false;
    script.changed.notify_all();
    // Waiting releases the lock, which the worker needs to run the step. On return the step has
    // run and its effects are visible to the test.
    ASSERT_TRUE(script.changed.wait_for(held, std::chrono::seconds(10), [] { return script.taken; }))
        << "the scripted worker did not take its step";
}

} // namespace

int create_scripted(pthread_t *thread, const pthread_attr_t *attr, void *(*)(void *), void *arg)
{
    {
        // A step that an earlier worker left behind must not run in the new scan.
        std::lock_guard<std::mutex> held(script.lock);
        script.taken = true;
    }
    return pthread_create(thread, attr, scripted_worker, arg);
}

void worker_store(int64_t id, int32_t primary, const char *secondary, int32_t collision)
{
    // The step owns a copy of the text, as it runs on another thread. A null address is stored as
    // an empty string.
    const std::string text = secondary ? secondary : "";
    hand([=](ScanService *s) {
        scan_rows_on_stored(&s->rows, id, primary, text.c_str(), collision);
        return false;
    });
}

void worker_progress(float fraction)
{
    hand([=](ScanService *s) {
        s->control.progress.store(fraction);
        return false;
    });
}

void worker_end(ScanEnd end, int32_t found)
{
    hand([=](ScanService *s) {
        end_scan(s, end, found);
        return true;
    });
}
