// One probe by secondary address in its own transaction, judged by what the
// line did rather than by the library's error text: the read's answer as the
// receiver saw it, and what arrived after the exchange.
#include "communication/communication.h"

#include <cstdio>
#include <cstring>

#include <zel_logger.h>

namespace
{

constexpr uint8_t rsp_ud_function = 0x08; // C & 0x4F of RSP_UD: PRM clear, function 8
constexpr uint8_t ci_long_header = 0x72;
constexpr uint8_t ci_long_header_msb = 0x76;
constexpr uint8_t ci_fixed = 0x73;
constexpr uint8_t ci_fixed_msb = 0x77;

// True when the probe's failure was the selected meter's answer to the read
// (none, or one without a long header); `why` then says what it was.
bool unreadable_meter(const ComExchange &x, char *why, size_t size)
{
    if (!x.read_sent)
        return false;
    if (x.read_result == -3) {
        snprintf(why, size, "acknowledges the selection but does not answer the read");
        return true;
    }
    if (x.read_result != 0)
        return false;
    if (x.read_type != MBUS_FRAME_TYPE_LONG || (x.read_control & 0x4F) != rsp_ud_function) {
        snprintf(why, size, "answers the read with a frame that is no RSP_UD");
        return true;
    }
    const uint8_t ci = x.read_ci;
    if ((ci == ci_fixed || ci == ci_fixed_msb) && x.read_data_size >= 4) {
        // The fixed structure starts with the ident, as BCD.
        const uint8_t *d = x.read_data;
        const bool lsb = ci == ci_fixed;
        snprintf(why, size,
                 "answers without a long header (fixed structure, CI %02Xh, ident "
                 "%02X%02X%02X%02X)",
                 ci, lsb ? d[3] : d[0], lsb ? d[2] : d[1], lsb ? d[1] : d[2], lsb ? d[0] : d[3]);
    } else if (ci == ci_long_header || ci == ci_long_header_msb) {
        snprintf(why, size, "answers with a long header cut short (CI %02Xh, %u bytes)", ci,
                 static_cast<unsigned>(x.read_data_size));
    } else {
        snprintf(why, size, "answers without a long header (CI %02Xh)", ci);
    }
    return true;
}

} // namespace

ProbeResult com_probe_mask(MbusLink *link, const char *mask)
{
    ProbeResult p;
    memset(&p, 0, sizeof p);
    int rc = 0;
    ComSettled settled = COM_SETTLED_QUIET;
    for (int attempt = 0;; attempt++) {
        if (com_connect(link) != 0) {
            p.answer = ProbeAnswer::LineDown;
            return p;
        }
        memset(p.matching, 0, sizeof p.matching);
        p.primary = 0;
        com_exchange_begin();
        rc = mbus_probe_secondary_address(link->handle, mask, p.matching, &p.primary);
        const ComExchange x = com_exchange();
        if (rc == -1) {
            if (unreadable_meter(x, p.why, sizeof p.why))
                rc = -4;
            else
                snprintf(p.why, sizeof p.why, "the probe failed: %s", mbus_error_str());
        }
        settled = com_settle_line(link);
        com_disconnect(link);
        // Late answers matter where they change the verdict: after silence
        // or a single meter.
        if (settled == COM_SETTLED_QUIET || (settled == COM_SETTLED_LATE && rc != 0 && rc != 1) ||
            attempt == com_late_repeats)
            break;
        if (settled == COM_SETTLED_LATE)
            _log(0, "Answers to mask %s came after their window, probing it again\n", mask);
        else
            _log(0, "The line was not quiet around mask %s, probing it again\n", mask);
    }

    if (settled == COM_SETTLED_NOISY) {
        p.answer = ProbeAnswer::Noisy;
    } else if (rc == 1) {
        // An answer after the window behind a single one is a second meter.
        p.answer = settled == COM_SETTLED_LATE ? ProbeAnswer::Collision : ProbeAnswer::Single;
    } else if (rc == 2) {
        p.answer = ProbeAnswer::Collision;
    } else if (rc == -4) {
        p.answer = ProbeAnswer::Unreadable;
    } else if (rc == -1) {
        p.answer = ProbeAnswer::Failed;
    } else if (settled == COM_SETTLED_LATE) {
        p.answer = ProbeAnswer::Late;
        snprintf(p.why, sizeof p.why, "answers only after the response timeout");
    } else {
        p.answer = ProbeAnswer::Nothing;
    }
    return p;
}
