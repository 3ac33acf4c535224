// Secondary address scan: narrows a wildcard mask digit by digit, descending
// under a digit whose probe matched more than one device, as long as the
// collisions seen could come from the devices a bus can carry.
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

// A standard master feeds at most 250 unit loads, one per meter.
constexpr int bus_capacity = 250;

// "F" or "f".
bool is_wildcard(unsigned char c)
{
    return (c & ~0x20u) == 'F';
}

// One search. Probes of one level match disjoint sets of devices (they
// differ in a digit that every device has once), and so do the subtrees
// under them; a collision needs two devices. So the finished probes of a
// level need `needed[level]` devices: 1 per find, and per collision the
// larger of 2 and what its descent needs. When the whole search needs more
// than a bus can carry, its collisions are not all devices but noise, and
// descending further would only follow the noise.
struct Search {
    MbusLink *link;
    FoundDeviceStore *store;
    ScanControl *control;
    int needed[mask_length] = {};
    int depth = 0;          // levels under way, needed[0] the outermost
    bool too_noisy = false; // set once; every level then ends at once
};

// Devices the search needs so far if the innermost level counted `extra`
// more; each level under way is a collision of the level above it.
int devices_needed(const Search &s, int extra)
{
    int inner = s.needed[s.depth - 1] + extra;
    for (int level = s.depth - 2; level >= 0; level--)
        inner = s.needed[level] + (inner > 2 ? inner : 2);
    return inner;
}

int scan_level(Search *s, const char *mask, int position);

// The probes of one level, `probe_mask` already a copy of the level's mask.
void probe_digits(Search *s, char *probe_mask, const char *mask, int position, int first_digit,
                  int last_digit)
{
    for (int digit = first_digit; digit <= last_digit; digit++) {
        if (s->control != nullptr && s->control->cancel.load())
            return;
        probe_mask[position] = static_cast<char>('0' + digit);
        if (com_connect(s->link) != 0) {
            _log(3, "Failed to open M-Bus serial device\n");
            return;
        }
        char matching[mask_length + 1];
        memset(matching, 0, sizeof matching);
        int primary = 0;
        const int rc =
            mbus_probe_secondary_address(s->link->handle, probe_mask, matching, &primary);
        com_disconnect(s->link);
        if (s->control != nullptr && position == 0)
            s->control->progress.store(static_cast<float>(digit + 1) / 10.0f);

        if (rc == 1) {
            _log(0,
                 "Found a device on secondary address %s [primary address: %d] [using address mask "
                 "%s]\n",
                 matching, primary, mask);
            db_insert_found_device(s->store, primary, matching, 0);
            s->needed[s->depth - 1]++;
        } else if (rc == 2) {
            _log(0, "collision, more than one device matching, restrict the search mask further\n");
            if (devices_needed(*s, 2) > bus_capacity) {
                _log(3,
                     "Line too noisy to search: the collisions would need more than %d devices, "
                     "secondary scan stopped at mask %s\n",
                     bus_capacity, probe_mask);
                s->too_noisy = true;
                return;
            }
            const int below = scan_level(s, probe_mask, position + 1);
            s->needed[s->depth - 1] += below > 2 ? below : 2;
            if (s->too_noisy)
                return;
        } else if (rc == -1) {
            _log(3, "Failed to probe secondary address [%s].\n", mask);
            return;
        }
    }
}

// One level from `position` on; the devices its probes need.
int scan_level(Search *s, const char *mask, int position)
{
    if (position == mask_length)
        return 0;

    const unsigned char c = static_cast<unsigned char>(mask[position]);
    int first_digit = 0;
    int last_digit = 9;
    if (!is_wildcard(c)) {
        if (position < last_position)
            return scan_level(s, mask, position + 1);
        // The last position probes the mask once, with its own character.
        first_digit = last_digit = c - '0';
    }

    char probe_mask[mask_length + 1];
    memset(probe_mask, 0, sizeof probe_mask);
    strncpy(probe_mask, mask, mask_length);

    s->needed[s->depth++] = 0;
    probe_digits(s, probe_mask, mask, position, first_digit, last_digit);
    return s->needed[--s->depth];
}

} // namespace

void com_scan_mask_position(MbusLink *link, FoundDeviceStore *store, ScanControl *control,
                            const char *mask, int position)
{
    Search search{link, store, control};
    scan_level(&search, mask, position);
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
