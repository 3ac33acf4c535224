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
        std::fprintf(p.out, "\r%s\033[K",
                     progress_bar(percent, elapsed, terminal_columns(p.out)).c_str());
        p.drawn = true;
    } else if (p.gate.pass(percent)) {
        std::fprintf(p.out, "%s\n", progress_line(percent, elapsed).c_str());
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
int64_t highest_key(const std::string &path)
{
    std::vector<FoundRow> rows;
    std::string ignored;
    if (!found_read(path, rows, ignored))
        return -1;
    int64_t key = 0;
    for (const FoundRow &r : rows)
        key = std::max(key, r.id);
    return key;
}

// Sends a stop and gives the probe under way time to finish, so that the
// table shows the find it may still store. A further signal cuts the wait.
bool stop_and_settle(ScanClient &c, Signals &sig, FILE *info, std::string &error)
{
    ResultReply r;
    if (!client_stop(c, r, error))
        return false;
    if (r.error != 0 && r.error != 6) {
        error = refusal(Command::Stop, r);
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
                  FILE *info, bool &asked, Outcome &outcome, std::string &error, bool &failed)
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

int run_scan(const Options &opt, ScanClient &c)
{
    FILE *info = opt.json ? stderr : stdout;
    Signals sig;
    if (!signals_open(sig)) {
        say_error(std::string("cannot set up the interrupt handling: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    std::string error;
    std::string path = found_db_path();
    int64_t key_before = highest_key(path);
    ResultReply reply;
    bool ok = opt.command == Command::Primary
                  ? client_start_primary(c, opt.first, opt.last, reply, error)
                  : client_start_secondary(c, opt.mask, reply, error);
    if (!ok) {
        say_error(error);
        return EXIT_FAILED;
    }
    Json doc = Json::object();
    doc.add("scan", opt.command == Command::Primary ? "primary" : "secondary");
    if (opt.command == Command::Primary) {
        doc.add("first_address", opt.first);
        doc.add("last_address", opt.last);
    } else {
        doc.add("mask", opt.mask);
    }
    doc.add("reply", reply_json(reply));
    if (reply.error != 0) {
        if (opt.json)
            std::printf("%s\n", doc.dump().c_str());
        say_error(refusal(opt.command, reply));
        return EXIT_FAILED;
    }
    if (opt.command == Command::Primary)
        std::fprintf(info, "Primary scan of addresses %d to %d started (%s).\n", opt.first,
                     opt.last, reply.data.c_str());
    else
        std::fprintf(info, "Secondary scan under mask %s started (%s).\n", opt.mask.c_str(),
                     reply.data.c_str());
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
        std::fprintf(info, "Scan ended after %s.\n", format_duration(elapsed).c_str());
    else if (outcome == Outcome::Stopped)
        std::fprintf(info, "Scan stopped after %s.\n", format_duration(elapsed).c_str());
    std::fflush(info);

    std::vector<FoundRow> rows;
    bool read = found_read(path, rows, error);
    if (outcome == Outcome::Ended && read && !rows.empty() && rows.front().id <= key_before) {
        outcome = Outcome::Failed;
        error = "the scan did not run: found_devices still holds the rows of an earlier scan, so "
                "the service ended it before emptying the table (a configuration or database "
                "failure); see its log (syslog, ident zido_dava)";
    } else if (outcome == Outcome::Ended && !read && key_before < 0) {
        outcome = Outcome::Failed;
        error = "the scan left no database at " + path +
                ": the service ended it before opening one (a configuration or database "
                "failure); see its log (syslog, ident zido_dava)";
    }
    bool shown = read && outcome != Outcome::Failed;
    if (opt.json) {
        doc.add("outcome", outcome_name(outcome));
        doc.add("elapsed_seconds", double(long(elapsed * 1000)) / 1000.0);
        doc.add("database", path);
        doc.add("devices", shown ? found_json(rows) : Json());
        std::printf("%s\n", doc.dump().c_str());
    } else if (shown) {
        std::printf("\nFound devices (%s):\n%s", path.c_str(), found_table(rows).c_str());
    }
    if (!shown) {
        say_error(error);
        return EXIT_FAILED;
    }
    return outcome == Outcome::Ended ? EXIT_DONE : EXIT_INTERRUPTED;
}
