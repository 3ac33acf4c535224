// The end of a watched scan: the service's outcome, the finds and the words.
#include "scan_end.h"
#include "commands.h"
#include "found.h"
#include "last_scan.h"
#include "progress.h"

#include "contract/bus_names.h"
#include "contract/settings.h"

#include <cstdio>
#include <ctime>
#include <string_view>
#include <uci.h>
#include <unistd.h>
#include <zel_uci.h>

namespace
{

using std::string_view;

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The record of this scan once the service has ended it: from status while
// the service is there (a stop may still be finishing its probe), else from
// the database. nullptr from a service that keeps none, or when the record
// is another scan's.
json_object *final_record(const Options &opt, ScanClient &c, const WatchedScan &w)
{
    const double until = now_seconds() + configured_timeout_s() + 10.0;
    for (;;) {
        StatusReply st;
        Text error;
        json_object *last = nullptr;
        if (client_status(c, st, error)) {
            last = st.last_scan.value;
            st.last_scan.value = nullptr;
        } else {
            last = last_scan_read(w.path, false, error);
        }
        JsonRef held(last);
        if (!last_scan_matches(last, opt.command == Command::Primary ? 1 : 2, opt.first, opt.last,
                               opt.mask, w.since - 1))
            return nullptr;
        if (string_view(last_scan_outcome(last)) != outcome_running || now_seconds() > until) {
            held.value = nullptr;
            return last;
        }
        usleep(useconds_t(opt.interval_ms) * 1000);
    }
}

// "ended", "stopped", "left", "failed" or "incomplete": the watch, told
// truer by the service's outcome.
const char *outcome_word(Watch watch, string_view end, bool never_began)
{
    if (watch == Watch::Left)
        return "left";
    if (watch == Watch::Stopped || end == outcome_stopped)
        return "stopped";
    if (never_began || end == outcome_failed)
        return "failed";
    if (end == outcome_incomplete)
        return "incomplete";
    return "ended";
}

int exit_status(Watch watch, string_view end)
{
    if (end == outcome_failed)
        return EXIT_FAILED;
    if (watch != Watch::Ended)
        return EXIT_INTERRUPTED;
    if (end == outcome_incomplete)
        return EXIT_INCOMPLETE;
    if (end == outcome_stopped)
        return EXIT_STOPPED;
    return EXIT_DONE;
}

bool doc_end(json_object *doc, const char *outcome, const WatchedScan &w, const FoundRows *rows,
             json_object *last)
{
    JsonRef devices(rows ? found_json(rows->rows, rows->count) : nullptr);
    return (!rows || devices.value) && json_add(doc, "outcome", json_text(outcome)) &&
           json_add(doc, "elapsed_seconds", json_number(double(long(w.elapsed * 1000)) / 1000.0)) &&
           json_add(doc, "database", json_text(w.path)) &&
           json_add(doc, "devices", json_object_get(devices.value)) &&
           json_add(doc, "last_scan", json_object_get(last));
}

} // namespace

int configured_timeout_s()
{
    int t = config_default_timeout_s;
    if (struct uci_context *ctx = uci_alloc_context()) {
        t = ucix_get_option_int(ctx, config_package, config_section, config_key_timeout,
                                config_default_timeout_s);
        uci_free_context(ctx);
    }
    return t < 0 ? 0 : t > config_timeout_max_s ? config_timeout_max_s : t;
}

int scan_report(const Options &opt, ScanClient &c, const WatchedScan &w, json_object *doc,
                bool built)
{
    JsonRef last(w.watch == Watch::Left ? nullptr : final_record(opt, c, w));
    // Still running after the wait: how it ends is not known.
    if (string_view(last_scan_outcome(last.value)) == outcome_running) {
        json_add(last.value, "outcome", json_text(outcome_failed));
        json_add(last.value, "reason",
                 json_text("the service did not end the scan within the time a stop takes"));
    }
    const string_view end = last_scan_outcome(last.value);

    Text error;
    FoundRows rows;
    bool read = found_read(w.path, rows, error);
    // Row keys only rise and the service empties the table before a scan, so
    // older rows (or no database at all) after it mean that it never began.
    const bool stale = read && rows.count > 0 && rows.rows[0].id <= w.key_before;
    bool never_began = false;
    if (w.watch == Watch::Ended && stale) {
        never_began = true;
        text_clear(error);
        text_add(error,
                 "the scan did not run: found_devices still holds the rows of an earlier scan, "
                 "so the service ended it before emptying the table (a configuration or "
                 "database failure); see its log (syslog, ident zido_dava)");
    } else if (w.watch == Watch::Ended && !read && w.key_before < 0) {
        never_began = true;
        text_clear(error);
        text_printf(error,
                    "the scan left no database at %s: the service ended it before opening one "
                    "(a configuration or database failure); see its log (syslog, ident "
                    "zido_dava)",
                    w.path);
    }
    const char *word = outcome_word(w.watch, end, never_began);
    const bool failed = string_view(word) == "failed";
    // The rows of this scan: never an earlier scan's. A failed search shows
    // those it stored, but no empty table: the final line says what happened.
    const bool own_rows = read && !never_began && !(failed && stale);
    const bool shown = own_rows && !(failed && rows.count == 0);
    if (opt.json) {
        built = built && doc_end(doc, word, w, own_rows ? &rows : nullptr, last.value);
        if (!built || !json_print(stdout, doc)) {
            say_error("cannot write the JSON output (out of memory or stdout closed)");
            return EXIT_FAILED;
        }
    } else if (shown) {
        Text table;
        found_table(rows.rows, rows.count, table);
        std::printf("\nFound devices (%s):\n%s", w.path, text_c_str(table));
    }
    // Without rows of this scan the reader says why; the service's words on
    // how the search ended come last, on stderr for a failure, as every
    // failure of the tool.
    if (!read || never_began)
        say_error(error);
    Text sentence;
    if (w.watch == Watch::Ended || end == outcome_failed)
        last_scan_sentence(last.value, sentence);
    if (sentence.len > 0) {
        FILE *out = end == outcome_failed ? stderr : w.info;
        std::fflush(stdout);
        std::fprintf(out, "%s%s", out == stdout && shown ? "\n" : "", text_c_str(sentence));
        std::fflush(out);
    }
    if (!read || never_began)
        return EXIT_FAILED;
    return exit_status(w.watch, end);
}
