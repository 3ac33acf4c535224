// The scan-control operations of the main thread, the activity they and the
// worker mark, and the worker's end reset.
#include "scanner/scanner.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <zel_logger.h>

#include "contract/result_code.h"

int (*scan_create_thread)(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                          void *arg) = pthread_create;

int64_t monotonic_seconds(void)
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<int64_t>(now.tv_sec);
}

void service_touch(ScanService *service)
{
    service->last_activity.store(static_cast<int32_t>(monotonic_seconds()),
                                 std::memory_order_relaxed);
}

int scan_get_type(ScanService *service)
{
    if (service->control.cancel.load())
        return SCAN_TYPE_NONE;
    // Acquire: pairs with the worker's end steps, so a 0 seen here comes with
    // the last activity they recorded.
    return service->scan_type.load(std::memory_order_acquire);
}

double scan_get_progress(ScanService *service)
{
    if (service->control.cancel.load())
        return 0.0;
    return static_cast<double>(service->control.progress.load());
}

int scan_request_stop(ScanService *service)
{
    if (scan_get_type(service) == SCAN_TYPE_NONE)
        return RESULT_SCAN_NOT_ACTIVE;
    service->control.cancel.store(true);
    return RESULT_OK;
}

namespace
{

// Steps 1 and 2 of both starts: refuse while a scan runs, else join an ended
// (or finishing) worker so that at most one exists. 0 or 12.
int prepare_start(ScanService *service)
{
    if (scan_get_type(service) != SCAN_TYPE_NONE)
        return RESULT_SCAN_IN_PROGRESS;
    scan_settle(service);
    return RESULT_OK;
}

// A new record for the scan about to start: only its start fields, the end
// unknown. No worker exists (prepare_start joined it), so nothing races.
void record_start(ScanService *service)
{
    ScanRecord *r = &service->last_scan;
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->type = service->scan_type.load(std::memory_order_relaxed);
    r->first_address = service->first_address;
    r->last_address = service->last_address;
    snprintf(r->mask, sizeof r->mask, "%s", service->mask);
    r->started = static_cast<int64_t>(time(nullptr));
    service->last_scan_ended.store(false, std::memory_order_relaxed);
    service->last_scan_known = true;
    scan_rows_reset(&service->rows);
    service->scans_started++;
}

// Steps 4 to 6: the recorded arguments are published by the creation.
// The worker is created with SIGINT and SIGTERM blocked (a new thread inherits
// the mask), so that the kernel hands them to the main thread, whose event
// loop ends on them; taken by the worker they would only break its wait for a
// meter's answer (EINTR) and make a probe fail. The main thread blocks them
// just around the creation: one arriving then waits and comes right after.
int create_worker(ScanService *service, const char *failure)
{
    sigset_t stop_signals;
    sigset_t saved;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &saved);
    // The record of the last scan is kept when this one never starts.
    const ScanRecord previous = service->last_scan;
    const bool previous_known = service->last_scan_known;
    const bool previous_ended = service->last_scan_ended.load(std::memory_order_relaxed);
    // The reset leaves the rows themselves in place: the counts bring them back.
    const int32_t previous_rows = scan_rows_count(&service->rows);
    const int32_t previous_not_held = scan_rows_not_held(&service->rows);
    record_start(service);
    int rc = scan_create_thread(&service->worker, nullptr, scan_thread, service);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        service->last_scan = previous;
        service->last_scan_known = previous_known;
        service->last_scan_ended.store(previous_ended, std::memory_order_relaxed);
        service->rows.count.store(previous_rows, std::memory_order_relaxed);
        service->rows.not_held.store(previous_not_held, std::memory_order_relaxed);
        service->scans_started--;
        service->scan_type.store(SCAN_TYPE_NONE, std::memory_order_relaxed);
        _log(4, "%s", failure);
        return RESULT_APPLICATION_ERROR;
    }
    service->worker_started = true;
    return RESULT_OK;
}

} // namespace

int scan_start_primary(ScanService *service, uint8_t first, uint8_t last)
{
    int rc = prepare_start(service);
    if (rc != RESULT_OK)
        return rc;
    service->scan_type.store(SCAN_TYPE_PRIMARY, std::memory_order_relaxed);
    service->first_address = first;
    service->last_address = last;
    return create_worker(service, "Failed to create primary scan thread\n");
}

int scan_start_secondary(ScanService *service, const char *mask)
{
    int rc = prepare_start(service);
    if (rc != RESULT_OK)
        return rc;
    service->scan_type.store(SCAN_TYPE_SECONDARY, std::memory_order_relaxed);
    snprintf(service->mask, sizeof(service->mask), "%s", mask);
    return create_worker(service, "Failed to create secondary scan thread\n");
}

void scan_settle(ScanService *service)
{
    if (scan_get_type(service) != SCAN_TYPE_NONE || !service->worker_started)
        return;
    pthread_join(service->worker, nullptr);
    service->worker_started = false;
}

const ScanRecord *scan_last_record(ScanService *service, bool *ended)
{
    *ended = service->last_scan_ended.load(std::memory_order_acquire);
    return service->last_scan_known ? &service->last_scan : nullptr;
}

void scan_finish(ScanService *service)
{
    // Order matters: whoever sees either atomic store also sees the two
    // earlier writes (scan_get_type reads cancel before scan_type).
    service_touch(service);
    service->scan_type.store(SCAN_TYPE_NONE, std::memory_order_release);
    service->control.progress.store(0.0f);
    service->control.cancel.store(false);
}
