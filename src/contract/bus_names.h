// What the service and its clients say on the bus: the object, its methods,
// its notifications and the values of "scan_type". Header-only constants;
// the service publishes them, mbus-scan calls them. Any thread.
#pragma once

#include <cstdint>

// The service's object and its methods.
inline constexpr const char *bus_object_name = "raru_verive.scan";
inline constexpr const char *bus_method_start_primary = "start_primary";
inline constexpr const char *bus_method_start_secondary = "start_secondary";
inline constexpr const char *bus_method_stop = "stop";
inline constexpr const char *bus_method_status = "status";
inline constexpr const char *bus_method_found = "found";

// The notifications of each scan, in the order a subscriber hears them.
inline constexpr const char *bus_notify_start = "start";
inline constexpr const char *bus_notify_found = "found";
inline constexpr const char *bus_notify_progress = "progress";
inline constexpr const char *bus_notify_end = "end";

// Kind of scan: 0 none, 1 primary, 2 secondary ("scan_type" of status).
enum ScanType : int { SCAN_TYPE_NONE = 0, SCAN_TYPE_PRIMARY = 1, SCAN_TYPE_SECONDARY = 2 };

// How a scan ended, the "outcome" of its record in replies, notifications and
// the database's scan_outcome; SCAN_END_RUNNING until it has.
enum ScanEnd : int32_t {
    SCAN_END_RUNNING = 0,
    SCAN_END_COMPLETE = 1,   // the whole address space asked for was searched
    SCAN_END_STOPPED = 2,    // a stop request (or the service's shutdown) ended it
    SCAN_END_INCOMPLETE = 3, // it ran to its end, but parts could not be resolved
    SCAN_END_FAILED = 4,     // it could not do its job (line, database, configuration)
};
inline constexpr const char *outcome_running = "running";
inline constexpr const char *outcome_complete = "complete";
inline constexpr const char *outcome_stopped = "stopped";
inline constexpr const char *outcome_incomplete = "incomplete";
inline constexpr const char *outcome_failed = "failed";
// The outcome's word of each end, in the order of ScanEnd.
inline constexpr const char *scan_end_names[] = {outcome_running, outcome_complete, outcome_stopped,
                                                 outcome_incomplete, outcome_failed};
static_assert(sizeof scan_end_names / sizeof scan_end_names[0] == SCAN_END_FAILED + 1,
              "a word for every end");
