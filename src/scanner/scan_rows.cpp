// The hand-over of the finds from the worker to the main thread.
#include "scanner/scan_rows.h"

#include <cstring>

void scan_rows_reset(ScanRows *rows)
{
    // Relaxed is enough because no worker exists yet, and creating one publishes the zeros. The
    // row contents stay, which lets create_worker restore the old counts if the creation fails.
    rows->count.store(0, std::memory_order_relaxed);
    rows->not_held.store(0, std::memory_order_relaxed);
}

void scan_rows_add(ScanRows *rows, int64_t id, int32_t primary_address,
                   const char *secondary_address, int32_t collision)
{
    const char *text = secondary_address != nullptr ? secondary_address : "";
    // The bound is the array size, 17: a result of 17 means no room for the NUL, so 16 characters
    // is the longest text held.
    const size_t length = strnlen(text, sizeof rows->rows[0].secondary_address);
    // Relaxed, since the calling worker is the only writer of the count during a scan.
    const int32_t held = rows->count.load(std::memory_order_relaxed);
    if (held >= scan_rows_max || length >= sizeof rows->rows[0].secondary_address ||
        rows->not_held.load(std::memory_order_relaxed) > 0) {
        rows->not_held.fetch_add(1, std::memory_order_release);
        return;
    }
    ScanRow *row = &rows->rows[held];
    row->id = id;
    row->primary_address = primary_address;
    memcpy(row->secondary_address, text, length);
    row->secondary_address[length] = '\0';
    row->collision = collision != 0;
    // The row is written before it is counted: whoever reads the count reads it.
    rows->count.store(held + 1, std::memory_order_release);
}

void scan_rows_on_stored(void *context, int64_t id, int32_t primary_address,
                         const char *secondary_address, int32_t collision)
{
    scan_rows_add(static_cast<ScanRows *>(context), id, primary_address, secondary_address,
                  collision);
}

int32_t scan_rows_count(const ScanRows *rows)
{
    // Pairs with the release store in scan_rows_add, so the rows below the returned count are
    // fully written.
    return rows->count.load(std::memory_order_acquire);
}

int32_t scan_rows_not_held(const ScanRows *rows)
{
    return rows->not_held.load(std::memory_order_acquire);
}
