// Primary address scan: one ping per address, one line open per ping.
#include "communication/communication.h"

#include <cstring>

#include <zel_logger.h>

#include "database/database.h"
#include "rpc/result_code.h"

namespace
{

constexpr int frame_type_ack = 1;

// Pings `address` on the open line and stores what answered.
void probe_address(MbusLink *link, FoundDeviceStore *store, int address, mbus_frame *reply)
{
    mbus_handle *handle = link->handle;
    if (mbus_send_ping_frame(handle, address, 0) == -1) {
        _log(3, "Scan failed. Could not send ping frame: %s\n", mbus_error_str());
        return;
    }
    const int rc = mbus_recv_frame(handle, reply);
    if (rc == -3) {
        _log(0, "No response from device: %d\n", address);
    } else if (rc == -2) {
        // Garbled bytes: several devices answered at once.
        mbus_purge_frames(handle);
        _log(0, "Collision at address %d\n", address);
        db_insert_found_device(store, address, nullptr, 1);
    } else if (mbus_frame_type(reply) == frame_type_ack) {
        // A further frame behind the acknowledgement is a second device.
        if (mbus_purge_frames(handle) != 0) {
            _log(0, "Collision at address %d\n", address);
            db_insert_found_device(store, address, nullptr, 1);
        } else {
            _log(0, "Found a M-Bus device at address %d\n", address);
            db_insert_found_device(store, address, nullptr, 0);
        }
    }
}

} // namespace

int com_run_primary_scan(MbusLink *link, FoundDeviceStore *store, ScanControl *control, int first,
                         int last)
{
    _log(1, "Starting primary scan\n");
    const int count = last - first + 1;
    mbus_frame reply;
    for (int done = 0; done < count; done++) {
        memset(&reply, 0, sizeof reply);
        if (control != nullptr && control->cancel.load()) {
            _log(0, "canceling scan\n");
            break;
        }
        if (com_connect(link) != 0) {
            _log(3, "Failed to open M-Bus serial device\n");
            return RESULT_SERIAL_INIT_FAILED;
        }
        probe_address(link, store, first + done, &reply);
        com_disconnect(link);
        if (control != nullptr)
            control->progress.store(static_cast<float>(done + 1) / static_cast<float>(count));
    }
    _log(1, "Ended primary scan\n");
    return RESULT_OK;
}
