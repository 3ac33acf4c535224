// The notifications of "raru_verive.scan": a scan's start, each find as it
// is stored, its progress where it moves and its end with the outcome. Sent
// from the main thread, which alone may call libubus, by reading what the
// worker handed over (scanner/scan_rows.h, the scan's record), so that the
// worker never waits for the bus. Fire-and-forget (timeout -1): a stalled
// subscriber holds up neither the scans nor the replies. Sent only while
// someone subscribes.
#include "rpc/rpc.h"

extern "C" {
#include <libubox/blobmsg.h>
}
#include <zel_logger.h>

#include "scanner/scanner.h"

namespace
{

// Fire-and-forget: the daemon is handed the message and nobody is waited for.
constexpr int notify_timeout = -1;

// Sends the message built so far in `buf` as a notification of `type`. A
// failure is said once a scan: a lost daemon would fail every one of them.
void send(ScanService *service, const char *type, struct blob_buf *buf)
{
    if (ubus_notify(&service->ctx, &service->object, type, buf->head, notify_timeout) == 0 ||
        service->announced.failed)
        return;
    service->announced.failed = true;
    _log(3, "Failed to send UBUS notification %s\n", type);
}

void announce_record(ScanService *service, const char *type, const ScanRecord *record, bool ended)
{
    struct blob_buf buf = {};
    if (blob_buf_init(&buf, 0) != 0 || bus_add_scan_record(&buf, record, ended) != 0)
        _log(4, "Failed to add table to blob message\n");
    else
        send(service, type, &buf);
    blob_buf_free(&buf);
}

void announce_row(ScanService *service, const ScanRow *row)
{
    struct blob_buf buf = {};
    if (blob_buf_init(&buf, 0) != 0 || bus_add_found_row(&buf, row) != 0)
        _log(4, "Failed to add table to blob message\n");
    else
        send(service, bus_notify_found, &buf);
    blob_buf_free(&buf);
}

void announce_progress(ScanService *service, int32_t type, double percent)
{
    struct blob_buf buf = {};
    if (blob_buf_init(&buf, 0) != 0 ||
        blobmsg_add_u32(&buf, "scan_type", static_cast<uint32_t>(type)) != 0 ||
        blobmsg_add_double(&buf, "scan_progress", percent) != 0)
        _log(4, "Failed to add decimal to blob message\n");
    else
        send(service, bus_notify_progress, &buf);
    blob_buf_free(&buf);
}

} // namespace

void bus_on_subscribers(struct ubus_context *, struct ubus_object *obj)
{
    if (obj->has_subscribers)
        _log(0, "raru_verive.scan has subscribers: announcing scans\n");
    else
        _log(0, "raru_verive.scan has no subscribers: announcing nothing\n");
}

void bus_announce(ScanService *service)
{
    bool ended = false;
    const ScanRecord *record = scan_last_record(service, &ended);
    if (record == nullptr)
        return;
    ScanAnnounced *done = &service->announced;
    // What nobody hears is not sent, but counted as announced all the same: a
    // subscriber that comes later catches up with status and found.
    const bool heard = service->object.has_subscribers;
    if (done->scan != service->scans_started) {
        *done = ScanAnnounced{service->scans_started, 0, 0.0, false, false};
        if (heard)
            announce_record(service, bus_notify_start, record, false);
    }
    if (done->ended)
        return;
    // The count is read after `ended`: a scan seen ended has all its rows here.
    const int32_t count = scan_rows_count(&service->rows);
    for (; done->rows < count; done->rows++)
        if (heard)
            announce_row(service, &service->rows.rows[done->rows]);
    if (ended) {
        done->ended = true;
        // A complete scan walked its whole range. Its last step to 100 % can
        // fall between two passes, and the end steps reset the progress: it
        // is announced here then, so that its progress always ends at 100.
        if (record->end == SCAN_END_COMPLETE && done->progress < 100.0) {
            done->progress = 100.0;
            if (heard)
                announce_progress(service, record->type, 100.0);
        }
        if (heard)
            announce_record(service, bus_notify_end, record, true);
        return;
    }
    // Progress only rises within a scan; the end steps reset it to 0, and a
    // stop in force reports none: neither is a move.
    const int32_t type = scan_get_type(service);
    const double percent = scan_get_progress(service) * 100.0;
    if (type == SCAN_TYPE_NONE || percent <= done->progress)
        return;
    done->progress = percent;
    if (heard)
        announce_progress(service, type, percent);
}

void bus_announce_before_close(ScanService *service)
{
    bus_announce(service);
    if (!service->object.has_subscribers)
        return;
    // Answered in order after the notifications sent before it.
    uint32_t id = 0;
    if (ubus_lookup_id(&service->ctx, service->object.name, &id) != 0)
        _log(3, "Failed to confirm the last notifications with the bus daemon\n");
}
