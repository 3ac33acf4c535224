// How mbus-scan shows a running scan: a bar redrawn in place on a terminal,
// or one plain line per ten percent in a pipe. Pure formatting, no I/O.
#pragma once

#include <optional>
#include <string>

// "0:07", "12:30", "1:02:03" (rounded down to whole seconds; negatives as 0).
std::string format_duration(double seconds);

// Seconds still to go when `percent` (0..100) took `elapsed` seconds, or
// nothing while there is no progress to extrapolate from.
std::optional<double> estimate_left(double percent, double elapsed);

// One terminal line of at most `columns` characters (without "\r"): a bar,
// the percentage, the elapsed time and the estimate of the time left.
std::string progress_bar(double percent, double elapsed, int columns);

// The whole percentage, "42%" (a hair below a whole number counts as it).
std::string progress_percent(double percent);

// One plain line for a pipe: "  40%  0:05 elapsed, about 0:07 left".
std::string progress_line(double percent, double elapsed);

// Tracks which tenths were reported in a pipe: true when `percent` reaches a
// tenth above the last one reported (10, 20, .. 100), which it then records.
struct TenthGate {
    int last = 0;
    bool pass(double percent);
};
