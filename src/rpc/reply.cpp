// Reply building shared by the handlers.
#include "rpc/rpc.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libubox/blobmsg.h>
}
#include <zel_logger.h>

#include "scanner/scanner.h"

namespace
{

// Bound of one formatted reply text, including its NUL.
constexpr size_t reply_text_limit = 512;

} // namespace

// 0 to 250 pass and 251 is refused; with an unsigned value one comparison covers both ends.
int check_primary_address(uint32_t value)
{
    return value > 250 ? RESULT_BAD_ADDRESS : RESULT_OK;
}

// The buffer must hold at least 512 bytes, as its size is not passed; longer text is cut to 511
// characters.
void bus_format_text(char *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, reply_text_limit, format, ap);
    va_end(ap);
    _log(0, "%s\n", buffer);
}

// Leaves the message open, so bus_handle_found can append to it. After a failure too, the caller
// must hand `buf` to bus_finish_reply, which frees it.
const char *bus_start_status(struct blob_buf *buf, ScanService *service)
{
    if (blob_buf_init(buf, 0) != 0)
        return "Failed to initiate blob buffer\n";
    if (blobmsg_add_u32(buf, "scan_type", static_cast<uint32_t>(scan_get_type(service))) != 0)
        return "Failed to add integer to blob message\n";
    // The fraction becomes a percentage: 0.25 is sent as 25.0.
    if (blobmsg_add_double(buf, "scan_progress", scan_get_progress(service) * 100.0) != 0)
        return "Failed to add decimal to blob message\n";
    if (bus_add_last_scan(buf, service) != 0)
        return "Failed to add table to blob message\n";
    return nullptr;
}

// Sends only if building succeeded, but frees `buf` on every path. The result is the handler's
// return value, so 1 makes the ubus call itself fail.
int bus_finish_reply(ScanService *service, struct ubus_request_data *req, struct blob_buf *buf,
                     const char *failure)
{
    if (failure == nullptr && ubus_send_reply(&service->ctx, req, buf->head) != 0)
        failure = "Failed to send UBUS reply\n";
    // Only after the send, which reads buf->head from this memory.
    blob_buf_free(buf);
    if (failure) {
        _log(4, "%s", failure);
        return 1;
    }
    return 0;
}

// A refused request is still a successful ubus call: callers must look at "error", not at the
// call's status.
int bus_reply_result(ScanService *service, struct ubus_request_data *req, int32_t code,
                     const char *text)
{
    struct blob_buf buf = {};
    const char *failure = nullptr;
    if (blob_buf_init(&buf, 0) != 0)
        failure = "Failed to initiate blob buffer\n";
    else if (blobmsg_add_u32(&buf, "error", static_cast<uint32_t>(code)) != 0)
        failure = "Failed to add integer to blob message\n";
    else if (blobmsg_add_string(&buf, "data", text) != 0)
        failure = "Failed to add string to blob message\n";
    return bus_finish_reply(service, req, &buf, failure);
}
