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

int check_primary_address(uint32_t value)
{
    return value > 250 ? RESULT_BAD_ADDRESS : RESULT_OK;
}

void bus_format_text(char *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, reply_text_limit, format, ap);
    va_end(ap);
    _log(0, "%s\n", buffer);
}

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
    else if (ubus_send_reply(&service->ctx, req, buf.head) != 0)
        failure = "Failed to send UBUS reply\n";
    blob_buf_free(&buf);
    if (failure) {
        _log(4, "%s", failure);
        return 1;
    }
    return 0;
}
