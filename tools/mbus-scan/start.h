// The start of the scan service on demand (the rpcd plugin's start_service):
// at most one caller at a time looks for the service and starts it, so that
// of callers at the same moment exactly one is told it started the service.
// Main thread only.
#pragma once

#include "text.h"

enum StartOutcome {
    START_STARTED, // this call started the service (message says whether it is on the bus)
    START_RUNNING, // raru_verive.scan was already on the bus: nothing started
    START_FAILED,  // the bus, the lock or the start failed, or the service ended at once
};

// The lock that makes starts one at a time (flock, held for the call).
inline constexpr const char *start_lock_path = "/var/run/raru_verive-start.lock";
// How long a started service may take to show its object on the bus.
inline constexpr int start_wait_ms = 5000;

// Connects to the bus at `socket` (nullptr: the default), takes the start lock
// (waiting for another caller's start to finish), and looks for
// raru_verive.scan: there, START_RUNNING; else starts `path` detached
// (detach_start) and waits up to start_wait_ms until its object is on the bus
// or it has ended. A service that ended while another one took the bus is
// START_RUNNING too. `message` says what happened in one line (for
// START_FAILED what went wrong).
StartOutcome start_service_once(const char *socket, const char *path, Text &message);
