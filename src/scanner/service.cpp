// Shutdown of the service record and the idle test; its start-up on the bus
// is the bus object's (rpc/rpc.h: service_init).
#include "scanner/scanner.h"

void service_end_scan(ScanService *service)
{
    if (scan_get_type(service) != SCAN_TYPE_NONE) {
        service->shutting_down.store(true);
        service->control.cancel.store(true);
    }
    if (service->worker_started) {
        pthread_join(service->worker, nullptr);
        service->worker_started = false;
    }
}

void service_deinit(ScanService *service)
{
    service_end_scan(service);
    if (service->ctx.sock.fd != 0) {
        ubus_shutdown(&service->ctx);
        service->ctx.sock.fd = 0;
    }
}

bool service_is_inactive(ScanService *service)
{
    int64_t elapsed = monotonic_seconds() - service->last_activity.load(std::memory_order_relaxed);
    if (elapsed < service->inactivity_timeout)
        return false;
    if (scan_get_type(service) != SCAN_TYPE_NONE)
        return false;
    // A scan that ended after the first read has renewed the activity (its
    // end steps publish it with scan_type 0): judge by that, not by the
    // activity from before the scan.
    elapsed = monotonic_seconds() - service->last_activity.load(std::memory_order_relaxed);
    return elapsed >= service->inactivity_timeout;
}
