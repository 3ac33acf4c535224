// Secondary address scan: narrows a wildcard mask digit by digit, descending
// under a digit whose probe matched more than one device, as long as the
// collisions it has seen could come from the devices a bus can carry. What
// it cannot resolve is noted in the scan's outcome.
// The missing-mask check stays an assertion in release builds too.
#undef NDEBUG
#include <cassert>

#include "communication/communication.h"

#include <cstdio>
#include <cstring>

#include <zel_logger.h>

#include "contract/result_code.h"
#include "database/database.h"

namespace
{

constexpr int mask_length = 16;
constexpr int last_position = mask_length - 1;
// The 8 ident digits are BCD; manufacturer, version and medium are hex.
constexpr int first_hex_position = 8;
constexpr char narrowing_digits[] = "0123456789ABCDE"; // F stays the wildcard

// A standard master feeds at most 250 unit loads, one per meter.
constexpr int bus_capacity = 250;
// Collisions that a repeat of their probe showed to be noise: more than
// this many, taken at their word, would need more devices than a bus carries.
constexpr int refuted_capacity = bus_capacity / 2;

// "F" or "f".
bool is_wildcard(unsigned char c)
{
    return (c & ~0x20u) == 'F';
}

// One search. It counts the devices it has seen for itself: 1 per find or
// per meter it reached but could not read, and per collision what its
// narrowing found, but at least 2 when the collision could not be narrowed
// (at the last position) or showed again when its probe was repeated. A
// collision whose repeat is silent was noise and adds nothing. When the count
// passes what a bus can carry, its collisions are not all devices but noise,
// and searching on would only follow the noise.
struct Search {
    MbusLink *link;
    FoundDeviceStore *store;
    ScanControl *control;
    int seen = 0;       // devices the search has seen
    int refuted = 0;    // collisions a repeat showed to be noise
    int depth = 0;      // collisions under way above the current level
    int failures = 0;   // probes that failed or found the line down
    bool ended = false; // the line is too noisy; every level ends at once
};

bool cancelled(const Search &s)
{
    return s.control != nullptr && s.control->cancel.load();
}

void too_noisy(Search *s, const char *mask)
{
    if (s->ended)
        return;
    _log(3,
         "Line too noisy to search: the collisions would need more than %d devices, "
         "secondary scan stopped at mask %s\n",
         bus_capacity, mask);
    scan_note_unresolved(s->control, mask, "line too noisy: the search stopped at this mask");
    s->ended = true;
}

// Counts `devices` that a collision under `mask` showed.
void count_collision(Search *s, int devices, const char *mask)
{
    s->seen += devices;
    if (s->seen > bus_capacity)
        too_noisy(s, mask);
}

void store_find(Search *s, const ProbeResult &p, const char *mask)
{
    _log(0,
         "Found a device on secondary address %s [primary address: %d] [using address mask "
         "%s]\n",
         p.matching, p.primary, mask);
    db_insert_found_device(s->store, p.primary, p.matching, 0);
    s->seen++;
}

void scan_level(Search *s, const char *mask, int position);

// A collision under `probe_mask`, narrowed from `descend_at` on.
void narrow(Search *s, const char *probe_mask, int descend_at)
{
    if (descend_at == mask_length) {
        // The last position: nothing left to narrow with.
        scan_note_unresolved(s->control, probe_mask,
                             "more than one meter answers to this whole address");
        count_collision(s, 2, probe_mask);
        return;
    }
    const int before = s->seen;
    const int failures = s->failures;
    s->depth++;
    scan_level(s, probe_mask, descend_at);
    s->depth--;
    const int below = s->seen - before;
    // A narrowing cut short by a failure has said what it left unsearched.
    if (below >= 2 || s->ended || cancelled(*s) || s->failures != failures)
        return;

    // Fewer than two meters under a collision: ask the line once more.
    _log(0, "Probing mask %s again: its narrowing found %d device(s)\n", probe_mask, below);
    ProbeResult again = com_probe_mask(s->link, probe_mask);
    switch (again.answer) {
    case ProbeAnswer::LineDown:
        _log(3, "Failed to open M-Bus serial device\n");
        com_note_line_failure(s->control, s->link);
        s->failures++;
        return;
    case ProbeAnswer::Noisy:
        too_noisy(s, probe_mask);
        return;
    case ProbeAnswer::Failed:
        _log(3, "Failed to probe secondary address [%s].\n", probe_mask);
        scan_note_unresolved(s->control, probe_mask, again.why);
        s->failures++;
        return;
    case ProbeAnswer::Nothing:
        if (++s->refuted > refuted_capacity)
            too_noisy(s, probe_mask);
        return;
    case ProbeAnswer::Single:
        // One meter the digits cannot reach (it compares whole fields, or
        // has an F where the digits were tried), or noise on the first probe.
        if (below == 0)
            store_find(s, again, probe_mask);
        else if (++s->refuted > refuted_capacity)
            too_noisy(s, probe_mask);
        return;
    default:
        scan_note_unresolved(s->control, probe_mask,
                             descend_at >= first_hex_position
                                 ? "meters that the digits 0 to E do not tell apart (compared "
                                   "per field, or an F in their address)"
                                 : "more than one answer, but the narrowing found fewer than two "
                                   "meters");
        count_collision(s, 2 - below, probe_mask);
        return;
    }
}

// The probes of one level: `count` characters from `chars` in turn at
// `position` of `probe_mask` (a copy of the level's `mask`), a collision
// narrowed from `descend_at` on.
void probe_digits(Search *s, const char *mask, char *probe_mask, int position, const char *chars,
                  int count, int descend_at)
{
    for (int digit = 0; digit < count; digit++) {
        if (cancelled(*s))
            return;
        probe_mask[position] = chars[digit];
        const ProbeResult p = com_probe_mask(s->link, probe_mask);
        if (p.answer == ProbeAnswer::LineDown) {
            _log(3, "Failed to open M-Bus serial device\n");
            com_note_line_failure(s->control, s->link);
            s->failures++;
            return;
        }
        if (s->control != nullptr && position == 0)
            s->control->progress.store(static_cast<float>(digit + 1) / 10.0f);

        switch (p.answer) {
        case ProbeAnswer::Single:
            store_find(s, p, mask);
            break;
        case ProbeAnswer::Collision:
            _log(0, "collision, more than one device matching, restrict the search mask further\n");
            narrow(s, probe_mask, descend_at);
            break;
        case ProbeAnswer::Unreadable:
            // A meter is there; the search goes on without its address.
            _log(3, "Failed to probe secondary address [%s].\n", mask);
            scan_note_unresolved(s->control, probe_mask, p.why);
            s->seen++;
            break;
        case ProbeAnswer::Late:
            scan_note_unresolved(s->control, probe_mask, p.why);
            s->seen++;
            break;
        case ProbeAnswer::Failed:
            _log(3, "Failed to probe secondary address [%s].\n", mask);
            scan_note_unresolved(s->control, probe_mask, p.why);
            s->failures++;
            return;
        case ProbeAnswer::Noisy:
            too_noisy(s, probe_mask);
            return;
        default:
            break;
        }
        if (s->ended)
            return;
    }
}

// One level from `position` on.
void scan_level(Search *s, const char *mask, int position)
{
    if (position == mask_length)
        return;

    const unsigned char c = static_cast<unsigned char>(mask[position]);
    char own[2] = {static_cast<char>(c), '\0'};
    const char *chars = narrowing_digits;
    int count = position < first_hex_position ? 10 : 15;
    int descend_at = position + 1;
    if (!is_wildcard(c)) {
        if (position < last_position) {
            scan_level(s, mask, position + 1);
            return;
        }
        // The last position probes the mask once, with its own character.
        chars = own;
        count = 1;
    } else if (position >= first_hex_position && s->depth == 0) {
        // Reached from the caller's mask rather than through a collision:
        // its F fields are the standard's wildcards, which meters comparing
        // whole fields take too. The mask itself is probed first, and only a
        // collision is narrowed.
        chars = own;
        count = 1;
        descend_at = position;
    }

    char probe_mask[mask_length + 1];
    memset(probe_mask, 0, sizeof probe_mask);
    strncpy(probe_mask, mask, mask_length);
    probe_digits(s, mask, probe_mask, position, chars, count, descend_at);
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
