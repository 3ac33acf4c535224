// A stand-in for the scan worker, put in through the thread-creation seam
// (scan_create_thread = create_fake): it waits for a release or a stop
// request, then ends as the real worker does.
#pragma once

#include <pthread.h>

#include <atomic>

#include "scanner/scanner.h"

// While false the stand-in keeps running (until its scan is cancelled).
extern std::atomic<bool> release_worker;
// Stand-ins created so far, and whether the last one saw the stop flag set
// when it was created.
extern std::atomic<int> workers_run;
extern std::atomic<bool> saw_cancel_at_start;

// The stand-in's thread function (argument: the ScanService).
void *fake_worker(void *arg);
// A scan_create_thread that starts fake_worker instead of the real worker.
int create_fake(pthread_t *thread, const pthread_attr_t *attr, void *(*)(void *), void *arg);
// Lets the stand-in end by itself and waits (up to 5 s) for `service` to be idle.
void finish_fake_worker(ScanService *service);
