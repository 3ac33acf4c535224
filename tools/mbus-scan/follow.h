// Following a scan by the service's notifications (start, found, progress,
// end on raru_verive.scan) instead of polling its status: one subscriber on
// the client's connection, served by libubox's event loop together with the
// descriptor that carries interrupts. Single-threaded: main only.
#pragma once

#include "client.h"
#include "json_doc.h"

#include <libubus.h>

// What the subscription heard. `sub` comes first: the callbacks find the
// record through it.
struct ScanFollow {
    struct ubus_subscriber sub = {};
    bool subscribed = false;
    struct uloop_fd signals = {}; // the interrupts' descriptor, while following
    // Since the last follow_wait:
    bool woken = false;  // anything below changed
    int signo = 0;       // a signal came (its number)
    bool gone = false;   // the object left the bus, so nothing more will come
    // Of the scan heard to start (its record), and what came since:
    JsonRef start;       // the "start" record; none until heard
    bool progressed = false;
    double percent = 0.0;
    JsonRef end;         // the "end" record; none until heard
};

// Subscribes to the scan object before a start, so that nothing of that
// scan is missed; `signal_fd` (a signalfd) is served with it. true while
// following; false when the service does not announce its scans (an older
// one) or the bus refused the subscription: then poll instead.
bool follow_open(ScanClient &c, ScanFollow &f, int signal_fd);

// Serves the connection and the signals for up to `ms` milliseconds,
// returning as soon as something was heard or a signal came (`woken`).
// Notifications heard during a call are served here too.
void follow_wait(ScanFollow &f, int ms);

// Stops serving the signals and drops the subscription; harmless when not
// following.
void follow_close(ScanClient &c, ScanFollow &f);
