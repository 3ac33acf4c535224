// How mbus-scan shows a running scan: a bar redrawn in place on a terminal,
// or one plain line per ten percent in a pipe. Pure formatting, no I/O.
#pragma once

#include "text.h"

#include <optional>

// Short texts returned by value.
struct DurationText {
    char text[64];
};
struct ShortText {
    char text[192];
};

// "0:07", "12:30", "1:02:03" (rounded down to whole seconds; negatives as 0).
DurationText format_duration(double seconds);

// Seconds still to go when `percent` (0..100) took `elapsed` seconds, or
// nothing while there is no progress to extrapolate from.
std::optional<double> estimate_left(double percent, double elapsed);

// Appends one terminal line of at most `columns` characters (without "\r"):
// a bar, the percentage, the elapsed time and the estimate of the time left.
void progress_bar(double percent, double elapsed, int columns, Text &out);

// The whole percentage, "42%" (a hair below a whole number counts as it).
ShortText progress_percent(double percent);

// One plain line for a pipe: "  40%  0:05 elapsed, about 0:07 left".
ShortText progress_line(double percent, double elapsed);

// Tracks which tenths were reported in a pipe: true when `percent` reaches a
// tenth above the last one reported (10, 20, .. 100), which it then records.
struct TenthGate {
    int last = 0;
    bool pass(double percent);
};
