// Primary address scan: one ping per address, one line open per ping. An
// answer that arrives after its window belongs to its address, which is
// pinged again rather than the answer being read by the next one.
#include "communication/communication.h"

#include <cstdio>
#include <cstring>

#include <zel_logger.h>

#include "contract/result_code.h"
#include "database/database.h"

namespace
{

constexpr int frame_type_ack = 1;
// Addresses in a row around which the line did not fall quiet before the
// scan gives up on it: a line that noisy tells answers from noise nowhere.
constexpr int noisy_addresses = 3;

enum class Heard { Nothing, Single, Collision, Other, Failed, NotSent };

// Pings `address` on the open line and says what answered.
Heard ping(MbusLink *link, int address, mbus_frame *reply)
{
    mbus_handle *handle = link->handle;
    if (mbus_send_ping_frame(handle, address, 0) == -1) {
        _log(3, "Scan failed. Could not send ping frame: %s\n", mbus_error_str());
        return Heard::NotSent;
    }
    const int rc = mbus_recv_frame(handle, reply);
    if (rc == -3)
        return Heard::Nothing;
    if (rc == -2) {
        // Garbled bytes: several devices answered at once.
        mbus_purge_frames(handle);
        return Heard::Collision;
    }
    if (mbus_frame_type(reply) == frame_type_ack) {
        // A further frame behind the acknowledgement is a second device.
        return mbus_purge_frames(handle) != 0 ? Heard::Collision : Heard::Single;
    }
    return rc == -1 ? Heard::Failed : Heard::Other;
}

void note_address(ScanControl *control, int address, const char *why)
{
    char what[24];
    snprintf(what, sizeof what, "address %d", address);
    scan_note_unresolved(control, what, why);
}

// Logs and stores what answered at `address`; notes what stays unknown.
void record(FoundDeviceStore *store, ScanControl *control, int address, Heard heard,
            ComSettled settled)
{
    switch (heard) {
    case Heard::Nothing:
        _log(0, "No response from device: %d\n", address);
        if (settled == COM_SETTLED_LATE)
            note_address(control, address, "answers only after the response timeout");
        break;
    case Heard::Collision:
        _log(0, "Collision at address %d\n", address);
        db_insert_found_device(store, address, nullptr, 1);
        break;
    case Heard::Single:
        _log(0, "Found a M-Bus device at address %d\n", address);
        db_insert_found_device(store, address, nullptr, 0);
        break;
    case Heard::Other:
        note_address(control, address,
                     "answers the ping with a frame other than an acknowledgement");
        break;
    case Heard::Failed:
        note_address(control, address, "the answer to the ping could not be received");
        break;
    case Heard::NotSent:
        note_address(control, address, "the ping could not be sent");
        break;
    }
    if (settled == COM_SETTLED_NOISY)
        note_address(control, address, "the line did not fall quiet: answers and noise are mixed");
}

// Pings `address` in its own line open, again while what it heard was
// silence or one acknowledgement and more came after the window, and stores
// what answered before the line is closed; `noisy` says whether the line
// fell quiet around it. 0, or 16 when the line did not open.
int scan_address(MbusLink *link, FoundDeviceStore *store, ScanControl *control, int address,
                 bool *noisy)
{
    mbus_frame reply;
    for (int attempt = 0;; attempt++) {
        memset(&reply, 0, sizeof reply);
        if (com_connect(link) != 0) {
            _log(3, "Failed to open M-Bus serial device\n");
            com_note_line_failure(control, link);
            return RESULT_SERIAL_INIT_FAILED;
        }
        Heard heard = ping(link, address, &reply);
        const ComSettled settled =
            heard == Heard::NotSent ? COM_SETTLED_QUIET : com_settle_line(link);
        const bool open_question = heard == Heard::Nothing || heard == Heard::Single;
        if (settled == COM_SETTLED_LATE && open_question && attempt < com_late_repeats) {
            com_disconnect(link);
            _log(0, "Answers at address %d came after their window, pinging it again\n", address);
            continue;
        }
        // An answer after the window behind an acknowledgement is a second device.
        if (settled == COM_SETTLED_LATE && heard == Heard::Single)
            heard = Heard::Collision;
        record(store, control, address, heard, settled);
        com_disconnect(link);
        *noisy = settled == COM_SETTLED_NOISY;
        return RESULT_OK;
    }
}

} // namespace

int com_run_primary_scan(MbusLink *link, FoundDeviceStore *store, ScanControl *control, int first,
                         int last)
{
    _log(1, "Starting primary scan\n");
    const int count = last - first + 1;
    int noisy_run = 0;
    for (int done = 0; done < count; done++) {
        if (control != nullptr && control->cancel.load()) {
            _log(0, "canceling scan\n");
            break;
        }
        const int address = first + done;
        bool noisy = false;
        if (scan_address(link, store, control, address, &noisy) != RESULT_OK)
            return RESULT_SERIAL_INIT_FAILED;
        if (control != nullptr)
            control->progress.store(static_cast<float>(done + 1) / static_cast<float>(count));
        noisy_run = noisy ? noisy_run + 1 : 0;
        if (noisy_run == noisy_addresses && done + 1 < count) {
            _log(3,
                 "Line too noisy to scan: no quiet line around %d addresses in a row, primary "
                 "scan stopped at address %d\n",
                 noisy_addresses, address);
            note_address(control, address + 1,
                         "line too noisy: the scan stopped before this address");
            break;
        }
    }
    _log(1, "Ended primary scan\n");
    return RESULT_OK;
}
