// The primary and secondary commands: start, watch with a progress bar or
// plain lines, Ctrl-C handling, and the finds at the end.
#include "commands.h"
#include "follow.h"
#include "found.h"
#include "last_scan.h"
#include "progress.h"
#include "scan_end.h"

#include "contract/bus_names.h"
#include "contract/result_code.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <signal.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Interrupts arrive through a signalfd so that a Ctrl-C never breaks a call
// half-way: it is noticed between two status polls.
struct Signals {
    int fd = -1;
};

bool signals_open(Signals &s)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // After a stop (Ctrl-Z, fg) notifications may have been dropped: catch up.
    sigaddset(&set, SIGCONT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    s.fd = signalfd(-1, &set, SFD_CLOEXEC);
    return s.fd >= 0;
}

// Waits up to ms for a signal (its number) or 0 when none came; when
// `input` is not -1 it also returns -1 once that descriptor is readable.
int signals_wait(Signals &s, int ms, int input = -1)
{
    struct pollfd p[2] = {{s.fd, POLLIN, 0}, {input, POLLIN, 0}};
    double until = now_seconds() + ms / 1000.0;
    for (;;) {
        int left = ms < 0 ? -1 : int((until - now_seconds()) * 1000.0);
        if (ms >= 0 && left < 0)
            left = 0;
        int n = poll(p, input >= 0 ? 2 : 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        if (p[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(s.fd, &info, sizeof(info)) == ssize_t(sizeof(info)))
                return int(info.ssi_signo);
        }
        if (input >= 0 && (p[1].revents & (POLLIN | POLLHUP)))
            return -1;
        if (ms >= 0 && now_seconds() >= until)
            return 0;
    }
}

// Where progress goes: stdout, or stderr when stdout carries JSON.
struct Progress {
    FILE *out = stdout;
    bool terminal = false;
    bool drawn = false; // a bar is on the current line
    TenthGate gate;
};

int terminal_columns(FILE *f)
{
    struct winsize ws;
    if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

void progress_show(Progress &p, double percent, double elapsed)
{
    if (p.terminal) {
        Text bar;
        progress_bar(percent, elapsed, terminal_columns(p.out), bar);
        std::fprintf(p.out, "\r%s\033[K", text_c_str(bar));
        p.drawn = true;
    } else if (p.gate.pass(percent)) {
        std::fprintf(p.out, "%s\n", progress_line(percent, elapsed).text);
    }
    std::fflush(p.out);
}

void progress_break(Progress &p)
{
    if (p.drawn)
        std::fputs("\n", p.out);
    p.drawn = false;
    std::fflush(p.out);
}

// The highest row key of found_devices, -1 when there is no readable table.
// Keys only rise (AUTOINCREMENT) and the service empties the table before a
// scan, so rows at or below this key after a scan mean that it never began.
int64_t highest_key(const char *path)
{
    FoundRows rows;
    Text ignored;
    if (!found_read(path, rows, ignored))
        return -1;
    int64_t key = 0;
    for (size_t i = 0; i < rows.count; i++)
        key = std::max(key, rows.rows[i].id);
    return key;
}

// Sends a stop and gives the probe under way time to finish, so that the
// table shows the find it may still store. A further signal cuts the wait.
bool stop_and_settle(ScanClient &c, Signals &sig, FILE *info, Text &error)
{
    ResultReply r;
    if (!client_stop(c, r, error))
        return false;
    if (r.error != RESULT_OK && r.error != RESULT_SCAN_NOT_ACTIVE) {
        refusal(Command::Stop, r, error);
        return false;
    }
    std::fprintf(info, "Stop requested; waiting for the probe under way to finish...\n");
    std::fflush(info);
    signals_wait(sig, configured_timeout_s() * 1000 + 500);
    return true;
}

// Ctrl-C once: ask whether to stop (only a terminal can answer). Returns
// true when the watch should end, with `outcome` set.
bool on_interrupt(int signo, const Options &opt, ScanClient &c, Signals &sig, Progress &p,
                  FILE *info, bool &asked, Watch &outcome, Text &error, bool &failed)
{
    progress_break(p);
    if (opt.stop_on_interrupt) {
        outcome = Watch::Stopped;
        failed = !stop_and_settle(c, sig, info, error);
        return true;
    }
    bool can_ask = signo == SIGINT && !asked && isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    if (can_ask) {
        asked = true;
        std::fprintf(stderr, "Stop the scan? [y/N] ");
        std::fflush(stderr);
        int got = signals_wait(sig, -1, STDIN_FILENO);
        char answer[64] = {};
        if (got == -1) {
            ssize_t n = read(STDIN_FILENO, answer, sizeof(answer) - 1);
            if (n < 0)
                n = 0;
            answer[n] = 0;
        } else {
            std::fprintf(stderr, "\n");
        }
        if (answer[0] == 'y' || answer[0] == 'Y') {
            outcome = Watch::Stopped;
            failed = !stop_and_settle(c, sig, info, error);
            return true;
        }
        if (got == -1) {
            std::fprintf(stderr, "The scan goes on (Ctrl-C again leaves it running).\n");
            return false;
        }
    }
    outcome = Watch::Left;
    std::fprintf(stderr,
                 "Leaving the scan running in the service: watch it with 'mbus-scan status', "
                 "end it with 'mbus-scan stop'%s.\n",
                 opt.stop_on_interrupt || asked ? "" : " (or use --stop-on-interrupt)");
    return true;
}

// While following by subscription, status is still asked this often: the
// bus drops notifications for a subscriber that did not read (stopped, or
// a gap), and nothing says so.
constexpr double follow_check_s = 5.0;

// Shows what the subscription hears until the next status is due, the
// scan's end is heard, the object leaves the bus or a signal comes: the
// signal's number, else 0. On a terminal the bar is redrawn every
// `redraw_ms` meanwhile (the elapsed time goes on).
int follow_scan(ScanFollow &f, Progress &p, double &percent, double start, int redraw_ms)
{
    const double due = now_seconds() + follow_check_s;
    for (;;) {
        double wait_s = due - now_seconds();
        if (p.terminal && wait_s * 1000.0 > redraw_ms)
            wait_s = redraw_ms / 1000.0;
        follow_wait(f, int(wait_s * 1000.0));
        if (f.signo > 0)
            return f.signo;
        // The last progress and the end can come in one read: the progress
        // is the caller's to show with the end.
        if (f.progressed)
            percent = f.percent;
        if (f.gone || f.end.value)
            return 0;
        progress_show(p, percent, now_seconds() - start);
        if (now_seconds() >= due)
            return 0;
    }
}

// Whether `record` is this scan's, ended complete. Such a scan walked its
// whole range, so its progress is 100 %, though the last progress heard or
// read may say less: the end can come between two announcements of the
// service's main loop, or between two looks at status.
bool ended_complete(const Options &opt, json_object *record, int64_t since)
{
    return last_scan_matches(record, opt.command == Command::Primary ? 1 : 2, opt.first, opt.last,
                             opt.mask, since - 1) &&
           std::string_view(last_scan_outcome(record)) == outcome_complete;
}

} // namespace

namespace
{

// The document a scan prints with --json, built up as the scan goes.
bool scan_doc_start(const Options &opt, const ResultReply &reply, json_object *doc)
{
    bool primary = opt.command == Command::Primary;
    bool ok = json_add(doc, "scan", json_text(primary ? "primary" : "secondary"));
    if (primary)
        ok = ok && json_add(doc, "first_address", json_object_new_int(opt.first)) &&
             json_add(doc, "last_address", json_object_new_int(opt.last));
    else
        ok = ok && json_add(doc, "mask", json_text(opt.mask));
    json_object *r = reply_json(reply);
    return ok && r && json_add(doc, "reply", r);
}

bool print_doc(json_object *doc, bool built)
{
    if (built && json_print(stdout, doc))
        return true;
    say_error("cannot write the JSON output (out of memory or stdout closed)");
    return false;
}

} // namespace

int run_scan(const Options &opt, ScanClient &c)
{
    FILE *info = opt.json ? stderr : stdout;
    Signals sig;
    if (!signals_open(sig)) {
        Text why;
        text_printf(why, "cannot set up the interrupt handling: %s", std::strerror(errno));
        say_error(why);
        return EXIT_FAILED;
    }
    Text error;
    // Subscribed before the start, so that nothing of this scan is missed;
    // a service or a bus that cannot be followed is polled.
    ScanFollow follow;
    const bool following = follow_open(c, follow, sig.fd);
    const char *path = found_db_path();
    int64_t key_before = highest_key(path);
    // The service's record of this scan starts no earlier than this.
    const int64_t since = int64_t(time(nullptr));
    ResultReply reply;
    bool ok = opt.command == Command::Primary
                  ? client_start_primary(c, opt.first, opt.last, reply, error)
                  : client_start_secondary(c, opt.mask, reply, error);
    if (!ok) {
        say_error(error);
        return EXIT_FAILED;
    }
    JsonRef doc(json_object_new_object());
    bool built = doc.value && scan_doc_start(opt, reply, doc.value);
    if (reply.error != RESULT_OK) {
        if (opt.json && !print_doc(doc.value, built))
            return EXIT_FAILED;
        Text why;
        refusal(opt.command, reply, why);
        say_error(why);
        return EXIT_FAILED;
    }
    if (opt.command == Command::Primary)
        std::fprintf(info, "Primary scan of addresses %d to %d started (%s).\n", opt.first,
                     opt.last, text_c_str(reply.data));
    else
        std::fprintf(info, "Secondary scan under mask %s started (%s).\n", opt.mask,
                     text_c_str(reply.data));
    std::fflush(info);

    Progress p;
    p.out = info;
    p.terminal = isatty(fileno(info));
    double start = now_seconds();
    WatchedScan w;
    w.key_before = key_before;
    w.since = since;
    w.path = path;
    w.info = info;
    bool asked = false, failed = false;
    for (;;) {
        // Status after subscribing, and again after any gap: what the
        // notifications may have missed, it has.
        StatusReply st;
        if (!client_status(c, st, error)) {
            progress_break(p);
            say_error(error);
            return EXIT_FAILED;
        }
        if (st.scan_type == 0) {
            if (ended_complete(opt, st.last_scan.value, since))
                progress_show(p, 100.0, now_seconds() - start);
            break;
        }
        double percent = st.scan_progress;
        progress_show(p, percent, now_seconds() - start);
        int signo = following ? follow_scan(follow, p, percent, start, opt.interval_ms)
                              : signals_wait(sig, opt.interval_ms);
        if (signo == SIGCONT)
            continue;
        if (signo > 0 && on_interrupt(signo, opt, c, sig, p, info, asked, w.watch, error, failed))
            break;
        if (following && follow.end.value) {
            progress_show(p, ended_complete(opt, follow.end.value, since) ? 100.0 : percent,
                          now_seconds() - start);
            break;
        }
    }
    follow_close(c, follow);
    progress_break(p);
    w.elapsed = now_seconds() - start;
    if (failed) {
        say_error(error);
        return EXIT_FAILED;
    }
    if (w.watch == Watch::Ended)
        std::fprintf(info, "Scan ended after %s.\n", format_duration(w.elapsed).text);
    else if (w.watch == Watch::Stopped)
        std::fprintf(info, "Scan stopped after %s.\n", format_duration(w.elapsed).text);
    std::fflush(info);
    return scan_report(opt, c, w, doc.value, built);
}
