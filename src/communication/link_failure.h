// Why a link could not be set up or its line opened, in words for the scan's
// outcome: kept in MbusLink::failure by com_init and com_connect. Worker
// thread only, like the link itself.
#pragma once

#include "communication/communication.h"

// Replaces link->failure with the formatted text (cut to fit).
void com_note_failure(MbusLink *link, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The cause of a failed mbus_connect: no line, a line locked by another
// process, no permission, a line lost since this link last opened it, or
// otherwise the library's own text. `err` is the errno the call left.
void com_note_connect_failure(MbusLink *link, int err);

// A step of an open line failed with `err` (termios, a write): a hang-up or an
// I/O error is a lost line, anything else is `what` refused, with the
// system's text.
void com_note_line_failure(MbusLink *link, int err, const char *what);
