// The bus object "raru_verive.scan": its four methods, their argument checks
// and the two reply shapes (result codes in rpc/result_code.h). Everything
// here runs on the main thread inside the event loop and acts on the scan only
// through the scan-control operations of scanner/scanner.h. No lock.
#pragma once

#include <cstdint>

#include <libubus.h>

#include "rpc/result_code.h"

struct ScanService; // scanner/scanner.h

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

// Adds the table "last_scan" (the last scan started in this run: type,
// outcome, reason, found, not_stored, started, ended, its range or mask,
// unresolved_count, unresolved) to `buf`; nothing before the first start.
// 0 done; -1 when the buffer could not take it (nothing logged).
int bus_add_last_scan(struct blob_buf *buf, ScanService *service);

// Sends {"error": code, "data": text}. 0 sent; 1 failed (the failing step is
// logged at level 4). `text` is the caller's and is only read.
int bus_reply_result(ScanService *service, struct ubus_request_data *req, int32_t code,
                     const char *text);

// Formats into `buffer` (at least 512 bytes; at most 511 characters and the
// NUL are written) and logs the result at level 0. `format` is a literal.
void bus_format_text(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 0 when `value` is a primary address (at most 250), else 5 (RESULT_BAD_ADDRESS).
int check_primary_address(uint32_t value);
