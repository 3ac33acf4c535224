// Link setup and teardown: the library context with the service's options,
// receiver and trace hooks, and the mapping of the shared ConnectionState.
#include "communication/communication.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zel_logger.h>

#include "communication/link_failure.h"

namespace
{

constexpr mode_t state_mode = 0660;

// Maps the shared record into `link`, creating it with 16 zero bytes when
// absent. 0 or -1 (logged at level 4); what was obtained stays in `link`.
int map_connection_state(MbusLink *link)
{
    // Exactly 0660, so that the client's other processes of the group can map it.
    umask(0);

    link->state_fd = shm_open(com_state_name, O_RDWR | O_CREAT, state_mode);
    if (link->state_fd < 0) {
        const int err = errno;
        link->state_fd = -1;
        _log(4, "Failed to open shared memory file | %s\n\n", strerror(err));
        com_note_failure(link, "the shared line state %s could not be opened (%s)", com_state_name,
                         strerror(err));
        return -1;
    }

    struct stat st;
    if (fstat(link->state_fd, &st) != 0) {
        const int err = errno;
        _log(4, "Failed to fstat shared memory file | %s\n\n", strerror(err));
        com_note_failure(link, "the shared line state %s could not be read (%s)", com_state_name,
                         strerror(err));
        return -1;
    }
    // Only when needed: a process that may not change ownership still succeeds.
    if (st.st_gid != com_state_group &&
        fchown(link->state_fd, static_cast<uid_t>(-1), com_state_group) != 0) {
        const int err = errno;
        _log(4, "Unable to change owner of file '%s': %s\n", com_state_name, strerror(err));
        com_note_failure(link, "the shared line state %s could not be given group %u (%s)",
                         com_state_name, com_state_group, strerror(err));
        return -1;
    }
    // A new object becomes 16 zero bytes; an existing one keeps its contents.
    if (ftruncate(link->state_fd, sizeof(ConnectionState)) != 0) {
        const int err = errno;
        _log(4, "Failed to truncate shared memory file\n");
        com_note_failure(link, "the shared line state %s could not be sized (%s)", com_state_name,
                         strerror(err));
        return -1;
    }
    void *map = mmap(nullptr, sizeof(ConnectionState), PROT_READ | PROT_WRITE, MAP_SHARED,
                     link->state_fd, 0);
    if (map == MAP_FAILED) {
        const int err = errno;
        _log(4, "Failed to map shared memory\n");
        com_note_failure(link, "the shared line state %s could not be mapped (%s)", com_state_name,
                         strerror(err));
        return -1;
    }
    link->state = static_cast<ConnectionState *>(map);
    return 0;
}

} // namespace

int com_init(MbusLink *link, int baudrate, int stopbits, int parity, int timeout_ms)
{
    link->failure[0] = '\0';
    link->handle = mbus_context_serial(com_device_path);
    if (link->handle == nullptr) {
        _log(4, "mbus_context_serial('%s') returned NULL\n", com_device_path);
        com_note_failure(link, "the M-Bus library could not set up a link to %s", com_device_path);
        return -1;
    }
    mbus_handle *handle = link->handle;
    // The line counts as closed until com_connect opens it.
    handle->fd = -1;

    // Decided once per link: a later change of level does not start a trace.
    // Every link notes what it sends, so that the receiver knows the echo.
    if (log_get_level() <= 0) {
        mbus_register_send_event(handle, com_trace_send);
        mbus_register_recv_event(handle, com_trace_recv);
    } else {
        mbus_register_send_event(handle, com_note_send);
    }

    if (mbus_context_set_option(handle, MBUS_OPTION_DEVICE_LOCK, 1) < 0) {
        _log(4, "Failed to enable flock for mbus\n");
        com_note_failure(link, "the M-Bus library refused to lock the line while it is open");
        return -1;
    }
    if (mbus_context_set_option(handle, MBUS_OPTION_MAX_SEARCH_RETRY, 0) < 0) {
        _log(4, "Failed to set search retry count to %ld\n", 0L);
        com_note_failure(link, "the M-Bus library refused a search retry count of 0");
        return -1;
    }
    if (mbus_context_set_option(handle, MBUS_OPTION_MAX_DATA_RETRY, 0) < 0) {
        _log(4, "Failed to set retry count to %ld\n", 0L);
        com_note_failure(link, "the M-Bus library refused a retry count of 0");
        return -1;
    }
    if (mbus_context_set_option(handle, MBUS_OPTION_RECV_TIMEOUT, timeout_ms) < 0) {
        _log(4, "Failed to set timeout to %d\n", timeout_ms);
        com_note_failure(link, "the M-Bus library refused a response timeout of %d ms", timeout_ms);
        return -1;
    }
    mbus_register_recv_cb(handle, com_recv_frame);

    if (map_connection_state(link) != 0)
        return -1;

    link->baudrate = baudrate;
    link->stopbits = stopbits;
    link->parity = parity;
    return 0;
}

void com_deinit(MbusLink *link)
{
    com_log_repeats_end(); // the count of the scan's repeats closes its log
    if (link->handle != nullptr) {
        com_disconnect(link);
        mbus_context_free(link->handle);
        link->handle = nullptr;
    }
    if (link->state != nullptr) {
        munmap(link->state, sizeof(ConnectionState));
        link->state = nullptr;
    }
    if (link->state_fd >= 0) {
        close(link->state_fd);
        link->state_fd = -1;
    }
}
