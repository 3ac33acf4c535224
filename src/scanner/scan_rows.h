// The finds of the running or last scan, held in memory so that the main
// thread can serve them ("found") and announce them (notifications) without
// opening the database. The worker appends each row once the database has
// stored it and never waits; the main thread reads what was published. No
// lock: the row count is the hand-over (release by the worker, acquire by
// the main thread), and the rows are cleared only while no worker exists.
#pragma once

#include <atomic>
#include <cstdint>

// A primary scan stores at most 251 rows and a bus carries at most 250
// meters; the rest of a scan that stores more is counted, not held.
inline constexpr int32_t scan_rows_max = 256;

// One row of found_devices as stored.
struct ScanRow {
    int64_t id;                 // its key in found_devices
    int32_t primary_address;
    char secondary_address[17]; // "" for a primary-scan find
    bool collision;
};

struct ScanRows {
    // Rows [0, count) are published and stay as they are until the next
    // scan's reset. Writer: the worker; reader: the main thread.
    ScanRow rows[scan_rows_max];
    std::atomic<int32_t> count;
    // Rows stored but not held: past scan_rows_max, or a text longer than a
    // secondary address. Once one is not held, no later one is, so the rows
    // not held are always those after the last held one. Writer: the worker.
    std::atomic<int32_t> not_held;
};

// What the main thread has announced on the bus of the scan in last_scan,
// so that each step is announced once (rpc/announce.cpp). Main thread only.
struct ScanAnnounced {
    uint32_t scan;   // the number of the scan (ScanService::scans_started) announced
    int32_t rows;    // its rows announced, or skipped while nobody listened
    double progress; // the progress in percent last announced
    bool ended;      // its end announced
    bool failed;     // a notification of it could not be sent (said once)
};

// Forgets every row. REQUIRES: no worker exists (main thread, at a start).
void scan_rows_reset(ScanRows *rows);

// Appends a stored row, or counts it as not held. `secondary_address` is
// copied. REQUIRES: the worker thread (the only writer).
void scan_rows_add(ScanRows *rows, int64_t id, int32_t primary_address,
                   const char *secondary_address, int32_t collision);

// scan_rows_add with the signature of FoundDeviceStore::on_stored; `context`
// is the ScanRows.
void scan_rows_on_stored(void *context, int64_t id, int32_t primary_address,
                         const char *secondary_address, int32_t collision);

// The rows published so far: rows->rows[0, result) may be read. Any thread
// that reads rows; the main thread.
int32_t scan_rows_count(const ScanRows *rows);

// Rows stored but not held so far.
int32_t scan_rows_not_held(const ScanRows *rows);
