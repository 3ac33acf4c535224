// Starting the scan service as a daemon of its own, for the rpcd plugin:
// detached from the caller so that rpcd's pipes close when the plugin exits.
// Main thread only; no lock.
#pragma once

#include "text.h"

#include <sys/types.h>

// Starts `path` with no arguments in a new session (double fork), stdin,
// stdout and stderr on /dev/null, every other descriptor closed, signal
// dispositions and mask at their defaults, working directory "/". Returns
// once the program was executed, without waiting for it: true with `pid` the
// daemon's (not a child of the caller: it cannot be waited for), or false
// with `error` set when it could not be run (fork, or exec with its reason).
// No shell is involved; `path` is used as it is.
bool detach_start(const char *path, pid_t &pid, Text &error);
