// The outcome of the last scan as mbus-scan reads and tells it: the service's
// "last_scan" of status, or the row the service keeps in the table
// scan_outcome beside found_devices, both as the same JSON object
// ({"type", "outcome", "reason", "found", "not_stored", "started", "ended",
// "addr_start"/"addr_stop" or "mask", "unresolved_count", "unresolved"}).
// Single-threaded tool code; no lock.
#pragma once

#include "text.h"

#include <cstdint>
#include <json-c/json.h>

// Reads the row of scan_outcome from the database at path, opened read-only.
// A new object the caller owns; nullptr when there is none (no file, no table
// or no row: `error` stays empty) or it cannot be read (`error` says why).
// A row still "running" while `service_runs_it` is false belongs to a service
// that ended without saying how the scan ended: it is given as "failed".
json_object *last_scan_read(const char *path, bool service_runs_it, Text &error);

// Its "outcome" ("running", "complete", "stopped", "incomplete", "failed"),
// "" when `last` is none or has none; its "reason", "" when none.
const char *last_scan_outcome(json_object *last);
const char *last_scan_reason(json_object *last);

// An integer member, `absent` when there is none.
int64_t last_scan_number(json_object *last, const char *key, int64_t absent);

// Whether `last` is the record of a scan of this kind (1 primary, 2
// secondary) with these arguments (`mask` for 2, `first`..`last` for 1)
// started at or after `since` (seconds since 1970).
bool last_scan_matches(json_object *last, int type, int first, int last_address, const char *mask,
                       int64_t since);

// Appends the final line of a search that was not complete ("Search failed:
// no M-Bus line at /dev/mbus (...).", "Search incomplete: ...", "Search
// stopped: ..."), then one line per unresolved part ("  unresolved MASK:
// why"); nothing for a complete or running one.
void last_scan_sentence(json_object *last, Text &out);
