// mbus-scan's side of the bus: one libubus connection, the object
// raru_verive.scan looked up once, and its four methods as calls that either
// return the reply or a sentence saying what went wrong and what to do.
// Single-threaded: every call is made from main.
#pragma once

#include "json_doc.h"
#include "text.h"

#include "contract/bus_names.h"

#include <cstdint>
#include <libubus.h>

struct ResultReply {
    int error = -1; // the service's result code
    Text data;
};

struct StatusReply {
    int scan_type = 0;          // 0 none, 1 primary, 2 secondary
    double scan_progress = 0.0; // percent
    // The service's "last_scan" as JSON (last_scan.h); none from a service
    // that has not started a scan, or that does not report it.
    JsonRef last_scan;
};

struct ScanClient {
    struct ubus_context ctx;
    bool connected = false;
    uint32_t object_id = 0;
    // The service announces its scans on the bus (it has the method found);
    // an older one is polled.
    bool announces = false;
    const char *socket = nullptr; // nullptr = the default socket
    int timeout_ms = 30000;
};

inline constexpr const char *default_socket = "/var/run/ubus/ubus.sock";

// Connects to the bus daemon and finds the scan object. false with `error`
// set when the daemon or the service is not there.
bool client_open(ScanClient &c, Text &error);

// Connects to the bus daemon only. false with `error` set when it is not there.
bool client_connect(ScanClient &c, Text &error);

// Looks the scan object up on a connected client: UBUS_STATUS_OK (object_id
// and announces set), UBUS_STATUS_NOT_FOUND (not on the bus), or another
// status with `error` set.
int client_lookup(ScanClient &c, Text &error);

// Closes the connection; harmless when it was never opened.
void client_close(ScanClient &c);

// start_primary with addr_start/addr_stop as INT32.
bool client_start_primary(ScanClient &c, int first, int last, ResultReply &reply, Text &error);

// start_secondary with "mask".
bool client_start_secondary(ScanClient &c, const char *mask, ResultReply &reply, Text &error);

bool client_stop(ScanClient &c, ResultReply &reply, Text &error);

bool client_status(ScanClient &c, StatusReply &reply, Text &error);

// A message from the bus (a reply's or a notification's table) as a new JSON
// object the caller owns; nullptr without one or when out of memory.
json_object *client_blob_json(struct blob_attr *msg);

// "none", "primary" or "secondary" for 0, 1, 2; "unknown" otherwise.
const char *scan_type_name(int scan_type);
