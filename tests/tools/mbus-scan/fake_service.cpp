/*
 * Plays the scan service on ubus for tests of its client: it answers the four methods, logs the
 * calls it gets and writes fixed rows to a database, without scanning. The arguments of
 * fake_service_main() set how it behaves. All state sits in `fake`, and the handlers run one at a
 * time from the uloop, so nothing is locked. A scan is just a start time and a duration; advance()
 * notices its end when a later call comes in.
 */
#include "fake_service.h"

#include <libubus.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <string>

namespace
{

struct Fake {
    struct ubus_context ctx = {};
    struct ubus_object object = {};
    std::string db, log;
    int duration_ms = 1000;
    // Ends the service after its first status reply.
    bool vanish = false;
    // Starts are answered with OK, but no scan begins.
    bool fail = false;
    std::string end; // empty: no last_scan in status
    int scan_type = 0;
    int last_type = 0; // of the last scan started
    unsigned first = 0, last = 250;
    std::string mask;
    // Wall-clock seconds for the last_scan record; `started` below is monotonic milliseconds, used
    // for the duration and the progress.
    long long started_s = 0, ended_s = 0;
    bool stopped = false;
    double started = 0;
    // A stop was accepted, but the scan's duration has not passed yet.
    bool stop_pending = false;
};

Fake fake;

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Opened and closed for each line, so a test can read the log while the service runs. Without a
// usable path the call goes unlogged.
void log_call(const std::string &line)
{
    if (FILE *f = std::fopen(fake.log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// The scan as a clock: running until its duration has passed.
void advance()
{
    // No timer is involved: with a duration of 1000 ms and the next call after 4000 ms, the scan
    // ends in that call, and ended_s is the time of the call.
    if (fake.scan_type && now_ms() - fake.started >= fake.duration_ms) {
        fake.scan_type = 0;
        // Copied before it is cleared, so that the record can tell a stopped scan from one that
        // ran out.
        fake.stopped = fake.stop_pending;
        fake.stop_pending = false;
        fake.ended_s = time(nullptr);
    }
}

void write_rows(bool secondary)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(fake.db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
        sqlite3_close_v2(db);
        return;
    }
    // Old rows are deleted first, so the table holds the result of the latest scan only.
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS found_devices (id INTEGER PRIMARY KEY "
                 "AUTOINCREMENT,primary_address INT,secondary_address TEXT,collision INT);"
                 "DELETE FROM found_devices;",
                 nullptr, nullptr, nullptr);
    if (secondary)
        sqlite3_exec(db,
                     "INSERT INTO found_devices VALUES(NULL, 3, '12345601C5140007', 0);"
                     "INSERT INTO found_devices VALUES(NULL, 4, '12345602B5151002', 0);",
                     nullptr, nullptr, nullptr);
    else
        sqlite3_exec(db,
                     "INSERT INTO found_devices VALUES(NULL, 1, '', 0);"
                     "INSERT INTO found_devices VALUES(NULL, 0, '', 1);",
                     nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
}

// A refusal travels inside the reply as a nonzero "error", while the ubus call itself succeeds.
// Only a reply that could not be sent makes the handler return nonzero.
int reply_result(struct ubus_context *ctx, struct ubus_request_data *req, int code,
                 const char *text)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "error", uint32_t(code));
    blobmsg_add_string(&b, "data", text);
    int rc = ubus_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return rc ? 1 : 0;
}

// blobmsg_parse() fills `tb` by position in the policy, so the enum and the policy must keep the
// same order.
enum { P_START, P_STOP, __P_MAX };
const struct blobmsg_policy primary_policy[__P_MAX] = {
    {"addr_start", BLOBMSG_TYPE_INT32},
    {"addr_stop", BLOBMSG_TYPE_INT32},
};
enum { S_MASK, __S_MAX };
const struct blobmsg_policy secondary_policy[__S_MAX] = {
    {"mask", BLOBMSG_TYPE_STRING},
};

// A scan with a stop pending does not count as busy: a new start is accepted at once, and begin()
// then overwrites the old scan.
bool busy()
{
    advance();
    return fake.scan_type != 0 && !fake.stop_pending;
}

void begin(int type)
{
    // Nothing changes here, yet the caller still replies OK, so the client sees an accepted start
    // followed by an idle status.
    if (fake.fail)
        return;
    fake.scan_type = type;
    fake.last_type = type;
    fake.started = now_ms();
    fake.started_s = time(nullptr);
    fake.stop_pending = false;
    fake.stopped = false;
    // The rows are there from the start of the scan, not from its end.
    write_rows(type == 2);
}

int on_start_primary(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                     const char *, struct blob_attr *msg)
{
    struct blob_attr *tb[__P_MAX];
    blobmsg_parse(primary_policy, __P_MAX, tb, blob_data(msg), blob_len(msg));
    // An entry is null when the argument is absent or has another type than the policy names.
    if (!tb[P_START] || !tb[P_STOP]) {
        log_call("start_primary missing");
        return reply_result(ctx, req, 2, "Missing required arguments");
    }
    unsigned first = blobmsg_get_u32(tb[P_START]), last = blobmsg_get_u32(tb[P_STOP]);
    log_call("start_primary " + std::to_string(first) + " " + std::to_string(last));
    fake.first = first;
    fake.last = last;
    // 250 passes and 251 is refused. This comes before busy(), so a bad address gets the same
    // answer while a scan runs.
    if (first > 250)
        return reply_result(ctx, req, 5, "Starting address: Failed to parse device address");
    if (busy())
        return reply_result(ctx, req, 12, "Scan is in progress");
    begin(1);
    return reply_result(ctx, req, 0, "OK");
}

int on_start_secondary(struct ubus_context *ctx, struct ubus_object *,
                       struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
    struct blob_attr *tb[__S_MAX];
    blobmsg_parse(secondary_policy, __S_MAX, tb, blob_data(msg), blob_len(msg));
    std::string mask = tb[S_MASK] ? blobmsg_get_string(tb[S_MASK]) : "";
    log_call("start_secondary " + mask);
    // No mask, or an empty one, means all wildcards; the log line above keeps what the client
    // really sent.
    fake.mask = mask.empty() ? "FFFFFFFFFFFFFFFF" : mask;
    // Stands for the library's refusal of a mask.
    if (mask.find('E') != std::string::npos)
        return reply_result(ctx, req, 15, "Secondary address: Failed to parse device address");
    if (busy())
        return reply_result(ctx, req, 12, "Scan is in progress");
    begin(2);
    return reply_result(ctx, req, 0, "OK");
}

int on_stop(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
            const char *, struct blob_attr *)
{
    log_call("stop");
    // A second stop during the same scan ends here too, as busy() is already false.
    if (!busy())
        return reply_result(ctx, req, 6, "Scanning process is not currently active");
    // Only a mark: status reports no scan from now on, but scan_type stays set until advance()
    // sees the full duration pass.
    fake.stop_pending = true;
    return reply_result(ctx, req, 0, "OK");
}

// The service's record of the last scan, with a reason of the kind it gives.
void add_last_scan(struct blob_buf *b)
{
    const bool ended = fake.scan_type == 0;
    // A requested stop takes precedence over the configured end. While the stop is pending, the
    // outcome is still "running".
    const std::string outcome = !ended ? "running" : fake.stopped ? "stopped" : fake.end;
    const char *reason = outcome == "failed"       ? "no M-Bus line at /dev/mbus (fake)"
                         : outcome == "incomplete" ? "1 part of the address space could not be "
                                                     "resolved: 12345601FFFFFFFF (answer without "
                                                     "a long header)"
                         : outcome == "stopped"    ? "a stop was requested"
                                                   : "";
    void *t = blobmsg_open_table(b, "last_scan");
    blobmsg_add_u32(b, "type", uint32_t(fake.last_type));
    blobmsg_add_string(b, "outcome", outcome.c_str());
    blobmsg_add_string(b, "reason", reason);
    // Matches the two rows write_rows() inserts for either type.
    blobmsg_add_u32(b, "found", ended ? 2 : 0);
    blobmsg_add_u32(b, "not_stored", 0);
    blobmsg_add_u64(b, "started", uint64_t(fake.started_s));
    blobmsg_add_u64(b, "ended", uint64_t(ended ? fake.ended_s : 0));
    if (fake.last_type == 1) {
        blobmsg_add_u32(b, "addr_start", fake.first);
        blobmsg_add_u32(b, "addr_stop", fake.last);
    } else {
        blobmsg_add_string(b, "mask", fake.mask.c_str());
    }
    const bool part = ended && outcome == "incomplete";
    blobmsg_add_u32(b, "unresolved_count", part ? 1 : 0);
    // The array is opened even when nothing is unresolved, so a client always finds the field, if
    // need be empty.
    void *list = blobmsg_open_array(b, "unresolved");
    if (part) {
        void *gap = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "what", "12345601FFFFFFFF");
        blobmsg_add_string(b, "why", "answer without a long header");
        blobmsg_close_table(b, gap);
    }
    blobmsg_close_array(b, list);
    blobmsg_close_table(b, t);
}

int on_status(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
              const char *, struct blob_attr *)
{
    advance();
    bool running = fake.scan_type != 0 && !fake.stop_pending;
    // As the service reports it: a single-precision fraction widened, times 100.
    float fraction = running ? float((now_ms() - fake.started) / fake.duration_ms) : 0.0f;
    // The clock is read again after advance(), so a scan that was just short of its end there can
    // come out above 1 here.
    if (fraction > 1.0f)
        fraction = 1.0f;
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "scan_type", uint32_t(running ? fake.scan_type : 0));
    blobmsg_add_double(&b, "scan_progress", double(fraction) * 100.0);
    // Needs both a configured end and a scan begun by a start call; a scan from busy=1 leaves
    // last_type at 0 and so has no record.
    if (!fake.end.empty() && fake.last_type != 0)
        add_last_scan(&b);
    int rc = ubus_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    // Comes after the reply is sent: the client gets this answer and then loses the service.
    if (fake.vanish)
        uloop_end();
    return rc ? 1 : 0;
}

const struct ubus_method methods[] = {
    UBUS_METHOD("start_primary", on_start_primary, primary_policy),
    UBUS_METHOD("start_secondary", on_start_secondary, secondary_policy),
    UBUS_METHOD_NOARG("stop", on_stop),
    UBUS_METHOD_NOARG("status", on_status),
};
struct ubus_object_type object_type = UBUS_OBJECT_TYPE("raru_verive.scan", methods);

} // namespace

int fake_service_main(int argc, char **argv)
{
    bool busy_at_start = false;
    // Arguments have the form key=value, and unknown keys are ignored. duration_ms needs a number,
    // because std::stoi throws otherwise.
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (key == "db")
            fake.db = value;
        else if (key == "log")
            fake.log = value;
        else if (key == "duration_ms")
            fake.duration_ms = std::stoi(value);
        else if (key == "busy")
            busy_at_start = value == "1";
        else if (key == "vanish")
            fake.vanish = value == "1";
        else if (key == "fail")
            fake.fail = value == "1";
        else if (key == "end")
            fake.end = value;
    }
    uloop_init();
    // A null path means the default ubus socket.
    if (ubus_connect_ctx(&fake.ctx, nullptr) != 0) {
        std::fprintf(stderr, "fake service: no bus\n");
        return 1;
    }
    ubus_add_uloop(&fake.ctx);
    fake.object.name = "raru_verive.scan";
    fake.object.type = &object_type;
    fake.object.methods = methods;
    // Must equal the number of entries in `methods`.
    fake.object.n_methods = 4;
    if (ubus_add_object(&fake.ctx, &fake.object) != 0) {
        std::fprintf(stderr, "fake service: object not added\n");
        return 1;
    }
    // A scan nobody asked for: it makes starts fail with code 12 until duration_ms has passed, and
    // writes no rows.
    if (busy_at_start) {
        fake.scan_type = 1;
        fake.started = now_ms();
    }
    // Returns after uloop_end() from on_status(), or on SIGINT or SIGTERM, which uloop handles
    // itself.
    uloop_run();
    ubus_shutdown(&fake.ctx);
    uloop_done();
    return 0;
}
