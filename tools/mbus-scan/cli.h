// Command line of mbus-scan: options, the subcommand and its arguments,
// checked before anything touches the bus. Pure parsing, no I/O.
#pragma once

#include <string>
#include <vector>

enum class Command { None, Primary, Secondary, Status, Stop, List, Help };

struct Options {
    Command command = Command::None;
    int first = 0;
    int last = 250;
    std::string mask = "FFFFFFFFFFFFFFFF";
    std::string socket;    // -s: bus socket ("" = default)
    int timeout_s = 30;    // -t: how long one call may take
    int interval_ms = 250; // --interval: status polling period
    bool json = false;     // --json
    bool stop_on_interrupt = false;
};

// Exit statuses.
enum : int {
    EXIT_DONE = 0,
    EXIT_FAILED = 1, // the service, the bus or the database said no
    EXIT_USAGE = 2,  // bad command line
    EXIT_INTERRUPTED = 130,
};

// Parses argv. false with `error` set to the reason (the caller adds the
// usage hint).
bool cli_parse(const std::vector<std::string> &args, Options &opt, std::string &error);

// The usage text, with the program name.
std::string cli_usage(const std::string &program);
