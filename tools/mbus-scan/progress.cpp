/*
 * Turns a scan's percentage and elapsed seconds into the text shown while it runs. The terminal
 * bar and the plain line both take their number from whole_percent and their times from add_times,
 * so the two forms agree. Only TenthGate keeps state between calls: the last tenth it let through.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

bool is_finite(double v)
{
    return v == v && v - v == 0; // false for NaN and the infinities
}

// The service reports a single-precision fraction times 100, so 70 % arrives
// as 69.9999988; a hair of tolerance keeps such values on their whole number.
// Clamped to 0..100, so the truncation is a floor (and needs no libm).
int whole_percent(double percent)
{
    double p = is_finite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
    return int(p + 1e-4);
}

// "0:05 elapsed, about 0:07 left"
void add_times(char *out, size_t size, double percent, double elapsed)
{
    DurationText e = format_duration(elapsed);
    // Elapsed time is cut to whole seconds, but the added 0.5 rounds the estimate to the nearest:
    // 5 s at 40 % leaves 7.5 s, shown as 0:08.
    if (std::optional<double> left = estimate_left(percent, elapsed))
        std::snprintf(out, size, "%s elapsed, about %s left", e.text,
                      format_duration(*left + 0.5).text);
    else
        std::snprintf(out, size, "%s elapsed", e.text);
}

} // namespace

DurationText format_duration(double seconds)
{
    long s = seconds > 0 && is_finite(seconds) && seconds < 1e15 ? long(seconds) : 0;
    DurationText t;
    if (s >= 3600)
        std::snprintf(t.text, sizeof(t.text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(t.text, sizeof(t.text), "%ld:%02ld", s / 60, s % 60);
    return t;
}

std::optional<double> estimate_left(double percent, double elapsed)
{
    // Written as negated comparisons so that NaN is turned away too; it also keeps zero out of the
    // division below.
    if (!(percent > 0) || !(elapsed > 0))
        return std::nullopt;
    if (percent >= 100)
        return 0.0;
    return elapsed * (100 - percent) / percent;
}

void progress_bar(double percent, double elapsed, int columns, Text &out)
{
    char times[160], tail[192];
    add_times(times, sizeof(times), percent, elapsed);
    std::snprintf(tail, sizeof(tail), "  %3d%%  %s", whole_percent(percent), times);
    int tail_len = int(std::strlen(tail));
    // The 2 is for the brackets. With 80 columns and a 37-character tail, 40 cells remain; under
    // 10 the bar is dropped and the text stands alone.
    int room = columns - 1 - tail_len - 2; // keep the last column free
    int width = std::clamp(room, 0, 40);
    size_t start = out.len;
    if (width >= 10) {
        double p = is_finite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
        int filled = int(p * width / 100.0);
        text_add_char(out, '[');
        text_add_char(out, '#', size_t(filled));
        text_add_char(out, '.', size_t(width - filled));
        text_add_char(out, ']');
    }
    text_add(out, tail);
    // Counts from start, so text already in out is neither measured nor cut.
    if (columns > 1 && out.len - start > size_t(columns - 1) && !out.failed) {
        out.len = start + size_t(columns - 1);
        out.data[out.len] = 0;
    }
}

ShortText progress_line(double percent, double elapsed)
{
    char times[160];
    add_times(times, sizeof(times), percent, elapsed);
    ShortText t;
    std::snprintf(t.text, sizeof(t.text), "%3d%%  %s", whole_percent(percent), times);
    return t;
}

ShortText progress_percent(double percent)
{
    ShortText t;
    std::snprintf(t.text, sizeof(t.text), "%d%%", whole_percent(percent));
    return t;
}

bool TenthGate::pass(double percent)
{
    int tenth = whole_percent(percent) / 10;
    // A jump from 9 to 35 passes once, as tenth 3; the skipped tenths are not made up, and falling
    // progress is refused.
    if (tenth <= last)
        return false;
    last = tenth;
    return true;
}
