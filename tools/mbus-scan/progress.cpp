#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string format_duration(double seconds)
{
    long s = seconds > 0 && std::isfinite(seconds) ? long(seconds) : 0;
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof(buf), "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::optional<double> estimate_left(double percent, double elapsed)
{
    if (!(percent > 0) || !(elapsed > 0))
        return std::nullopt;
    if (percent >= 100)
        return 0.0;
    return elapsed * (100 - percent) / percent;
}

namespace
{

// The service reports a single-precision fraction times 100, so 70 % arrives
// as 69.9999988; a hair of tolerance keeps such values on their whole number.
double whole_percent(double percent)
{
    return std::floor(std::clamp(percent, 0.0, 100.0) + 1e-4);
}

std::string times(double percent, double elapsed)
{
    std::string s = format_duration(elapsed) + " elapsed";
    if (std::optional<double> left = estimate_left(percent, elapsed))
        s += ", about " + format_duration(*left + 0.5) + " left";
    return s;
}

std::string percent_text(double percent)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%3d%%", int(whole_percent(percent)));
    return buf;
}

} // namespace

std::string progress_bar(double percent, double elapsed, int columns)
{
    std::string tail = "  " + percent_text(percent) + "  " + times(percent, elapsed);
    int room = columns - 1 - int(tail.size()) - 2; // keep the last column free
    int width = std::clamp(room, 0, 40);
    std::string line;
    if (width >= 10) {
        int filled = int(std::clamp(percent, 0.0, 100.0) * width / 100.0);
        // Appended, not "[" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
        line.assign(1, '[');
        line.append(size_t(filled), '#');
        line.append(size_t(width - filled), '.');
        line += ']';
    }
    line += tail;
    if (columns > 1 && int(line.size()) > columns - 1)
        line.resize(size_t(columns - 1));
    return line;
}

std::string progress_line(double percent, double elapsed)
{
    return percent_text(percent) + "  " + times(percent, elapsed);
}

std::string progress_percent(double percent)
{
    return std::to_string(int(whole_percent(percent))) + "%";
}

bool TenthGate::pass(double percent)
{
    int tenth = int(whole_percent(percent)) / 10;
    if (tenth <= last)
        return false;
    last = tenth;
    return true;
}
