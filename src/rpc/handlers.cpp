// The methods of "raru_verive.scan", their policies and the object.
#include "rpc/rpc.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <mbus/mbus.h>
#include <zel_logger.h>

#include "scanner/scanner.h"

namespace
{

// Text buffer of each start handler; bus_format_text writes at most 512 bytes.
constexpr size_t text_buffer_size = 1024;

// A mask with every position a wildcard.
constexpr const char *any_mask = "FFFFFFFFFFFFFFFF";

// Indexes into primary_policy and the parsed `tb` array. The order must match the policy entries,
// and the last member sizes both arrays.
enum { PRIMARY_ADDR_START, PRIMARY_ADDR_STOP, PRIMARY_ARG_COUNT };

// blobmsg_parse leaves a slot null when the member is absent or has another type, so an address
// sent as a string is answered as a missing argument.
const struct blobmsg_policy primary_policy[PRIMARY_ARG_COUNT] = {
    {.name = "addr_start", .type = BLOBMSG_TYPE_INT32},
    {.name = "addr_stop", .type = BLOBMSG_TYPE_INT32},
};

enum { SECONDARY_MASK, SECONDARY_ARG_COUNT };

const struct blobmsg_policy secondary_policy[SECONDARY_ARG_COUNT] = {
    {.name = "mask", .type = BLOBMSG_TYPE_STRING},
};

// libubus passes each handler the context the object was added to, which is &service->ctx.
ScanService *service_of(struct ubus_context *ctx)
{
    // ctx is the first member of the service record.
    return reinterpret_cast<ScanService *>(ctx);
}

// A start replaces the last scan's rows and record: a worker that is still
// finishing is joined first and what it left is announced before that.
int start_primary(ScanService *service, uint8_t first, uint8_t last)
{
    scan_settle(service);
    // bus_announce keeps its place by scans_started and begins again at row 0 when that number
    // changes. Rows and an end not sent by then would be passed over.
    bus_announce(service);
    return scan_start_primary(service, first, last);
}

int start_secondary(ScanService *service, const char *mask)
{
    scan_settle(service);
    bus_announce(service);
    return scan_start_secondary(service, mask);
}

} // namespace

// bus_handle_found does the same cast without service_of, so it depends on this offset too.
static_assert(offsetof(ScanService, ctx) == 0, "handlers find the service through the context");

// The checks run in order (both present, each in range, first not above last), and the first to
// fail sets the code and the text. Equal bounds pass: 5 and 5 scan one address, while 10 and 5 are
// refused.
int bus_handle_start_primary(struct ubus_context *ctx, struct ubus_object *,
                             struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
    ScanService *service = service_of(ctx);
    char text[text_buffer_size];
    memset(text, 0, sizeof(text));
    // Done ahead of the argument checks, so a refused request counts as activity too.
    service_touch(service);

    // A null message leaves both slots null and so ends in the missing-arguments reply below.
    struct blob_attr *tb[PRIMARY_ARG_COUNT] = {};
    if (msg)
        blobmsg_parse(primary_policy, PRIMARY_ARG_COUNT, tb, blob_data(msg), blob_len(msg));

    int code = RESULT_OK;
    if (!tb[PRIMARY_ADDR_START] || !tb[PRIMARY_ADDR_STOP]) {
        code = RESULT_MISSING_ARGUMENTS;
        bus_format_text(text, "%s", result_message(code));
        _log(4, "Failed to parse primary scan arguments\n");
        return bus_reply_result(service, req, code, text);
    }
    // The signed wire values are read as unsigned: -1 becomes 4294967295 and fails the upper
    // bound. Both values must pass that check before the narrowing to uint8_t further down, or 256
    // would turn into 0.
    uint32_t first = blobmsg_get_u32(tb[PRIMARY_ADDR_START]);
    uint32_t last = blobmsg_get_u32(tb[PRIMARY_ADDR_STOP]);
    if ((code = check_primary_address(first)) != RESULT_OK) {
        bus_format_text(text, "Starting address: %s", result_message(code));
        _log(4, "Failed to parse primary scan arguments\n");
    } else if ((code = check_primary_address(last)) != RESULT_OK) {
        bus_format_text(text, "Stop address: %s", result_message(code));
        _log(4, "Failed to parse primary scan arguments\n");
    } else if (first > last) {
        // The check before this one left `code` at RESULT_OK, so without this assignment the
        // refusal would be sent as a success.
        code = RESULT_BAD_ADDRESS;
        bus_format_text(text, "Starting address must be lower or equal than ending address");
        _log(4, "Failed to parse primary scan arguments\n");
    } else if ((code = start_primary(service, static_cast<uint8_t>(first),
                                     static_cast<uint8_t>(last))) == RESULT_OK) {
        // Written directly and not through bus_format_text, which would also log the text.
        snprintf(text, sizeof(text), "%s", result_message(RESULT_OK));
    } else {
        bus_format_text(text, "%s", result_message(code));
        _log(4, "Failed to start primary scan\n");
    }
    return bus_reply_result(service, req, code, text);
}

// A call with no message at all is refused, but a message without a usable mask searches with
// any_mask. The mask is settled first, then checked, and only then is the running scan disturbed
// by start_secondary.
int bus_handle_start_secondary(struct ubus_context *ctx, struct ubus_object *,
                               struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
    ScanService *service = service_of(ctx);
    char text[text_buffer_size];
    memset(text, 0, sizeof(text));
    service_touch(service);
    char mask[32];
    memset(mask, 0, sizeof(mask));

    int code = RESULT_OK;
    if (!msg) {
        code = RESULT_MISSING_ARGUMENTS;
        bus_format_text(text, "%s", result_message(code));
        _log(4, "Failed to parse secondary scan arguments\n");
        return bus_reply_result(service, req, code, text);
    }
    struct blob_attr *tb[SECONDARY_ARG_COUNT] = {};
    blobmsg_parse(secondary_policy, SECONDARY_ARG_COUNT, tb, blob_data(msg), blob_len(msg));

    // Null for an absent mask or one that is not a string; the next step treats an empty string
    // the same way.
    const char *given = tb[SECONDARY_MASK] ? blobmsg_get_string(tb[SECONDARY_MASK]) : nullptr;
    // Text beyond 31 characters is cut here, before the check, so the check and the scan see the
    // same string.
    snprintf(mask, sizeof(mask), "%s", given && given[0] ? given : any_mask);

    // 0 means that the text is not a secondary address.
    if (mbus_is_secondary_address(mask) == 0) {
        code = RESULT_APPLICATION_ERROR;
        bus_format_text(text, "Secondary address: %s", result_message(RESULT_BAD_ADDRESS));
        _log(4, "Failed to parse secondary scan arguments\n");
    } else if ((code = start_secondary(service, mask)) == RESULT_OK) {
        snprintf(text, sizeof(text), "%s", result_message(RESULT_OK));
    } else {
        bus_format_text(text, "%s", result_message(code));
        _log(4, "Failed to start secondary scan\n");
    }
    return bus_reply_result(service, req, code, text);
}

// Only asks for the stop and replies with the code of that request. The end of the scan is
// announced by a later bus_announce, not from here.
int bus_handle_stop(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                    const char *, struct blob_attr *)
{
    ScanService *service = service_of(ctx);
    service_touch(service);
    int code = scan_request_stop(service);
    return bus_reply_result(service, req, code, result_message(code));
}

int bus_handle_status(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                      const char *, struct blob_attr *)
{
    ScanService *service = service_of(ctx);
    // Must be zeroed: blob_buf_init keeps a buffer pointer and grow callback it finds set, and
    // blob_buf_free frees that pointer.
    struct blob_buf buf = {};
    const char *failure = bus_start_status(&buf, service);
    return bus_finish_reply(service, req, &buf, failure);
}

namespace
{

// UBUS_METHOD takes the number of policy entries from the array's size, so a policy must be passed
// as an array, not as a pointer.
const struct ubus_method scan_methods[] = {
    UBUS_METHOD(bus_method_start_primary, bus_handle_start_primary, primary_policy),
    UBUS_METHOD(bus_method_start_secondary, bus_handle_start_secondary, secondary_policy),
    UBUS_METHOD_NOARG(bus_method_stop, bus_handle_stop),
    UBUS_METHOD_NOARG(bus_method_status, bus_handle_status),
    UBUS_METHOD(bus_method_found, bus_handle_found, bus_found_policy),
};

// Not const, because libubus stores the type id given by the daemon in it.
struct ubus_object_type scan_object_type = UBUS_OBJECT_TYPE(bus_object_name, scan_methods);

} // namespace

// Needs a connected context. The object points to the static name, type and method table, which
// outlive it.
int bus_register_object(ScanService *service)
{
    struct ubus_object *object = &service->object;
    memset(object, 0, sizeof(*object));
    object->name = bus_object_name;
    object->type = &scan_object_type;
    object->methods = scan_methods;
    object->n_methods = sizeof scan_methods / sizeof scan_methods[0];
    // Only logs the change; bus_announce reads has_subscribers itself on each pass.
    object->subscribe_cb = bus_on_subscribers;
    if (ubus_add_object(&service->ctx, object) != 0) {
        _log(4, "Failed to add UBUS object\n");
        return -1;
    }
    return 0;
}

// Needs uloop_init to have run. Clears the whole record, so settings such as inactivity_timeout
// must be stored after it returns, as main does.
int service_init(ScanService *service)
{
    // The record holds atomics of lock-free types, whose zero bytes are 0,
    // false and 0.0; the cast tells the compiler this is meant.
    memset(static_cast<void *>(service), 0, sizeof(*service));

    // A null path selects the default socket of libubus.
    if (ubus_connect_ctx(&service->ctx, nullptr) != 0) {
        _log(4, "Failed to connect to ubus\n");
        // main calls service_deinit again after a failed start, so it has to bear a second call on
        // the same record.
        service_deinit(service);
        return -1;
    }
    if (bus_register_object(service) != 0) {
        _log(4, "Failed to initialize ubus object\n");
        service_deinit(service);
        return -1;
    }
    // Added last, so that no failure above leaves the socket registered. ULOOP_BLOCKING keeps
    // uloop from switching the descriptor to non-blocking mode.
    uloop_fd_add(&service->ctx.sock, ULOOP_BLOCKING | ULOOP_READ);

    // Relaxed order is enough: requests are dispatched only once main runs the loop, so no scan
    // has been started yet.
    service->control.cancel.store(false, std::memory_order_relaxed);
    service->control.progress.store(0.0f, std::memory_order_relaxed);
    // Start-up counts as activity, so the inactivity time runs from here until a first request.
    service_touch(service);
    return 0;
}
