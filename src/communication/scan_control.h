// Scan control shared between the main thread and the scan worker, and what
// a scan notes of what it could not do.
// The main thread writes `cancel` (stop requests); the scans write `progress`;
// both are read by either thread. Every access after start-up is a
// sequentially consistent atomic load or store; no lock is needed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// What one scan could not do. A failure: the scan could not do its job (no
// line, line locked or lost, database not writable, configuration
// unreadable); the first one noted is kept. An unresolved part: the scan ran,
// but a mask or an address it reached could not be told apart; the first
// scan_gap_max are kept, all are counted. Written and read by the worker
// thread only, while its scan runs.
inline constexpr int scan_gap_max = 16;
struct ScanGap {
    char what[24]; // the mask ("12345678FFFFFFFF") or the address ("address 7")
    char why[96];  // in words
};
struct ScanOutcome {
    char failure[256]; // empty: none
    int32_t gap_count; // every unresolved part noted, also those not kept
    ScanGap gaps[scan_gap_max];
};

struct ScanControl {
    std::atomic<bool> cancel;    // writer: main thread (stop), worker (end reset); readers: scans
    std::atomic<float> progress; // writer: the scans and the worker's end reset; reader: status
    // Where the running scan notes what it could not do; set by the worker
    // before its setup, none otherwise (then nothing is noted). Worker only.
    ScanOutcome *outcome;
};

// Copies `from` into `to` (`size` bytes), cut to fit, always terminated.
inline void scan_copy_text(char *to, size_t size, const char *from)
{
    const size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

// Keeps `why` as the scan's failure unless one is kept already. Nothing when
// `control` or its outcome is none. The text is copied (cut to fit).
inline void scan_note_failure(ScanControl *control, const char *why)
{
    if (control == nullptr || control->outcome == nullptr || control->outcome->failure[0] != '\0')
        return;
    scan_copy_text(control->outcome->failure, sizeof control->outcome->failure, why);
}

// Counts one unresolved part and keeps it while there is room. Nothing when
// `control` or its outcome is none. Both texts are copied (cut to fit).
inline void scan_note_unresolved(ScanControl *control, const char *what, const char *why)
{
    if (control == nullptr || control->outcome == nullptr)
        return;
    ScanOutcome *outcome = control->outcome;
    if (outcome->gap_count < scan_gap_max) {
        ScanGap *gap = &outcome->gaps[outcome->gap_count];
        scan_copy_text(gap->what, sizeof gap->what, what);
        scan_copy_text(gap->why, sizeof gap->why, why);
    }
    outcome->gap_count++;
}

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<float>::is_always_lock_free,
              "ScanControl must not need a lock (no C++ runtime on the gateway)");
