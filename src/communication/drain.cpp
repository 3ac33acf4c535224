// Draining the line: what is still arriving when a transaction begins or
// ends is read and dropped until the line is quiet, bounded by time.
#include "communication/communication.h"

#include <cerrno>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <zel_logger.h>

namespace
{

constexpr int64_t bits_per_character = 11;
// Every meter of a full bus, each answering one request with one
// acknowledgement, back to back; they start within the answer window of
// 330 bit times + 50 ms.
constexpr int64_t bus_answers = 250;
constexpr int64_t window_bits = 330;
constexpr int64_t window_extra_us = 50'000;
constexpr int64_t before_bits = 22;
constexpr int64_t before_least_us = 2'000;
constexpr int64_t after_bits = 33;
constexpr int64_t after_latency_us = 20'000;
// A line found quiet this long ago needs no new wait before a transaction.
constexpr int64_t recently_quiet_us = 10'000;
// What the trace shows of the drained bytes; all are counted.
constexpr size_t shown_bytes = 256;

int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t bits_us(int64_t bits, int baudrate)
{
    return bits * 1'000'000 / (baudrate > 0 ? baudrate : 2400);
}

} // namespace

int64_t com_quiet_before_us(int baudrate)
{
    const int64_t quiet = bits_us(before_bits, baudrate);
    return quiet > before_least_us ? quiet : before_least_us;
}

int64_t com_quiet_after_us(int baudrate)
{
    return bits_us(after_bits, baudrate) + after_latency_us;
}

int com_drain_line(MbusLink *link, int64_t quiet_us)
{
    const int fd = link->handle->fd;
    const int64_t start = now_us();
    const int64_t limit = start + quiet_us +
                          bits_us(bus_answers * bits_per_character + window_bits, link->baudrate) +
                          window_extra_us;
    unsigned char shown[shown_bytes];
    size_t kept = 0;
    int taken = 0;
    int rc = 0;
    int64_t last = start;

    for (;;) {
        const int64_t now = now_us();
        const int64_t until = last + quiet_us < limit ? last + quiet_us : limit;
        const int64_t wait_ms = until > now ? (until - now + 999) / 1000 : 0;
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(wait_ms));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)))) {
            rc = -2;
            break;
        }
        if (ready > 0) {
            unsigned char buffer[64];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                rc = -2;
                break;
            }
            for (ssize_t i = 0; i < got && kept < shown_bytes; i++)
                shown[kept++] = buffer[i];
            taken += static_cast<int>(got);
            last = now_us();
        } else if (now_us() - last >= quiet_us) {
            break;
        }
        if (now_us() >= limit) {
            rc = -1;
            break;
        }
    }
    if (taken > 0) {
        _log(0, "Dropped %d bytes that arrived outside an exchange\n", taken);
        com_dump_frame("DRAIN", shown, kept);
    }
    if (rc == 0)
        link->quiet_at_us = now_us();
    return rc == 0 ? taken : rc;
}

int com_drain_before(MbusLink *link)
{
    const int64_t quiet = com_quiet_before_us(link->baudrate);
    // Watched until quiet a moment ago (the transaction before, the close
    // and the open in between): what arrived since is there already.
    if (link->quiet_at_us != 0 && now_us() - link->quiet_at_us < recently_quiet_us) {
        const int first = com_drain_line(link, 0);
        if (first <= 0)
            return first;
        const int more = com_drain_line(link, quiet);
        return more < 0 ? more : first + more;
    }
    return com_drain_line(link, quiet);
}

ComSettled com_settle_line(MbusLink *link)
{
    const int after = com_drain_line(link, com_quiet_after_us(link->baudrate));
    if (after == -1 || link->drained == -1)
        return COM_SETTLED_NOISY;
    return after > 0 ? COM_SETTLED_LATE : COM_SETTLED_QUIET;
}

void com_note_line_failure(ScanControl *control, const MbusLink *link)
{
    scan_note_failure(control, link->failure[0] != '\0' ? link->failure
                                                        : "the M-Bus line could not be opened");
}
