// Scan control shared between the main thread and the scan worker.
// The main thread writes `cancel` (stop requests); the scans write `progress`;
// both are read by either thread. Every access after start-up is a
// sequentially consistent atomic load or store; no lock is needed.
#pragma once

#include <atomic>

struct ScanControl {
    std::atomic<bool> cancel;    // writer: main thread (stop), worker (end reset); readers: scans
    std::atomic<float> progress; // writer: the scans and the worker's end reset; reader: status
};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<float>::is_always_lock_free,
              "ScanControl must not need a lock (no C++ runtime on the gateway)");

// Kind of scan: 0 none, 1 primary, 2 secondary.
enum ScanType : int { SCAN_TYPE_NONE = 0, SCAN_TYPE_PRIMARY = 1, SCAN_TYPE_SECONDARY = 2 };
