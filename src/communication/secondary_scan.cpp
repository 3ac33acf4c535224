// Secondary address scan: narrows a wildcard mask digit by digit, descending
// under a digit whose probe matched more than one device.
// The missing-mask check stays an assertion in release builds too.
#undef NDEBUG
#include <cassert>

#include "communication/communication.h"

#include <cstring>

#include <zel_logger.h>

#include "database/database.h"
#include "rpc/result_code.h"

namespace
{

constexpr int mask_length = 16;
constexpr int last_position = mask_length - 1;

// "F" or "f".
bool is_wildcard(unsigned char c)
{
    return (c & ~0x20u) == 'F';
}

} // namespace

void com_scan_mask_position(MbusLink *link, FoundDeviceStore *store, ScanControl *control,
                            const char *mask, int position)
{
    if (position == mask_length)
        return;

    const unsigned char c = static_cast<unsigned char>(mask[position]);
    int first_digit = 0;
    int last_digit = 9;
    if (!is_wildcard(c)) {
        if (position < last_position) {
            com_scan_mask_position(link, store, control, mask, position + 1);
            return;
        }
        // The last position probes the mask once, with its own character.
        first_digit = last_digit = c - '0';
    }

    char probe_mask[mask_length + 1];
    memset(probe_mask, 0, sizeof probe_mask);
    strncpy(probe_mask, mask, mask_length);

    for (int digit = first_digit; digit <= last_digit; digit++) {
        if (control != nullptr && control->cancel.load())
            return;
        probe_mask[position] = static_cast<char>('0' + digit);
        if (com_connect(link) != 0) {
            _log(3, "Failed to open M-Bus serial device\n");
            return;
        }
        char matching[mask_length + 1];
        memset(matching, 0, sizeof matching);
        int primary = 0;
        const int rc = mbus_probe_secondary_address(link->handle, probe_mask, matching, &primary);
        com_disconnect(link);
        if (control != nullptr && position == 0)
            control->progress.store(static_cast<float>(digit + 1) / 10.0f);

        if (rc == 1) {
            _log(0,
                 "Found a device on secondary address %s [primary address: %d] [using address mask "
                 "%s]\n",
                 matching, primary, mask);
            db_insert_found_device(store, primary, matching, 0);
        } else if (rc == 2) {
            _log(0, "collision, more than one device matching, restrict the search mask further\n");
            com_scan_mask_position(link, store, control, probe_mask, position + 1);
        } else if (rc == -1) {
            _log(3, "Failed to probe secondary address [%s].\n", mask);
            return;
        }
    }
}

int com_run_secondary_scan(MbusLink *link, FoundDeviceStore *store, ScanControl *control,
                           const char *mask)
{
    assert(mask != NULL);
    if (strlen(mask) != mask_length) {
        _log(4, "Incorrect secondary address mask '%s': Length is not 16\n", mask);
        return RESULT_APPLICATION_ERROR;
    }
    _log(1, "Starting secondary scan\n");
    com_scan_mask_position(link, store, control, mask, 0);
    _log(1, "Ended secondary scan\n");
    return RESULT_OK;
}
