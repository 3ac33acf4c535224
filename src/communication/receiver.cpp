// The service's frame receiver: reads one frame in the counts the parser asks
// for, in polls of 100 ms, until the line has been silent for the timeout,
// and drops the line's echo of the frame just sent. With the send hook it
// keeps the record of one exchange (ComExchange).
#include "communication/communication.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <zel_logger.h>

namespace
{

constexpr size_t recv_buffer_size = 2048;
constexpr int poll_interval_ms = 100;
constexpr unsigned char serial_source = 1;

struct Instant {
    int64_t sec;
    int64_t usec;
};

// The monotonic clock: a step of the wall clock (time synchronisation at
// boot) must neither end a receive early nor stretch it while the line and
// the device lock are held.
Instant now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

int64_t elapsed_ms(const Instant &since, const Instant &until)
{
    return (until.sec - since.sec) * 1000 + (until.usec - since.usec) / 1000;
}

// The frame this thread sent last, until its echo has been dropped. Many
// level converters return every byte the master sends; a meter's answer can
// never be byte for byte the master's own request. Written by the send hook
// and read by the receiver, both on the worker thread that drives the line.
struct SentFrame {
    unsigned char bytes[MBUS_FRAME_MAX_LENGTH];
    size_t length = 0;
    bool echo_due = false;
};
thread_local SentFrame last_sent;

// The exchange under way on this thread: written by the send hook and the
// receiver, read by the scans, all on the worker thread.
thread_local ComExchange exchange = {0, false, 1, 0, 0, 0, 0, {0, 0, 0, 0}, 0};

constexpr unsigned char read_function = 0x0B; // REQ_UD2, with PRM set: C & 0x4F
constexpr unsigned char network_layer = 0xFD; // address 253

// A REQ_UD2 to 253: the read of the meter a selection has just chosen.
bool is_selected_read(const char *bytes, size_t length)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return length == 5 && b[0] == MBUS_FRAME_SHORT_START &&
           (b[1] & 0x4F) == (0x40 | read_function) && b[2] == network_layer;
}

void note_receive(int rc, const mbus_frame *frame)
{
    if (!exchange.read_sent)
        return;
    exchange.read_result = rc;
    exchange.read_type = 0;
    exchange.read_data_size = 0;
    if (rc != 0 || frame == nullptr)
        return;
    exchange.read_type = static_cast<uint8_t>(frame->type);
    exchange.read_control = frame->control;
    exchange.read_address = frame->address;
    exchange.read_ci = frame->control_information;
    const size_t n =
        frame->data_size < sizeof exchange.read_data ? frame->data_size : sizeof exchange.read_data;
    memcpy(exchange.read_data, frame->data, n);
    exchange.read_data_size = static_cast<uint32_t>(frame->data_size);
}

int receive(mbus_handle *handle, mbus_frame *frame);

// True (once per send) when `bytes` are the echo of the frame just sent.
bool take_echo(const unsigned char *bytes, size_t length)
{
    if (!last_sent.echo_due || length != last_sent.length ||
        memcmp(bytes, last_sent.bytes, length) != 0)
        return false;
    last_sent.echo_due = false;
    return true;
}

} // namespace

void com_exchange_begin()
{
    exchange = ComExchange{0, false, 1, 0, 0, 0, 0, {0, 0, 0, 0}, 0};
}

ComExchange com_exchange()
{
    return exchange;
}

int com_recv_frame(mbus_handle *handle, mbus_frame *frame)
{
    const int rc = receive(handle, frame);
    note_receive(rc, frame);
    return rc;
}

void com_note_send(unsigned char src_type, const char *bytes, size_t length)
{
    (void)src_type;
    exchange.sends++;
    if (bytes != nullptr && is_selected_read(bytes, length)) {
        exchange.read_sent = true;
        exchange.read_result = 1;
    }
    last_sent.echo_due = bytes != nullptr && length > 0 && length <= sizeof last_sent.bytes;
    last_sent.length = last_sent.echo_due ? length : 0;
    if (last_sent.echo_due)
        memcpy(last_sent.bytes, bytes, length);
}

namespace
{

int receive(mbus_handle *handle, mbus_frame *frame)
{
    if (handle == nullptr || frame == nullptr) {
        _log(3, "Handle or frame is NULL\n");
        return -1;
    }

    unsigned char buffer[recv_buffer_size];
    memset(buffer, 0, sizeof buffer);
    struct pollfd pfd = {handle->fd, POLLIN, 0};
    int remaining = 1;
    ssize_t len = 0;
    int missing = 0;
    Instant last_progress = now();

    for (;;) {
        int ready = poll(&pfd, 1, poll_interval_ms);
        if (ready < 0)
            return -1;
        if (ready == 0) {
            if (elapsed_ms(last_progress, now()) >= static_cast<int64_t>(handle->recv_timeout_ms))
                return -3;
        } else {
            if (pfd.revents & (POLLERR | POLLHUP))
                return -1;
            _log(0, "Attempt to read %d bytes [len = %zd]\n", remaining, len);
            ssize_t got = read(handle->fd, buffer + len, static_cast<size_t>(remaining));
            if (got < 0) {
                _log(4, "Failed to read: %s\n", strerror(errno));
                _log(4, "Aborting recv frame (remaining = %d, len = %zd, bytes_read = %zd)\n",
                     remaining, len, static_cast<ssize_t>(-1));
                return -1;
            }
            _log(0, "Got %zd byte [remaining %d, len %zd]\n", got, remaining, len);
            if (got > 0) {
                if (len > static_cast<ssize_t>(INT_MAX) - got)
                    return -1;
                len += got;
                last_progress = now();
            } else {
                _log(2,
                     "Zero bytes read, continuing (remaining = %d, len = %zd, bytes_read = %zd)\n",
                     remaining, len, static_cast<ssize_t>(0));
            }
        }
        if (len == 0) {
            remaining = 1;
            continue;
        }
        missing = mbus_parse(frame, buffer, static_cast<size_t>(len));
        if (missing == 0 && take_echo(buffer, static_cast<size_t>(len))) {
            // The answer follows the echo; its wait counts from the echo's end.
            if (handle->recv_event != nullptr)
                handle->recv_event(serial_source, reinterpret_cast<const char *>(buffer),
                                   static_cast<size_t>(len));
            _log(0, "Dropped the echo of the request\n");
            memset(frame, 0, sizeof *frame);
            len = 0;
            remaining = 1;
            continue;
        }
        if (missing <= 0)
            break;
        if (len + missing > static_cast<ssize_t>(recv_buffer_size))
            return -1;
        remaining = missing;
    }

    if (handle->recv_event != nullptr)
        handle->recv_event(serial_source, reinterpret_cast<const char *>(buffer),
                           static_cast<size_t>(len));
    if (missing < 0) {
        com_log_repeated(3, "M-Bus layer failed to receive complete data\n");
        return -2;
    }
    return 0;
}

} // namespace
