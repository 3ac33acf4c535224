// The service state record ScanService, the scan-control operations through
// which the bus handlers start, stop and observe the one scan worker, and the
// worker itself (scan_thread). Everything here runs on the main thread except
// scan_thread and the worker's use of service_touch and scan_finish. No lock:
// the fields shared with the worker are atomics or published by thread creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <libubus.h>

#include "communication/scan_control.h"
#include "contract/bus_names.h"
#include "scanner/scan_record.h"
#include "scanner/scan_rows.h"

struct ScanService {
    // First member: the context pointer libubus hands to every method handler
    // is the address of the service record. Open while sock.fd is non-zero.
    struct ubus_context ctx;
    struct ubus_object object; // "raru_verive.scan"
    // Monotonic second of the last activity. Writers: main thread (handlers,
    // service_init in rpc/rpc.h), worker (its end). Reader: main thread. 32 bits: a 32-bit
    // CPU such as MIPS32 has no lock-free 64-bit atomic, and whole seconds
    // since boot fit for 68 years.
    std::atomic<int32_t> last_activity;
    // Recorded by the last start (ScanType). Written by the main thread while
    // no worker exists, reset by the worker at its end (a release store, so a
    // 0 read with acquire comes with the last_activity of that end); read by
    // the main thread only after a load of control.cancel.
    std::atomic<int32_t> scan_type;
    ScanControl control;
    // The scan's arguments: written by the main thread while no worker exists,
    // published to the worker by the thread creation.
    uint8_t first_address;
    uint8_t last_address;
    char mask[32];
    pthread_t worker;           // main thread only
    bool worker_started;        // created and not yet joined; main thread only
    int32_t inactivity_timeout; // seconds, at least 1 once the main loop runs
    // The last scan started, for status. Its start fields are written by the
    // main thread while no worker exists (published to the worker by the
    // thread creation); its end fields by the worker, which then sets
    // last_scan_ended (release). The main thread reads the end fields only
    // after reading last_scan_ended set (acquire), and clears it at the next
    // start, after the join.
    ScanRecord last_scan;
    bool last_scan_known; // a scan was started in this run; main thread only
    std::atomic<bool> last_scan_ended;
    // Set by service_deinit before it stops a running scan, so that the
    // worker can say why it stopped. Reader: the worker.
    std::atomic<bool> shutting_down;
    // The finds of the scan in last_scan, appended by its worker as they are
    // stored (scanner/scan_rows.h); cleared at each start, while no worker
    // exists.
    ScanRows rows;
    // Scans started in this run, the one in last_scan the last; written by
    // the main thread at a start (no worker exists). Main thread only.
    uint32_t scans_started;
    // What the bus object has announced of the scan in last_scan. Main thread only.
    ScanAnnounced announced;
};

static_assert(std::atomic<int32_t>::is_always_lock_free,
              "the shared fields must not need libatomic or a lock");

// Thread creation used by the start operations: pthread_create unless a test
// replaced it (a seam to make creation fail; the service never changes it).
extern int (*scan_create_thread)(pthread_t *thread, const pthread_attr_t *attr,
                                 void *(*body)(void *), void *arg);

// The whole seconds of CLOCK_MONOTONIC_RAW.
int64_t monotonic_seconds(void);

// Requests a stop of a running scan, joins the worker, shuts the connection.
// Safe on a zeroed record and when called twice.
void service_deinit(ScanService *service);

// The first steps of service_deinit: requests a stop of a running scan (the
// service's own shutdown) and joins the worker, so that its end is final
// while the connection is still open. Safe on a zeroed record and when
// called twice. REQUIRES: main thread.
void service_end_scan(ScanService *service);

// last_activity := monotonic_seconds(). Main thread and worker.
void service_touch(ScanService *service);

// True when the inactivity timeout has passed since the last activity and
// no scan is reported (a scan with a pending stop no longer counts).
bool service_is_inactive(ScanService *service);

// The running scan's type; 0 when none runs or its stop is pending.
int scan_get_type(ScanService *service);

// The running scan's progress 0.0..1.0 widened to double; 0.0 while a stop is pending.
double scan_get_progress(ScanService *service);

// 0 and the stop requested, or 6 (RESULT_SCAN_NOT_ACTIVE) when no scan is reported.
int scan_request_stop(ScanService *service);

// Start a worker for a primary scan of first..last (both 0..250, first <= last)
// or a secondary scan of `mask` (copied, cut to 31 characters; not kept).
// 0 started (a new last_scan, its rows cleared, scans_started counted); 12 a
// scan runs (nothing changes); 15 the thread was not created (logged at
// level 4, state Idle, the last scan's record and rows as they were). A
// worker still finishing after a stop is joined first (scan_settle), which
// blocks until it ends.
int scan_start_primary(ScanService *service, uint8_t first, uint8_t last);
int scan_start_secondary(ScanService *service, const char *mask);

// Joins a worker that has ended, or that is finishing after a stop (which
// blocks until it ends), so that the rows and the end of its scan are final
// before a start replaces them; nothing while a scan is reported.
// REQUIRES: main thread.
void scan_settle(ScanService *service);

// The last scan's record for the main thread: none before the first start;
// its end fields are valid only when `*ended` comes back true. REQUIRES: main
// thread.
const ScanRecord *scan_last_record(ScanService *service, bool *ended);

// The worker's end steps, in this order: service_touch, scan_type := 0,
// progress := 0.0, cancel := false. REQUIRES: worker thread, after its teardown.
void scan_finish(ScanService *service);

// Body of the worker thread; `arg` is the ScanService. Runs one scan with a
// fresh configuration, link and store, decides its outcome, keeps it in the
// database and publishes it in last_scan, tears everything down on every path
// and ends with scan_finish. Returns a null result.
void *scan_thread(void *arg);
