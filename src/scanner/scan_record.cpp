// How a scan ended, in words, and the record's forms for the database.
#include "scanner/scan_record.h"

#include <cstdarg>
#include <cstdio>

namespace
{

// Appends to `out` (holding `used` bytes of `size`); the text is cut to fit.
size_t append(char *out, size_t size, size_t used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
size_t append(char *out, size_t size, size_t used, const char *format, ...)
{
    // Keeps size - used from wrapping around: both are unsigned, and the difference is the limit
    // vsnprintf writes by.
    if (used >= size)
        return used;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out + used, size - used, format, ap);
    va_end(ap);
    // A formatting error leaves the length as it was, so the next append writes over whatever this
    // one left.
    if (n < 0)
        return used;
    // vsnprintf returns the length the whole text would have had, so a cut text is clamped to size
    // - 1, the place of the NUL. With size 320, used 300 and n 40 the result is 319, and later
    // appends add nothing.
    return used + static_cast<size_t>(n) < size ? used + static_cast<size_t>(n) : size - 1;
}

// "what (why)" of the first unresolved part, and how many more there are.
void unresolved_summary(const ScanOutcome &o, char *out, size_t size)
{
    const int count = o.gap_count;
    size_t used = append(out, size, 0, "%d part%s of the address space could not be resolved",
                         count, count == 1 ? "" : "s");
    // gaps[0] is read only when something was noted. Three gaps give "3 parts of the address space
    // could not be resolved: what (why) and 2 more".
    if (count > 0)
        used = append(out, size, used, ": %s (%s)", o.gaps[0].what, o.gaps[0].why);
    if (count > 1)
        append(out, size, used, " and %d more", count - 1);
}

// One JSON string: quotes, backslashes and control characters escaped.
size_t append_json_string(char *out, size_t size, size_t used, const char *text)
{
    used = append(out, size, used, "\"");
    // Read as unsigned, so bytes from 0x80 up are not negative and pass unchanged instead of being
    // taken for control characters.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        if (*c == '"' || *c == '\\')
            used = append(out, size, used, "\\%c", *c);
        else if (*c < 0x20)
            used = append(out, size, used, "\\u%04x", *c);
        else
            used = append(out, size, used, "%c", *c);
    }
    return append(out, size, used, "\"");
}

} // namespace

const char *scan_end_name(int32_t end)
{
    // The range check keeps an unexpected value from indexing outside the name table.
    return end > SCAN_END_RUNNING && end <= SCAN_END_FAILED ? scan_end_names[end]
                                                            : scan_end_names[0];
}

void scan_decide_end(ScanRecord *record, int32_t stored, int32_t lost, const char *store_failure,
                     bool stopped, bool shutdown)
{
    const ScanOutcome &o = record->outcome;
    char *reason = record->reason;
    const size_t size = sizeof record->reason;
    reason[0] = '\0';
    record->found = stored;
    record->not_stored = lost;
    // The order of the tests is the precedence: a failure or a lost row outranks a stop, and a
    // stop outranks gaps. A stopped scan that also lost a row is therefore recorded as failed.
    if (o.failure[0] != '\0' || lost > 0) {
        record->end = SCAN_END_FAILED;
        size_t used = append(reason, size, 0, "%s", o.failure);
        // Follows the scan's own failure after "; ", or stands alone. With lost 2 and stored 5 it
        // reads "2 of 7 finds could not be stored".
        if (lost > 0)
            append(reason, size, used, "%s%d of %d finds could not be stored (%s)",
                   used > 0 ? "; " : "", lost, lost + stored, store_failure);
    } else if (stopped) {
        record->end = SCAN_END_STOPPED;
        snprintf(reason, size, "%s",
                 shutdown ? "the service was shut down during the scan" : "a stop was requested");
    } else if (o.gap_count > 0) {
        record->end = SCAN_END_INCOMPLETE;
        unresolved_summary(o, reason, size);
    } else {
        record->end = SCAN_END_COMPLETE;
    }
}

void scan_unresolved_json(const ScanOutcome *outcome, char *out, size_t size)
{
    size_t used = append(out, size, 0, "[");
    // gap_count may be higher than the number of gaps kept, so it must not bound the loop by
    // itself.
    const int kept = outcome->gap_count < scan_gap_max ? outcome->gap_count : scan_gap_max;
    for (int i = 0; i < kept; i++) {
        // Every byte escaped at most as \u00XX, six bytes.
        char element[sizeof(ScanGap) * 6 + 32];
        // Each element is built apart, so one that does not fit is dropped whole and the array
        // stays valid JSON.
        size_t n = append(element, sizeof element, 0, "%s{\"what\":", i > 0 ? "," : "");
        n = append_json_string(element, sizeof element, n, outcome->gaps[i].what);
        n = append(element, sizeof element, n, ",\"why\":");
        n = append_json_string(element, sizeof element, n, outcome->gaps[i].why);
        n = append(element, sizeof element, n, "}");
        // Room is left for the closing bracket; a part that does not fit ends the list.
        if (used + n + 2 > size)
            break;
        used = append(out, size, used, "%s", element);
    }
    append(out, size, used, "]");
}

ScanOutcomeRow scan_outcome_row(const ScanRecord *record, const char *unresolved)
{
    // Address 0 is valid, so -1 marks the addresses as absent for a secondary scan.
    const bool primary = record->type == 1;
    const bool ended = record->end != SCAN_END_RUNNING;
    // The values are positional and must keep the order of the members of ScanOutcomeRow. The row
    // borrows the texts of record and unresolved, so both must outlive it.
    return ScanOutcomeRow{
        record->type,
        scan_end_name(record->end),
        ended ? record->reason : "",
        ended ? record->found : 0,
        ended ? record->not_stored : 0,
        record->started,
        ended ? record->ended : 0,
        primary ? record->first_address : -1,
        primary ? record->last_address : -1,
        primary ? nullptr : record->mask,
        ended ? record->outcome.gap_count : 0,
        unresolved,
    };
}
