// The bus object "raru_verive.scan": its methods, their argument checks, the
// reply shapes (result codes in contract/result_code.h) and its notifications.
// Everything here runs on the main thread inside the event loop and acts on
// the scan only through the scan-control operations and the rows handed over
// in scanner/scanner.h. No lock.
#pragma once

#include <cstdint>

#include <libubus.h>

#include "contract/bus_names.h"
#include "contract/result_code.h"

struct ScanService; // scanner/scanner.h
struct ScanRecord;  // scanner/scan_record.h
struct ScanRow;     // scanner/scan_rows.h

// Zeroes `service`, connects to the default bus socket, registers the object,
// serves the socket from the event loop and marks the first activity. 0, or
// -1 after logging (the record is then torn down again, service_deinit).
// REQUIRES: main thread, before the main loop.
int service_init(ScanService *service);

// Fills service->object and publishes it on the service's connection.
// 0, or -1 after logging "Failed to add UBUS object\n" at level 4.
int bus_register_object(ScanService *service);

// Method handlers with the libubus signature; `ctx` is the service record.
// 0 after a reply was sent, 1 when it was not built or sent (logged at 4).
int bus_handle_start_primary(struct ubus_context *ctx, struct ubus_object *obj,
                             struct ubus_request_data *req, const char *method,
                             struct blob_attr *msg);
int bus_handle_start_secondary(struct ubus_context *ctx, struct ubus_object *obj,
                               struct ubus_request_data *req, const char *method,
                               struct blob_attr *msg);
int bus_handle_stop(struct ubus_context *ctx, struct ubus_object *obj,
                    struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int bus_handle_status(struct ubus_context *ctx, struct ubus_object *obj,
                      struct ubus_request_data *req, const char *method, struct blob_attr *msg);
// "found" {"after": key}: status's members, then "after" (the key the rows
// follow: the caller's when it is a key of this scan's rows, else 0),
// "devices" (the rows of the last scan with a key above it) and "not_listed"
// (rows stored that the service does not hold); the last three only once a
// scan was started. Served from memory.
int bus_handle_found(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);
// Its arguments ("after": int32), also its published signature.
extern const struct blobmsg_policy bus_found_policy[1];

// Sends the notifications of the scan in last_scan that are due: "start"
// (its record) once, "found" (the row) for each row not yet announced,
// "progress" ({"scan_type", "scan_progress"}) when it has risen, "end" (its
// record, ended) once. Nothing is sent while nobody subscribes, but it counts
// as announced. Each is fire-and-forget; one that cannot be sent is logged at
// level 3. Never waits. REQUIRES: main thread (it calls libubus).
void bus_announce(ScanService *service);

// bus_announce before the connection closes, then one round trip to the
// bus daemon (a lookup it answers itself) when anyone subscribes, so that it
// has read the last notification: OpenWrt's daemon drops what it has not
// read when it sees the connection close. REQUIRES: main thread, the worker
// joined.
void bus_announce_before_close(ScanService *service);

// The object's subscribe_cb: logs (level 0) whether anyone subscribes.
void bus_on_subscribers(struct ubus_context *ctx, struct ubus_object *obj);

// Adds the members of a scan's record (type, outcome, reason, found,
// not_stored, started, ended, its range or mask, unresolved_count,
// unresolved) to the open table of `buf`; those of a scan not `ended` read
// as running. 0 done; -1 when the buffer could not take them.
int bus_add_scan_record(struct blob_buf *buf, const ScanRecord *record, bool ended);

// Adds the members of a found row, as the rpcd plugin's found gives them
// (id, primary_address, secondary_address, identification, manufacturer,
// version, medium, medium_code, collision; the split members null for a
// text that is not a secondary address), to the open table of `buf`. 0 done;
// -1 when the buffer could not take them.
int bus_add_found_row(struct blob_buf *buf, const ScanRow *row);

// Adds the table "last_scan" (the last scan started in this run: type,
// outcome, reason, found, not_stored, started, ended, its range or mask,
// unresolved_count, unresolved) to `buf`; nothing before the first start.
// 0 done; -1 when the buffer could not take it (nothing logged).
int bus_add_last_scan(struct blob_buf *buf, ScanService *service);

// Starts `buf` with the members of status: scan_type, scan_progress (in
// percent) and last_scan. nullptr done; else the line to log for the step
// that failed (the buffer is then still to be freed, bus_finish_reply).
const char *bus_start_status(struct blob_buf *buf, ScanService *service);

// Sends `buf` as the reply unless `failure` is set already, frees it, and
// logs `failure` (or the failed send) at level 4. 0 sent; 1 not.
int bus_finish_reply(ScanService *service, struct ubus_request_data *req, struct blob_buf *buf,
                     const char *failure);

// Sends {"error": code, "data": text}. 0 sent; 1 failed (the failing step is
// logged at level 4). `text` is the caller's and is only read.
int bus_reply_result(ScanService *service, struct ubus_request_data *req, int32_t code,
                     const char *text);

// Formats into `buffer` (at least 512 bytes; at most 511 characters and the
// NUL are written) and logs the result at level 0. `format` is a literal.
void bus_format_text(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 0 when `value` is a primary address (at most 250), else 5 (RESULT_BAD_ADDRESS).
int check_primary_address(uint32_t value);
