// Lines that a noisy line can repeat hundreds of times a second: the first
// is written as it is, the repeats are counted and summarised in one line at
// most every com_log_repeat_interval_ms, so that a gateway's log ring (a few
// hundred kB of RAM shared by everything it logs) keeps its other lines. At
// debug level every repeat is written.
#include "communication/communication.h"

#include <atomic>
#include <sched.h>
#include <string_view>
#include <time.h>

#include <zel_logger.h>

namespace
{

// The texts are few (fixed literals of the link); one more than the callers
// keeps a spare slot, and a text beyond the table is simply logged each time.
constexpr int max_texts = 4;

struct Repeats {
    std::string_view text;   // empty: a free slot
    int level = 0;
    bool shown = false;      // a line of this run of repeats has been written
    int64_t shown_ms = 0;    // when that line (first or summary) was written
    unsigned long count = 0; // repeats since then, not yet written
};

// The table is guarded by `busy`: the worker logs, a test may log from its
// own thread, and successive workers share the counts. A spin lock of its own
// rather than a mutex: it is held only around a few stores and one write, and
// never comes near the link lock.
std::atomic_flag busy = ATOMIC_FLAG_INIT;
Repeats table[max_texts];

struct Held {
    Held()
    {
        while (busy.test_and_set(std::memory_order_acquire))
            sched_yield();
    }
    ~Held() { busy.clear(std::memory_order_release); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The text without its newline, for the summary that follows it.
std::string_view stem(std::string_view text)
{
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

// REQUIRES: `busy` held, r.count > 0.
void write_summary(Repeats &r, int64_t now_ms)
{
    std::string_view s = stem(r.text);
    long long seconds = (now_ms - r.shown_ms + 500) / 1000;
    _log(r.level, "%.*s: %lu more %s in the last %lld s\n", static_cast<int>(s.size()), s.data(),
         r.count, r.count == 1 ? "time" : "times", seconds < 1 ? 1 : seconds);
    r.count = 0;
    r.shown_ms = now_ms;
}

Repeats *slot_of(std::string_view text, int level)
{
    Repeats *free_slot = nullptr;
    for (Repeats &r : table) {
        if (r.text == text && r.level == level)
            return &r;
        if (r.text.empty() && free_slot == nullptr)
            free_slot = &r;
    }
    if (free_slot != nullptr) {
        free_slot->text = text;
        free_slot->level = level;
    }
    return free_slot;
}

} // namespace

void com_log_repeated_at(int level, const char *text, int64_t now_ms)
{
    int current = log_get_level();
    if (level < current)
        return; // dropped by the logger anyway
    if (current <= 0) {
        _log(level, "%s", text);
        return;
    }
    Held held;
    Repeats *r = slot_of(text, level);
    if (r == nullptr) {
        _log(level, "%s", text);
    } else if (!r->shown || (r->count == 0 && now_ms - r->shown_ms >= com_log_repeat_interval_ms)) {
        // A new run of repeats opens with the line itself.
        _log(level, "%s", text);
        r->shown = true;
        r->shown_ms = now_ms;
    } else {
        r->count++;
        if (now_ms - r->shown_ms >= com_log_repeat_interval_ms)
            write_summary(*r, now_ms);
    }
}

void com_log_repeated(int level, const char *text)
{
    com_log_repeated_at(level, text, monotonic_ms());
}

void com_log_repeats_end_at(int64_t now_ms)
{
    Held held;
    for (Repeats &r : table) {
        if (r.count > 0)
            write_summary(r, now_ms);
        r = Repeats{};
    }
}

void com_log_repeats_end()
{
    com_log_repeats_end_at(monotonic_ms());
}
