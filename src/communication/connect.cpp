// Opening and closing the line around one transaction: the process-wide link
// lock, the serial filter, speed, parity, stop bits, the wake-up of the bus
// and the drain that leaves the line quiet for the transaction.
#include "communication/communication.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <zel_logger.h>

#include "communication/link_failure.h"
#include "contract/result_code.h"

namespace
{

// Held from a successful com_connect to the next com_disconnect; it keeps the
// threads of this process apart on the line (the device lock keeps processes
// apart). Never destroyed.
pthread_mutex_t link_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int wake_address = 253;
constexpr useconds_t disconnect_pause_us = 2000;

// Switches the board's serial filter off. 0, also when the file is absent;
// -1 when it exists but cannot be opened or written (logged, and described
// in link->failure).
int disable_serial_filter(MbusLink *link)
{
    if (access(com_filter_path, R_OK) != 0) {
        _log(3, "File '%s' not found, ignoring error.\n", com_filter_path);
        return 0;
    }
    int fd = open(com_filter_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        _log(4, "Failed to open file: %s (%s)\n", com_filter_path, strerror(err));
        _log(4, "Failed to disable vir serial filter\n");
        com_note_failure(link, "the serial filter %s could not be opened (%s)", com_filter_path,
                         strerror(err));
        return -1;
    }
    // Written straight to the driver so that its refusal shows here.
    ssize_t n = write(fd, "0", 1);
    const int err = n < 0 ? errno : EIO;
    if (n != 1)
        _log(4, "Failed write to file\n");
    close(fd);
    if (n != 1) {
        _log(4, "Failed to disable vir serial filter\n");
        com_note_failure(link, "the serial filter %s could not be switched off (%s)",
                         com_filter_path, strerror(err));
        return -1;
    }
    return 0;
}

// True when a write of the control flags `wanted` failed only because the
// line dropped PARENB: glibc then reports EINVAL although it applied the
// rest. A pseudo-terminal (the simulated bus) does so, a UART keeps the flag.
bool only_parity_dropped(int fd, tcflag_t wanted, int err)
{
    struct termios now;
    if (err != EINVAL || !(wanted & PARENB) || tcgetattr(fd, &now) != 0)
        return false;
    return !(now.c_cflag & PARENB) && (now.c_cflag | PARENB) == wanted;
}

// Reads the line's attributes, applies `change` to the control flags and
// writes them back at once. 0 or -1 (the termios message logged, errno kept
// as the failing call left it).
template <typename Change> int update_cflag(int fd, Change change)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        _log(4, "Failed to GET termios attributes %s\n", strerror(err));
        errno = err;
        return -1;
    }
    tio.c_cflag = change(tio.c_cflag);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        if (only_parity_dropped(fd, tio.c_cflag, err))
            return 0;
        _log(4, "Failed to SET termios attributes %s\n", strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

// Steps 2 to 9 of opening the line. 0 when open and awake; -1 after a logged
// failure, the line possibly still open.
int open_line(MbusLink *link)
{
    mbus_handle *handle = link->handle;

    if (disable_serial_filter(link) != 0)
        return -1;

    if (mbus_connect(handle) < 0) {
        const int err = errno;
        _log(3, "Failed to connect: %s\n", mbus_error_str());
        com_note_connect_failure(link, err);
        return -1;
    }
    if (mbus_serial_set_baudrate(handle, link->baudrate) < 0) {
        _log(4, "Failed to set baudrate to %d\n", link->baudrate);
        com_note_failure(link, "the M-Bus line at %s refused the speed of %d baud (%s)",
                         com_device_path, link->baudrate, mbus_error_str());
        return -1;
    }
    const int parity = link->parity;
    if (update_cflag(handle->fd, [parity](tcflag_t c) { return com_parity_cflag(c, parity); }) !=
        0) {
        const int err = errno;
        _log(4, "Failed to set parity to %c\n", parity);
        char what[16];
        snprintf(what, sizeof what, "parity %c", parity);
        com_note_line_failure(link, err, what);
        return -1;
    }
    const int stopbits = link->stopbits;
    if (update_cflag(handle->fd,
                     [stopbits](tcflag_t c) { return com_stopbits_cflag(c, stopbits); }) != 0) {
        const int err = errno;
        _log(4, "Failed to set MBus stop bits %d\n", stopbits);
        char what[24];
        snprintf(what, sizeof what, "%d stop bits", stopbits);
        com_note_line_failure(link, err, what);
        return -1;
    }

    // Bytes 4 to 15 of the shared record against the link's three settings.
    ConnectionState *state = link->state;
    static_assert(offsetof(MbusLink, parity) - offsetof(MbusLink, baudrate) == 8,
                  "the link's settings form one 12-byte block like the shared record's");
    constexpr size_t settings_size = 3 * sizeof(int32_t);
    if (memcmp(&state->baudrate, &link->baudrate, settings_size) != 0)
        state->initialized = 0;
    const uint8_t awake = state->initialized;
    memcpy(&state->baudrate, &link->baudrate, settings_size);
    if (awake != 0)
        return 0;

    // A failed wake-up leaves `initialized` 0 with the new settings recorded,
    // so the next open tries again.
    for (int ping = 1; ping <= 2; ping++) {
        if (mbus_send_ping_frame(handle, wake_address, 1) != 0) {
            _log(4, "Failed to send ping frame #%d\n", ping);
            com_note_failure(link,
                             "the bus could not be woken: ping %d to address %d not sent (%s)",
                             ping, wake_address, mbus_error_str());
            return -1;
        }
    }
    state->initialized = 1;
    return 0;
}

} // namespace

tcflag_t com_parity_cflag(tcflag_t cflag, int parity)
{
    switch (parity) {
    case 'n':
        return cflag & ~static_cast<tcflag_t>(PARENB);
    case 'o':
        return cflag | PARENB | PARODD;
    case 'e':
        return (cflag | PARENB) & ~static_cast<tcflag_t>(PARODD);
    default:
        return cflag;
    }
}

tcflag_t com_stopbits_cflag(tcflag_t cflag, int stopbits)
{
    switch (stopbits) {
    case 1:
        return cflag & ~static_cast<tcflag_t>(CSTOPB);
    case 2:
        return cflag | CSTOPB;
    default:
        return cflag;
    }
}

int com_connect(MbusLink *link)
{
    const int locked = pthread_mutex_lock(&link_lock);
    if (locked != 0) {
        _log(3, "Failed to lock global mutex\n");
        com_note_failure(link, "the line lock of the service could not be taken (%s)",
                         strerror(locked));
        return RESULT_APPLICATION_ERROR;
    }
    if (open_line(link) == 0) {
        link->failure[0] = '\0';
        link->line_opened = true;
        // Bytes still arriving (answers to an earlier request, noise) must
        // not pass for the answer to this transaction's request.
        link->drained = com_drain_before(link);
        return 0;
    }

    mbus_disconnect(link->handle);
    pthread_mutex_unlock(&link_lock);
    return RESULT_APPLICATION_ERROR;
}

void com_disconnect(MbusLink *link)
{
    if (link->handle != nullptr) {
        const bool was_open = link->handle->fd >= 0;
        mbus_disconnect(link->handle);
        if (was_open && pthread_mutex_unlock(&link_lock) != 0)
            _log(3, "Failed to unlock global mutex\n");
    }
    usleep(disconnect_pause_us);
}
