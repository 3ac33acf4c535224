// Process entry of zido_dava: command line, logger, start-up, main loop with
// the inactivity stop, shutdown. Main thread only.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}
#include <zel_logger.h>

#include "rpc/rpc.h"
#include "scanner/scanner.h"

namespace
{

// Fixed values shown by the usage, whatever was parsed.
constexpr int default_level = 3;
constexpr int default_timeout = 15;
constexpr int lowest_level = 0;
constexpr int highest_level = 7;
constexpr unsigned accepted_level_max = 11;
// Second argument of logger_init: the logger's output selection, always 2.
constexpr int logger_output = 2;

// Parsing ends at the first operand (POSIX); glibc permutes unless told so.
#ifdef __GLIBC__
constexpr const char *option_string = "+d:t:";
#else
constexpr const char *option_string = "d:t:";
#endif

// strtol in base 10 as a signed 32-bit value; text after the number is
// ignored. -1 when errno is set or the value does not fit.
int parse_number(const char *text, int32_t *value)
{
    errno = 0;
    long parsed = strtol(text, nullptr, 10);
    if (errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX)
        return -1;
    *value = static_cast<int32_t>(parsed);
    return 0;
}

void print_usage(const char *name)
{
    printf("\n");
    printf("Usage: %s [options]\n", name);
    printf("Options:\n");
    printf("   -d <debug level>  %d (debug) -> %d (emergency) [default: %d]\n", lowest_level,
           highest_level, default_level);
    printf("   -t <seconds>      Inactivity timeout, after how long of not receiving\n");
    printf("                     ubus requests that the program should stop [default: %d]\n",
           default_timeout);
}

// Parses the options into level and timeout. nullptr, or the error text.
const char *parse_options(int argc, char **argv, int32_t *level, int32_t *timeout)
{
    int opt;
    while ((opt = getopt(argc, argv, option_string)) != -1) {
        switch (opt) {
        case 'd':
            if (parse_number(optarg, level) != 0)
                return "ERROR: Invalid -d argument value\n";
            if (static_cast<uint32_t>(*level) > accepted_level_max)
                return "ERROR: debug level out of bounds, expected bounds 0 to 11\n";
            break;
        case 't':
            if (parse_number(optarg, timeout) != 0)
                return "ERROR: Invalid -t argument value\n";
            if (*timeout < 1)
                return "ERROR: inactivity timeout must be positive, can't be zero\n";
            break;
        default:
            return "ERROR: Unknown argument\n";
        }
    }
    return nullptr;
}

// The one service record; static so that it is not on the main stack.
ScanService service;

// Set by SIGTERM and SIGINT and never cleared. uloop_run_timeout clears
// uloop_cancelled when a pass begins, so a signal that lands between two
// passes would be lost if that flag alone carried it.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    stop_requested = 1;
    uloop_end();
}

} // namespace

int main(int argc, char **argv)
{
    memset(static_cast<void *>(&service), 0, sizeof(service));
    uloop_init();
    // In place of uloop's own handlers of the two stop signals (see
    // stop_requested); a pass waits at most 1 ms, so no wake-up is needed.
    // A signal the process was started with ignored stays ignored, as uloop
    // leaves it.
    struct sigaction stop_action = {};
    stop_action.sa_handler = on_stop_signal;
    sigemptyset(&stop_action.sa_mask);
    for (int signo : {SIGTERM, SIGINT}) {
        struct sigaction current = {};
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(signo, &stop_action, nullptr);
    }

    int32_t level = default_level;
    int32_t timeout = default_timeout;
    const char *error = parse_options(argc, argv, &level, &timeout);
    if (error) {
        fputs(error, stderr);
        print_usage(argv[0]);
        uloop_done();
        service_deinit(&service);
        return 1;
    }

    logger_init(level, logger_output, "zido_dava");

    if (service_init(&service) != 0) {
        _log(4, "Failed to initialise scanner\n");
        uloop_done();
        service_deinit(&service);
        return 1;
    }
    service.inactivity_timeout = timeout;
    _log(1, "Started successfully\n");

    while (!stop_requested && !uloop_cancelled) {
        uloop_run_timeout(1);
        // Between passes: what the worker handed over since the last one.
        bus_announce(&service);
        if (stop_requested)
            break;
        if (service_is_inactive(&service)) {
            _log(1, "Program is inactive, stopping...\n");
            uloop_cancelled = true;
        }
    }

    // A scan cut short by the shutdown still has its end announced.
    service_end_scan(&service);
    bus_announce_before_close(&service);
    uloop_done();
    service_deinit(&service);
    return 0;
}
