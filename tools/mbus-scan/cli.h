// Command line of mbus-scan: options, the subcommand and its arguments,
// checked before anything touches the bus. Pure parsing, no I/O.
#pragma once

#include "text.h"

enum class Command { None, Primary, Secondary, Status, Stop, List, Rpcd, Help };

struct Options {
    Command command = Command::None;
    int first = 0;
    int last = 250;
    char mask[17] = "FFFFFFFFFFFFFFFF";
    const char *socket = nullptr; // -s: bus socket (nullptr = default); points into argv
    int timeout_s = 30;           // -t: how long one call may take
    int interval_ms = 250;        // --interval: status polling period
    bool json = false;            // --json
    bool stop_on_interrupt = false;
    // rpcd: "list" (rpcd_method nullptr) or "call METHOD"; points into argv.
    const char *rpcd_method = nullptr;
};

// Exit statuses.
enum : int {
    EXIT_DONE = 0,
    EXIT_FAILED = 1, // the service, the bus or the database said no, or the search failed
    EXIT_USAGE = 2,  // bad command line
    // The service's outcome of a watched scan, other than complete or failed.
    EXIT_INCOMPLETE = 3, // parts of the address space left unresolved
    EXIT_STOPPED = 4,    // stopped by another client, or the service shut down
    EXIT_INTERRUPTED = 130,
};

// Parses argv[1..argc-1]; the pointers in `opt` point into argv, which must
// outlive it. false with `error` set to the reason (the caller adds the
// usage hint).
bool cli_parse(int argc, const char *const *argv, Options &opt, Text &error);

// Appends the usage text, with the program name.
void cli_usage(const char *program, Text &out);
