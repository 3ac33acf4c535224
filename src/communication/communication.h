// The serial M-Bus link of one scan (library context, line settings, the
// shared ConnectionState), the frame receiver and trace, and both scans.
// Only the scan worker thread calls into this module. The line is open, and the
// process-wide link lock held, only between a successful com_connect and the
// next com_disconnect; the shared state is touched only while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <termios.h>

#include <mbus/mbus.h>

#include "communication/scan_control.h"
#include "contract/settings.h"

struct FoundDeviceStore; // database/database.h

// The 16-byte shared-memory record "/mbus_connection_state", shared by every
// process of the client that drives the same line; host byte order. Read and
// written only by com_connect, guarded by the link lock and the device lock.
struct ConnectionState {
    uint8_t initialized; // 1: the bus was woken with the settings below
    uint8_t reserved[3]; // zero when created, never written here
    int32_t baudrate;    // line speed last applied
    int32_t stopbits;    // stop bits last applied
    int32_t parity;      // character code of the parity letter last applied
};
static_assert(sizeof(ConnectionState) == 16, "shared with the client's other processes");
static_assert(offsetof(ConnectionState, baudrate) == 4 && offsetof(ConnectionState, parity) == 12,
              "bytes 4 to 15 are compared and copied as one block");

// One serial M-Bus link, a plain record on the worker's stack. Create it empty
// with `MbusLink link{};` (never by memset: the absent descriptor is -1).
struct MbusLink {
    mbus_handle *handle = nullptr;    // library context; none until com_init
    int32_t baudrate = 0;             // bits per second
    int32_t stopbits = 0;             // 1 or 2
    int32_t parity = 0;               // 'e', 'o' or 'n'
    int state_fd = -1;                // shared-memory descriptor; -1 while not open
    ConnectionState *state = nullptr; // the 16-byte mapping; none while not mapped
    // Why the last com_init or com_connect failed, in words for the scan's
    // outcome ("no M-Bus line at /dev/mbus", ...); empty after a success.
    char failure[192] = {};
    // A com_connect of this link has succeeded: a line missing later was lost.
    bool line_opened = false;
    // What the drain of the last com_connect took in before the line was
    // quiet: 0 nothing, N bytes, -1 the line did not fall quiet in time.
    int32_t drained = 0;
    // When a drain last found the line quiet (monotonic clock, us); 0 never.
    int64_t quiet_at_us = 0;
};

// The fixed paths and the group of the client's processes.
inline constexpr const char *com_device_path = "/dev/mbus";
inline constexpr const char *com_state_name = "/mbus_connection_state";
inline constexpr const char *com_filter_path = "/sys/devices/platform/78b1000.uart/filter";
inline constexpr unsigned com_state_group = client_group;

// The control-flag rules of com_connect, apart so that they can be checked
// where they are computed (a pseudo-terminal keeps no parity flag).
// Parity 'n' clears PARENB (PARODD stays), 'o' sets both, 'e' sets PARENB and
// clears PARODD; stop bits 1 clear CSTOPB, 2 set it; other values change nothing.
tcflag_t com_parity_cflag(tcflag_t cflag, int parity);
tcflag_t com_stopbits_cflag(tcflag_t cflag, int stopbits);

// Builds `link`: the library context for "/dev/mbus" (line closed), the send
// hook com_note_send (the trace hooks when the logger's level is 0 or lower),
// the options, com_recv_frame as receiver, umask 0, and the shared record
// mapped. 0 when ready; -1 after the
// first failure, which is logged once at level 4 and described in
// link->failure; what was obtained stays in `link` for com_deinit. The
// settings are stored only on success.
// REQUIRES: `link` empty; worker thread only.
int com_init(MbusLink *link, int baudrate, int stopbits, int parity, int timeout_ms);

// Releases what com_init obtained (closing the line first if it is open) and
// only that; safe on an empty, a half-built and an already released link.
void com_deinit(MbusLink *link);

// Opens the line for one transaction: takes the link lock, switches the serial
// filter off, connects, applies speed, parity and stop bits, and wakes the bus
// with two pings to 253 when the shared state says so. A line that drops only
// the parity flag (a pseudo-terminal) is taken as set. Then the line is
// drained until quiet (com_quiet_before_us; only what is there at once when a
// drain found it quiet a moment ago), the result in link->drained, so that
// nothing sent before this transaction passes for its answer.
// 0: open, lock held.
// 15 (RESULT_APPLICATION_ERROR): failure logged and described in
// link->failure (no line, locked by another process, lost, settings refused),
// line closed, lock not held. A success empties link->failure.
// REQUIRES: `link` ready (com_init returned 0); lock not held by this thread.
int com_connect(MbusLink *link);

// Closes the line, releases the link lock if the line was open, then pauses
// 2 ms. Harmless on a closed line.
void com_disconnect(MbusLink *link);

// The receiver registered with the library: reads one frame from the line of
// `handle` into `frame`. 0 complete frame; -1 error (no handle/frame, poll,
// hang-up, read, too long); -2 bytes that form no frame; -3 silence for the
// context's receive timeout (measured on the monotonic clock from the last
// byte). The first frame after a send that is byte for byte the frame this
// thread just sent is the line's echo, not an answer: it is dropped (logged
// at level 0) and the receive goes on, its timeout counted from the echo's
// last byte. The receive hook, if any, sees complete (echo included) and
// rejected frames. Each result goes into the thread's exchange record
// (ComExchange). REQUIRES: line open (link lock held).
int com_recv_frame(mbus_handle *handle, mbus_frame *frame);

// The send hook registered on every link: keeps a copy of the frame just
// sent (per thread, at most MBUS_FRAME_MAX_LENGTH bytes) for com_recv_frame
// to know its echo. The source type is ignored.
void com_note_send(unsigned char src_type, const char *bytes, size_t length);

// What the receiver and the send hook saw of one exchange, kept per thread
// from com_exchange_begin on, so that a scan can tell why the library's probe
// failed: from the frames themselves, not from the library's error text.
struct ComExchange {
    int32_t sends;       // frames the library put on the line
    bool read_sent;      // one of them was a REQ_UD2 to 253 (a selected meter's read)
    int32_t read_result; // result of the last receive after that read; 1 while none
    uint8_t read_type;   // MBUS_FRAME_TYPE_* of that answer when it was complete
    uint8_t read_control;
    uint8_t read_address;
    uint8_t read_ci;
    uint8_t read_data[4]; // its first user-data bytes (an ident, in some answers)
    uint32_t read_data_size;
};

// Starts a new record for this thread; com_exchange returns a copy of it.
void com_exchange_begin();
ComExchange com_exchange();

// Quiet periods of com_drain_line, in microseconds at `baudrate`: between
// transactions, 22 bit times (a gap that long ends a datagram) but at least
// 2 ms; after a transaction, 33 bit times (the idle time masters keep between
// exchanges) plus 20 ms for a converter's or the system's latency.
int64_t com_quiet_before_us(int baudrate);
int64_t com_quiet_after_us(int baudrate);

// Reads and drops what is still arriving on the open line until it has been
// quiet for `quiet_us`, for at most that plus what every meter of a full bus
// can answer to one request (250 acknowledgements back to back after the
// answer window) at the link's speed: a time bound, so that endless noise
// ends it. Drained bytes are logged at level 0 ("DRAIN: ..."). Returns the
// bytes taken in (0: quiet at once); -1 the line did not fall quiet within
// the bound; -2 poll or read failed or the line hung up (nothing logged).
// REQUIRES: line open (link lock held).
int com_drain_line(MbusLink *link, int64_t quiet_us);

// The drain of com_connect: com_drain_line with com_quiet_before_us, or, when
// a drain found the line quiet less than 10 ms ago, only what is there at
// once (and then until quiet, if anything was). Its result as com_drain_line's.
int com_drain_before(MbusLink *link);

// How the line looked around one transaction, from the drain of its
// com_connect and the one after it: quiet; late (bytes arrived after the
// exchange had ended: answers to its own request, which came after their
// window); noisy (a drain found no quiet line within its bound).
enum ComSettled : int { COM_SETTLED_QUIET = 0, COM_SETTLED_LATE = 1, COM_SETTLED_NOISY = 2 };

// Drains the line after a transaction (com_quiet_after_us) and judges it.
// REQUIRES: line open since a com_connect (link lock held).
ComSettled com_settle_line(MbusLink *link);

// How often a transaction whose answers came late is sent again, after the
// first time: three times in all, as the standard repeats a datagram.
inline constexpr int com_late_repeats = 2;

// What one probe by secondary address showed, with its late answers
// attributed to it (com_probe_mask).
enum class ProbeAnswer {
    Nothing,    // no meter answered
    Single,     // one meter, read: `matching` and `primary` hold its addresses
    Collision,  // more than one answer (also: an answer after the window behind a single one)
    Unreadable, // one meter acknowledged, but its read gave no long header: `why`
    Late,       // answers came only after the window, on every attempt: `why`
    Failed,     // the probe failed (send, line, library): `why`
    LineDown,   // com_connect failed (logged by it)
    Noisy,      // the line did not fall quiet around the probe on any attempt
};
struct ProbeResult {
    ProbeAnswer answer;
    char matching[17];
    int primary;
    char why[96];
};

// Probes `mask` (16 hex characters, F wild) in its own line open with
// mbus_probe_secondary_address and judges it by what the line did: the
// frames the receiver saw, and the drains before and after it. A probe whose
// answers come late, or around which the line is not quiet, is sent again, at
// most com_late_repeats times; each repeat is logged at level 0.
// REQUIRES: `link` ready; link lock not held; worker thread only.
ProbeResult com_probe_mask(MbusLink *link, const char *mask);

// Notes a failed com_connect as the scan's failure, in the link's words.
void com_note_line_failure(ScanControl *control, const MbusLink *link);

// Logs at level 0 "<label>:" followed by " %02X" per byte, at most 341 bytes
// (1023 characters). Nothing when `bytes` is none.
void com_dump_frame(const char *label, const unsigned char *bytes, size_t length);

// The trace hooks with the library's event-hook signature; the source type
// is ignored. Registered by com_init only at logger level 0 or lower, the
// send hook in place of com_note_send (it notes the frame as well).
void com_trace_send(unsigned char src_type, const char *bytes, size_t length);
void com_trace_recv(unsigned char src_type, const char *bytes, size_t length);

// A line that a noisy bus can repeat hundreds of times a second (log_limit.cpp).
// The first of a run of repeats is logged as it is; the repeats after it are
// counted and written as one line "<text>: N more times in the last S s" once
// com_log_repeat_interval_ms has passed since the last line written; a repeat
// after a quiet interval opens a new run. At logger level 0 or lower every
// repeat is logged as it is. `text` is a fixed literal (it is kept, compared
// by content, and written verbatim, never as a format). Any thread.
inline constexpr int64_t com_log_repeat_interval_ms = 5000;
void com_log_repeated(int level, const char *text);
// Writes the summary of the repeats not yet written, if any, and forgets every
// run, so that the next repeat is logged as it is (the end of a scan).
void com_log_repeats_end();
// The same on a given monotonic time in milliseconds (tests).
void com_log_repeated_at(int level, const char *text, int64_t now_ms);
void com_log_repeats_end_at(int64_t now_ms);

// Pings every address from `first` to `last` in ascending order, one line
// open per address, and stores answering addresses (collision 0 or 1) in
// `store`. `control` may be none (no cancel tests, no progress). 0 when the
// range was handled or a cancel ended it; 16 (RESULT_SERIAL_INIT_FAILED)
// when the line did not open (logged at level 3). Pointers stay the caller's.
// REQUIRES: `link` ready, `store` open; worker thread only.
int com_run_primary_scan(MbusLink *link, FoundDeviceStore *store, ScanControl *control, int first,
                         int last);

// Narrows the 16-character wildcard `mask` ("F"/"f" wild) digit by digit and
// stores each single match with its primary and secondary address. 0 when the
// search ended (also by a cancel or failures inside it); 15 when `mask` is
// not 16 characters long. A collision that would make the search need more
// than 250 devices (a find needs one, a collision two or what its descent
// needs) shows a line too noisy to tell devices apart: the search ends there,
// logged once at level 3, the rows found so far kept.
// REQUIRES: `mask` not none (asserted); as above.
int com_run_secondary_scan(MbusLink *link, FoundDeviceStore *store, ScanControl *control,
                           const char *mask);

// The secondary search from `position` (0..16) of `mask` on, with the bound
// above; `mask` is never changed. Used by com_run_secondary_scan.
void com_scan_mask_position(MbusLink *link, FoundDeviceStore *store, ScanControl *control,
                            const char *mask, int position);
