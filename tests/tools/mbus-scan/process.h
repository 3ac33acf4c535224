// Running the real binaries from a test: with pipes (output collected, exit
// status), or on a pseudo-terminal (the program sees a terminal and the test
// types into it); the bus daemon and the scan object they talk to. Every
// wait is bounded.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

#include "harness.h"

// A binary of the build, and whole files: the kit's (support/harness.h).
using harness::bin;
using harness::read_file;
using harness::write_file;

// A file in the test's scratch directory (the sandbox's TMPDIR).
std::string scratch(const char *name);


// What a program printed as JSON; a test failure when it is not JSON.
nlohmann::json parse_json(const std::string &text);

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// Runs argv to its end (killed after timeout_s) with stdin from the file
// stdin_path (/dev/null by default).
RunResult run_process(const std::vector<std::string> &argv, int timeout_s = 20,
                      const char *stdin_path = "/dev/null");

// Starts argv in the background with its output thrown away; its pid.
pid_t start_process(const std::vector<std::string> &argv);

// Ends a background process: SIGTERM, then SIGKILL after a second; waits.
void end_process(pid_t pid);

struct PtyProcess {
    pid_t pid = -1;
    int master = -1;
    std::string screen; // everything the program wrote so far
};

// Starts argv on a new pseudo-terminal (its controlling terminal).
bool pty_start(PtyProcess &p, const std::vector<std::string> &argv);

// Reads output until `text` appears or timeout_s pass; true when it appeared.
bool pty_wait_for(PtyProcess &p, const std::string &text, int timeout_s = 10);

// Types bytes into the terminal (a "\x03" is Ctrl-C).
void pty_type(PtyProcess &p, const std::string &bytes);

// Reads the rest of the output and waits for the exit; the exit status.
int pty_finish(PtyProcess &p, int timeout_s = 20);

// The main of a test program on the bus, after InitGoogleTest: inside the
// sandbox only (77 outside), RUN_ALL_TESTS() with the bus daemon the build's
// tests use (RARU_UBUSD, OpenWrt's with its libraries, or the build's) taking
// connections; 1 when it does not within 5 s.
int run_tests_on_bus();

// Whether raru_verive.scan is on the bus, looked up through a connection of
// our own.
bool object_present();

// Waits at most 10 s for the scan object to be there (or gone).
bool wait_for_object(bool present);
