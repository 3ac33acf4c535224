// The primary and secondary commands: start, watch with a progress bar or
// plain lines, Ctrl-C handling, and the finds at the end.
#include "commands.h"
#include "found.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <uci.h>
#include <unistd.h>
#include <zel_uci.h>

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

// The service's response timeout, which bounds how long the probe under way
// may still take after a stop request.
int configured_timeout_s()
{
    int t = 2;
    if (struct uci_context *ctx = uci_alloc_context()) {
        t = ucix_get_option_int(ctx, "raru_verive", "main", "timeout", 2);
        uci_free_context(ctx);
    }
    return t < 0 ? 0 : t > 20 ? 20 : t;
}

enum class Outcome { Ended, Stopped, Left, Failed };

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::Ended:
        return "ended";
    case Outcome::Stopped:
        return "stopped";
    case Outcome::Left:
        return "left";
    default:
        return "failed";
    }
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
    if (r.error != 0 && r.error != 6) {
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
                  FILE *info, bool &asked, Outcome &outcome, Text &error, bool &failed)
{
    progress_break(p);
    if (opt.stop_on_interrupt) {
        outcome = Outcome::Stopped;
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
            outcome = Outcome::Stopped;
            failed = !stop_and_settle(c, sig, info, error);
            return true;
        }
        if (got == -1) {
            std::fprintf(stderr, "The scan goes on (Ctrl-C again leaves it running).\n");
            return false;
        }
    }
    outcome = Outcome::Left;
    std::fprintf(stderr,
                 "Leaving the scan running in the service: watch it with 'mbus-scan status', "
                 "end it with 'mbus-scan stop'%s.\n",
                 opt.stop_on_interrupt || asked ? "" : " (or use --stop-on-interrupt)");
    return true;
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

bool scan_doc_end(json_object *doc, Outcome outcome, double elapsed, const char *path,
                  const FoundRows *rows)
{
    JsonRef devices(rows ? found_json(rows->rows, rows->count) : nullptr);
    return (!rows || devices.value) && json_add(doc, "outcome", json_text(outcome_name(outcome))) &&
           json_add(doc, "elapsed_seconds", json_number(double(long(elapsed * 1000)) / 1000.0)) &&
           json_add(doc, "database", json_text(path)) &&
           json_add(doc, "devices", json_object_get(devices.value));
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
    const char *path = found_db_path();
    int64_t key_before = highest_key(path);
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
    if (reply.error != 0) {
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
    Outcome outcome = Outcome::Ended;
    bool asked = false, failed = false;
    for (;;) {
        StatusReply st;
        if (!client_status(c, st, error)) {
            progress_break(p);
            say_error(error);
            return EXIT_FAILED;
        }
        if (st.scan_type == 0)
            break;
        progress_show(p, st.scan_progress, now_seconds() - start);
        int signo = signals_wait(sig, opt.interval_ms);
        if (signo > 0 && on_interrupt(signo, opt, c, sig, p, info, asked, outcome, error, failed))
            break;
    }
    progress_break(p);
    double elapsed = now_seconds() - start;
    if (failed) {
        say_error(error);
        return EXIT_FAILED;
    }
    if (outcome == Outcome::Ended)
        std::fprintf(info, "Scan ended after %s.\n", format_duration(elapsed).text);
    else if (outcome == Outcome::Stopped)
        std::fprintf(info, "Scan stopped after %s.\n", format_duration(elapsed).text);
    std::fflush(info);

    FoundRows rows;
    bool read = found_read(path, rows, error);
    if (outcome == Outcome::Ended && read && rows.count > 0 && rows.rows[0].id <= key_before) {
        outcome = Outcome::Failed;
        text_clear(error);
        text_add(error,
                 "the scan did not run: found_devices still holds the rows of an earlier scan, "
                 "so the service ended it before emptying the table (a configuration or "
                 "database failure); see its log (syslog, ident zido_dava)");
    } else if (outcome == Outcome::Ended && !read && key_before < 0) {
        outcome = Outcome::Failed;
        text_clear(error);
        text_printf(error,
                    "the scan left no database at %s: the service ended it before opening one "
                    "(a configuration or database failure); see its log (syslog, ident "
                    "zido_dava)",
                    path);
    }
    bool shown = read && outcome != Outcome::Failed;
    if (opt.json) {
        built = built && scan_doc_end(doc.value, outcome, elapsed, path, shown ? &rows : nullptr);
        if (!print_doc(doc.value, built))
            return EXIT_FAILED;
    } else if (shown) {
        Text table;
        found_table(rows.rows, rows.count, table);
        std::printf("\nFound devices (%s):\n%s", path, text_c_str(table));
    }
    if (!shown) {
        say_error(error);
        return EXIT_FAILED;
    }
    return outcome == Outcome::Ended ? EXIT_DONE : EXIT_INTERRUPTED;
}
