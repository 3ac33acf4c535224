// The method "found": what one poll of a page needs while a search runs
// (status, the last scan's record and the finds after the last one the
// caller has), served from the rows the worker hands over, so that a poll
// starts no process and opens no database. Also the row's blobmsg form,
// which the notifications share.
#include "rpc/rpc.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}
#include <zel_logger.h>

#include "database/found_fields.h"
#include "scanner/scanner.h"

namespace
{

enum { FOUND_AFTER, FOUND_ARG_COUNT };

// A member the row has no value for: null in JSON, as the rpcd plugin's
// rows carry it through rpcd.
int add_null(struct blob_buf *buf, const char *name)
{
    return blobmsg_add_field(buf, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0);
}

// The key the caller's rows end with when it is one of this scan's, else 0:
// a key of an earlier scan (or of a table made anew) must not hide rows.
// A key past the rows held is the caller's own reading of the database.
int32_t base_key(const ScanRows *rows, int32_t count, int32_t after)
{
    if (after <= 0)
        return 0;
    for (int32_t i = 0; i < count; i++)
        if (rows->rows[i].id == after)
            return after;
    if (scan_rows_not_held(rows) > 0 && count > 0 && after > rows->rows[count - 1].id)
        return after;
    return 0;
}

int add_rows(struct blob_buf *buf, const ScanRows *rows, int32_t count, int32_t after)
{
    void *list = blobmsg_open_array(buf, "devices");
    if (list == nullptr)
        return -1;
    for (int32_t i = 0; i < count; i++) {
        if (rows->rows[i].id <= after)
            continue;
        void *row = blobmsg_open_table(buf, nullptr);
        if (row == nullptr || bus_add_found_row(buf, &rows->rows[i]) != 0)
            return -1;
        blobmsg_close_table(buf, row);
    }
    blobmsg_close_array(buf, list);
    return 0;
}

} // namespace

const struct blobmsg_policy bus_found_policy[FOUND_ARG_COUNT] = {
    {.name = "after", .type = BLOBMSG_TYPE_INT32},
};

int bus_add_found_row(struct blob_buf *buf, const ScanRow *row)
{
    const int64_t id = row->id;
    const int added_id = id >= INT32_MIN && id <= INT32_MAX
                             ? blobmsg_add_u32(buf, "id", static_cast<uint32_t>(id))
                             : blobmsg_add_u64(buf, "id", static_cast<uint64_t>(id));
    if (added_id != 0 ||
        blobmsg_add_u32(buf, "primary_address", static_cast<uint32_t>(row->primary_address)) != 0 ||
        blobmsg_add_string(buf, "secondary_address", row->secondary_address) != 0)
        return -1;
    SecondaryFields f;
    int rc = 0;
    if (db_split_secondary(row->secondary_address, strlen(row->secondary_address), &f))
        rc = blobmsg_add_string(buf, "identification", f.identification) != 0 ||
             blobmsg_add_string(buf, "manufacturer", f.manufacturer) != 0 ||
             blobmsg_add_u32(buf, "version", static_cast<uint32_t>(f.version)) != 0 ||
             blobmsg_add_string(buf, "medium", db_medium_name(f.medium)) != 0 ||
             blobmsg_add_u32(buf, "medium_code", static_cast<uint32_t>(f.medium)) != 0;
    else
        rc = add_null(buf, "identification") != 0 || add_null(buf, "manufacturer") != 0 ||
             add_null(buf, "version") != 0 || add_null(buf, "medium") != 0 ||
             add_null(buf, "medium_code") != 0;
    if (rc != 0 || blobmsg_add_u8(buf, "collision", row->collision ? 1 : 0) != 0)
        return -1;
    return 0;
}

int bus_handle_found(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                     const char *, struct blob_attr *msg)
{
    ScanService *service = reinterpret_cast<ScanService *>(ctx);
    struct blob_attr *tb[FOUND_ARG_COUNT] = {};
    if (msg)
        blobmsg_parse(bus_found_policy, FOUND_ARG_COUNT, tb, blob_data(msg), blob_len(msg));
    const int32_t after =
        tb[FOUND_AFTER] ? static_cast<int32_t>(blobmsg_get_u32(tb[FOUND_AFTER])) : 0;

    struct blob_buf buf = {};
    const char *failure = bus_start_status(&buf, service);
    bool ended = false;
    if (failure == nullptr && scan_last_record(service, &ended) != nullptr) {
        // Read after last_scan: the rows of a scan it shows ended are all there.
        const ScanRows *rows = &service->rows;
        const int32_t count = scan_rows_count(rows);
        const int32_t base = base_key(rows, count, after);
        if (blobmsg_add_u32(&buf, "after", static_cast<uint32_t>(base)) != 0 ||
            add_rows(&buf, rows, count, base) != 0 ||
            blobmsg_add_u32(&buf, "not_listed", static_cast<uint32_t>(scan_rows_not_held(rows))) !=
                0)
            failure = "Failed to add table to blob message\n";
    }
    return bus_finish_reply(service, req, &buf, failure);
}
