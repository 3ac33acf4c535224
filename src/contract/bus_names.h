// What the service and its clients say on the bus: the object, its methods,
// its notifications and the values of "scan_type". Header-only constants;
// the service publishes them, mbus-scan calls them. Any thread.
#pragma once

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
