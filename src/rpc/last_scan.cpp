// The "last_scan" table of the status reply: the last scan started in this
// run of the service, and once it has ended, how, why, and what it could not
// resolve.
#include "rpc/rpc.h"

extern "C" {
#include <libubox/blobmsg.h>
}

#include "scanner/scanner.h"

namespace
{

// The fields after "outcome" (those of a running scan 0 or empty); 0 or -1.
int add_fields(struct blob_buf *buf, const ScanRecord *r, bool ended)
{
    // The worker writes the outcome while its scan runs: read only once ended.
    const int noted = ended ? r->outcome.gap_count : 0;
    const int kept = noted < scan_gap_max ? noted : scan_gap_max;
    if (blobmsg_add_string(buf, "reason", ended ? r->reason : "") != 0 ||
        blobmsg_add_u32(buf, "found", static_cast<uint32_t>(ended ? r->found : 0)) != 0 ||
        blobmsg_add_u32(buf, "not_stored", static_cast<uint32_t>(ended ? r->not_stored : 0)) != 0 ||
        blobmsg_add_u64(buf, "started", static_cast<uint64_t>(r->started)) != 0 ||
        blobmsg_add_u64(buf, "ended", static_cast<uint64_t>(ended ? r->ended : 0)) != 0)
        return -1;
    if (r->type == 1) {
        if (blobmsg_add_u32(buf, "addr_start", r->first_address) != 0 ||
            blobmsg_add_u32(buf, "addr_stop", r->last_address) != 0)
            return -1;
    } else if (blobmsg_add_string(buf, "mask", r->mask) != 0) {
        return -1;
    }
    if (blobmsg_add_u32(buf, "unresolved_count", static_cast<uint32_t>(noted)) != 0)
        return -1;
    void *list = blobmsg_open_array(buf, "unresolved");
    if (list == nullptr)
        return -1;
    for (int i = 0; i < kept; i++) {
        void *gap = blobmsg_open_table(buf, nullptr);
        if (gap == nullptr || blobmsg_add_string(buf, "what", r->outcome.gaps[i].what) != 0 ||
            blobmsg_add_string(buf, "why", r->outcome.gaps[i].why) != 0)
            return -1;
        blobmsg_close_table(buf, gap);
    }
    blobmsg_close_array(buf, list);
    return 0;
}

} // namespace

int bus_add_scan_record(struct blob_buf *buf, const ScanRecord *record, bool ended)
{
    if (blobmsg_add_u32(buf, "type", static_cast<uint32_t>(record->type)) != 0 ||
        blobmsg_add_string(buf, "outcome", scan_end_name(ended ? record->end : SCAN_END_RUNNING)) !=
            0 ||
        add_fields(buf, record, ended) != 0)
        return -1;
    return 0;
}

int bus_add_last_scan(struct blob_buf *buf, ScanService *service)
{
    bool ended = false;
    const ScanRecord *r = scan_last_record(service, &ended);
    if (r == nullptr)
        return 0;
    void *table = blobmsg_open_table(buf, "last_scan");
    if (table == nullptr || bus_add_scan_record(buf, r, ended) != 0)
        return -1;
    blobmsg_close_table(buf, table);
    return 0;
}
