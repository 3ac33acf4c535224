// The "last_scan" table of the status reply, built from the service record
// and read back as a client parses it: members, their order and blobmsg
// types, for a running and for ended scans.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "rpc/rpc.h"
#include "scanner/scanner.h"

namespace
{

// "name:type=value" per member, nested ones in braces; a client's view.
std::string describe(struct blob_attr *attr)
{
    std::string out;
    struct blob_attr *pos;
    size_t rem;
    // Tables and arrays are walked alike, and nested ones by recursion, so one string shows the
    // order, types and values of the whole reply.
    blobmsg_for_each_attr(pos, attr, rem)
    {
        if (!out.empty())
            out += " ";
        const std::string name = blobmsg_name(pos);
        // The elements of an array have no name. They appear as the bare value, as in
        // "unresolved:[{what:...}]".
        if (!name.empty()) {
            out += name;
            out += ":";
        }
        switch (blobmsg_type(pos)) {
        case BLOBMSG_TYPE_INT32:
            out += "i32=";
            // blobmsg reads integers as unsigned; the cast shows them signed, so -1 does not
            // appear as 4294967295.
            out += std::to_string(static_cast<int32_t>(blobmsg_get_u32(pos)));
            break;
        case BLOBMSG_TYPE_INT64:
            out += "i64=";
            out += std::to_string(static_cast<int64_t>(blobmsg_get_u64(pos)));
            break;
        case BLOBMSG_TYPE_STRING:
            out += "s=";
            out += blobmsg_get_string(pos);
            break;
        case BLOBMSG_TYPE_ARRAY:
            out += "[";
            out += describe(pos);
            out += "]";
            break;
        case BLOBMSG_TYPE_TABLE:
            out += "{";
            out += describe(pos);
            out += "}";
            break;
        default:
            // A type not handled above shows as a question mark without a value, so a comparison
            // with the expected text fails.
            out += "?";
        }
    }
    return out;
}

// The reply's members after the two of status, as a client sees them.
std::string last_scan_of(ScanService *service)
{
    struct blob_buf buf {
    };
    blob_buf_init(&buf, 0);
    // Zero means success and not that something was added: before the first start the call
    // succeeds and the buffer stays empty.
    EXPECT_EQ(bus_add_last_scan(&buf, service), 0);
    std::string out = describe(buf.head);
    blob_buf_free(&buf);
    return out;
}

class LastScanReply : public ::testing::Test
{
  protected:
    ScanService service;
    // All zero stands for a service that has not scanned yet: no record is known and no end has
    // been published.
    void SetUp() override { memset(static_cast<void *>(&service), 0, sizeof(service)); }
    ScanRecord &record()
    {
        // Asking for the record also marks it as known. Without the mark the reply has no
        // last_scan, whatever the record holds.
        service.last_scan_known = true;
        return service.last_scan;
    }
};

} // namespace

// This case does not call record(), so the mark is still unset.
TEST_F(LastScanReply, NothingBeforeTheFirstStart)
{
    EXPECT_EQ(last_scan_of(&service), "");
}

TEST_F(LastScanReply, ARunningScanShowsOnlyWhatWasAsked)
{
    ScanRecord &r = record();
    r.type = SCAN_TYPE_PRIMARY;
    r.first_address = 0;
    r.last_address = 250;
    r.started = 1798000000;
    r.found = 9; // the worker's, not yet published
    strcpy(r.reason, "not yet");
    // last_scan_ended is unset, so the 9 and the reason set above must appear as 0 and an empty
    // text. A primary scan shows its address range and no mask.
    EXPECT_EQ(last_scan_of(&service),
              "last_scan:{type:i32=1 outcome:s=running reason:s= found:i32=0 not_stored:i32=0 "
              "started:i64=1798000000 ended:i64=0 addr_start:i32=0 addr_stop:i32=250 "
              "unresolved_count:i32=0 unresolved:[]}");
}

TEST_F(LastScanReply, AnEndedScanShowsItsEnd)
{
    struct Case {
        const char *label;
        int32_t type;
        int32_t end;
        const char *reason;
        int gaps;
        std::string shown;
    } cases[] = {
        {"primary, failed", SCAN_TYPE_PRIMARY, SCAN_END_FAILED, "no M-Bus line at /dev/mbus", 0,
         "last_scan:{type:i32=1 outcome:s=failed reason:s=no M-Bus line at /dev/mbus found:i32=4 "
         "not_stored:i32=1 started:i64=1798000000 ended:i64=1798000042 addr_start:i32=3 "
         "addr_stop:i32=9 unresolved_count:i32=0 unresolved:[]}"},
        {"secondary, incomplete", SCAN_TYPE_SECONDARY, SCAN_END_INCOMPLETE, "2 parts ...", 2,
         "last_scan:{type:i32=2 outcome:s=incomplete reason:s=2 parts ... found:i32=4 "
         "not_stored:i32=1 started:i64=1798000000 ended:i64=1798000042 mask:s=12FFFFFFFFFFFFFF "
         "unresolved_count:i32=2 unresolved:[{what:s=part 0 why:s=why 0} "
         "{what:s=part 1 why:s=why 1}]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ScanRecord &r = record();
        // The cases share one record, so the parts noted for an earlier case have to be cleared
        // first.
        r = ScanRecord{};
        r.type = c.type;
        // The addresses and the mask are set for both kinds of scan, so the text proves that the
        // type selects between them: the primary shows 3 and 9, the secondary only the mask.
        r.first_address = 3;
        r.last_address = 9;
        strcpy(r.mask, "12FFFFFFFFFFFFFF");
        r.started = 1798000000;
        r.end = c.end;
        strcpy(r.reason, c.reason);
        r.found = 4;
        r.not_stored = 1;
        r.ended = 1798000042;
        ScanControl control{};
        // scan_note_unresolved writes through this pointer, so the parts noted below land in the
        // record being shown.
        control.outcome = &r.outcome;
        for (int i = 0; i < c.gaps; i++)
            scan_note_unresolved(&control, ("part " + std::to_string(i)).c_str(),
                                 ("why " + std::to_string(i)).c_str());
        // The reply shows the results only once this flag is set, so it comes after all the fields
        // are filled in.
        service.last_scan_ended.store(true);
        EXPECT_EQ(last_scan_of(&service), c.shown);
    }
}

// All parts are counted, the kept ones listed.
TEST_F(LastScanReply, MorePartsThanAreKept)
{
    ScanRecord &r = record();
    r.type = SCAN_TYPE_SECONDARY;
    r.end = SCAN_END_INCOMPLETE;
    ScanControl control{};
    control.outcome = &r.outcome;
    // Five more than the record keeps: the count must include them, while the list stops at
    // scan_gap_max.
    for (int i = 0; i < scan_gap_max + 5; i++)
        scan_note_unresolved(&control, "FFFFFFFFFFFFFFFF", "noise");
    service.last_scan_ended.store(true);
    const std::string shown = last_scan_of(&service);
    EXPECT_NE(shown.find("unresolved_count:i32=" + std::to_string(scan_gap_max + 5)),
              std::string::npos);
    size_t listed = 0;
    // Each listed part opens with "{what:", so counting these gives the length of the list. The
    // increment moves past a match, as find would otherwise return the same one forever.
    for (size_t at = 0; (at = shown.find("{what:", at)) != std::string::npos; at++)
        listed++;
    EXPECT_EQ(listed, static_cast<size_t>(scan_gap_max));
}
