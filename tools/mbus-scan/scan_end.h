// The end of a watched scan: how the service says it ended, the finds, the
// final line in words and the exit status. Main thread only.
#pragma once

#include "cli.h"
#include "client.h"

#include <cstdint>

// How the watch of a scan ended on mbus-scan's side.
enum class Watch {
    Ended,   // the service reported no scan running any more
    Stopped, // Ctrl-C, and the scan was stopped
    Left,    // Ctrl-C, and the scan was left running
};

// What the watch knew of its scan.
struct WatchedScan {
    Watch watch = Watch::Ended;
    double elapsed = 0.0;    // seconds
    int64_t key_before = -1; // highest row key before the start; -1: no table
    int64_t since = 0;       // the start, in seconds since 1970
    const char *path = nullptr;
    FILE *info = stdout; // where the words go (stderr with --json)
};

// Waits for the service's outcome of this scan (a stop may still be
// finishing), reads the finds, prints them (a table, or the JSON document
// `doc` completed with "outcome", "elapsed_seconds", "database", "devices"
// and "last_scan"), then the final line of a search that was not complete.
// Returns the exit status: 0 complete; 1 failed (also when the finds could
// not be read, or the scan never began, as a service that does not report
// its outcome shows); 3 incomplete; 4 stopped by another client or the
// service's shutdown; 130 after Ctrl-C.
int scan_report(const Options &opt, ScanClient &c, const WatchedScan &w, json_object *doc,
                bool built);

// The service's response timeout from the configuration (0..20 s; 2 when
// unset), which bounds how long the probe under way may take after a stop.
int configured_timeout_s();
