// Whole-process test helpers: start the real binaries (ubusd, zido_dava,
// mbus-sim, ubus) from RARU_BIN_DIR inside the test's sandbox, capture their
// output in files under TMPDIR and wait for them with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace harness
{

using namespace std::chrono_literals;

// A started process and the files that receive its standard output and error.
struct Proc {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

// Path of a binary of the build (RARU_BIN_DIR/name).
std::string bin(const std::string &name);

// The bus daemon and the ubus tool the tests run: RARU_UBUSD and RARU_UBUS_CLI
// (the stand-ins of the build, or OpenWrt's own), else bin("ubusd"), bin("ubus").
std::string ubusd_bin();
std::string ubus_bin();

// The service the tests start: the product, or with `faults` its test variant
// that reads PLATFORM_FAULTS (build/tests/bin/zido_dava_faults).
std::string service_bin(bool faults = false);

// A fresh file name under TMPDIR with the given stem.
std::string scratch(const std::string &stem);

// Starts argv[0] (a path) with argv and extra "NAME=value" environment entries,
// stdin from /dev/null, stdout and stderr into fresh scratch files.
Proc spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// Waits up to `limit` for the process to end: its exit status, 128 + signal
// when killed, or -1 when it still runs (it is left running).
int wait_exit(Proc &proc, std::chrono::milliseconds limit);

// True while the process has not ended (does not reap it).
bool running(const Proc &proc);

// Sends `sig`, then waits up to 10 s: the status as wait_exit, and SIGKILL
// after that limit.
int stop(Proc &proc, int sig);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// Waits up to `limit` until `path` exists.
bool wait_for_path(const std::string &path, std::chrono::milliseconds limit);

// Waits up to `limit` until the file contains `needle`.
bool wait_for_text(const std::string &path, const std::string &needle,
                   std::chrono::milliseconds limit);

// Starts ubusd and waits until its socket accepts a client; the Proc has
// pid -1 on failure.
Proc start_ubusd();

// Finished command: exit status, standard output, standard error.
struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a command to its end (at most 30 s, then killed).
Output run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// `ubus call raru_verive.scan METHOD [JSON]`.
Output call(const std::string &method, const std::string &json = "");

// The exact output of the ubus tool for a result reply and a status reply.
std::string result_reply(int code, const std::string &text);
std::string status_reply(int type, const std::string &percent);

// A status reply as the ubus tool prints it, with its "last_scan" table
// (the outcome of the last scan) cut out: what status_reply() gives. Tests
// of the scans' course compare that; the outcome tests read last_scan.
std::string without_last_scan(const std::string &status);

// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string &text);

// Lines of a service log at exactly `level` ("<level>text"), prefix removed.
std::vector<std::string> log_lines(const std::string &log, int level);

} // namespace harness
