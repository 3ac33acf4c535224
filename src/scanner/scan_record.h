// The record of the last scan started: what was asked for, and once it has
// ended, how (complete, stopped, incomplete, failed), why, and what it could
// not resolve. The status reply reports it ("last_scan") and the database
// keeps it beside found_devices (scan_outcome). Who writes which fields:
// see ScanService::last_scan in scanner/scanner.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "communication/scan_control.h"
#include "contract/bus_names.h"
#include "database/database.h"

struct ScanRecord {
    // Written by the main thread when the scan is started (no worker exists).
    int32_t type;          // ScanType, 1 or 2
    uint8_t first_address; // primary scans
    uint8_t last_address;
    char mask[32];   // secondary scans
    int64_t started; // seconds since 1970 (UTC)
    // Written by the worker once its scan has ended.
    int32_t end;         // ScanEnd
    char reason[320];    // in words; "" when complete
    int32_t found;       // rows stored in found_devices
    int32_t not_stored;  // finds that could not be stored
    int64_t ended;       // seconds since 1970 (UTC)
    ScanOutcome outcome; // what the scan noted through its control (worker only while it runs)
};

// "running", "complete", "stopped", "incomplete" or "failed"; "running" for
// any other value. A static text.
const char *scan_end_name(int32_t end);

// Decides the end from what the scan noted, the rows lost, and whether a stop
// ended it (`stopped`, `shutdown`: the service's own stop), and fills `end`,
// `reason`, `found`, `not_stored` of `record`. `store_failure`: why the first
// find was lost. The end time is left to the caller.
void scan_decide_end(ScanRecord *record, int32_t stored, int32_t lost, const char *store_failure,
                     bool stopped, bool shutdown);

// The unresolved parts kept in `outcome` as a JSON array of {"what", "why"}
// objects, NUL-terminated; cut at a whole element when `size` is short.
void scan_unresolved_json(const ScanOutcome *outcome, char *out, size_t size);

// The database row of `record`; `unresolved` is its JSON text (both stay the
// caller's). A record not ended yet gives outcome "running".
ScanOutcomeRow scan_outcome_row(const ScanRecord *record, const char *unresolved);
