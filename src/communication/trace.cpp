// Frame trace: one log line of hexadecimal bytes per frame, at debug level.
#include "communication/communication.h"

#include <cstdio>

#include <zel_logger.h>

namespace
{

// 1023 characters = 341 byte groups of " XX"; a group that does not fit
// whole is left out.
constexpr size_t trace_line_size = 1024;
constexpr size_t byte_group_size = 3;

} // namespace

void com_dump_frame(const char *label, const unsigned char *bytes, size_t length)
{
    if (bytes == nullptr)
        return;

    char line[trace_line_size] = "";
    size_t used = 0;
    for (size_t i = 0; i < length && used + byte_group_size < trace_line_size; i++) {
        snprintf(line + used, trace_line_size - used, " %02X", static_cast<unsigned>(bytes[i]));
        used += byte_group_size;
    }
    _log(0, "%s:%s\n", label, line);
}

void com_trace_send(unsigned char src_type, const char *bytes, size_t length)
{
    com_note_send(src_type, bytes, length);
    com_dump_frame("SEND", reinterpret_cast<const unsigned char *>(bytes), length);
}

void com_trace_recv(unsigned char src_type, const char *bytes, size_t length)
{
    (void)src_type;
    com_dump_frame("RECV", reinterpret_cast<const unsigned char *>(bytes), length);
}
