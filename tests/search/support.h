// Shared pieces of the communication tests: log capture, the fault seams for
// system calls (link-time wrapping, switched through platform_fault_set), a
// pseudo-terminal meter played by the test, the simulator process and the
// found-device store.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/found_rows.h"
#include "support/log_capture.h"
#include "support/require_sandbox.h"

// Sets the logger's level for the rest of the test (identity "com_test").
void set_log_level(int level);

// Calls of the wrapped system and library functions made by the code under
// test, in order, while recording is on (names such as "close:7", "munmap",
// "mbus_context_free", "poll", "mbus_register_send_event").
void record_calls(bool on);
std::vector<std::string> recorded_calls();
int count_recorded(const std::string &name);
// When each recorded poll returned.
std::vector<std::chrono::steady_clock::time_point> recorded_poll_ends();

// Makes the `after`+1-th call of `call` fail once, counted from the moment
// mbus_serial_set_baudrate returns (so the library's own calls inside
// mbus_connect are not counted).
void arm_fault_after_baudrate(const std::string &call, int after);

// Called by the wrapped mbus_probe_secondary_address (with the mask) and
// mbus_disconnect, on the caller's thread, before the real call. Empty: none.
void set_probe_hook(std::function<void(const char *)> hook);
// When set, answers every probe in place of the library (after the hook):
// gets the mask, fills the matching address and primary, returns the result.
void set_probe_answer(std::function<int(const char *, char *, int *)> answer);
void set_disconnect_hook(std::function<void()> hook);
// Called on the caller's thread after every tcdrain (the library has put a
// whole frame on the line) and after every poll of the code under test (with
// its result). Empty: none.
void set_sent_hook(std::function<void()> hook);
void set_poll_hook(std::function<void(int)> hook);

// The next pthread_mutex_lock of this thread fails (EAGAIN).
void fail_next_mutex_lock();
// Counting of this thread's pthread_mutex_lock and _unlock calls.
void count_mutex_calls(bool on);
int mutex_locks_counted();
int mutex_unlocks_counted();

// A step (in seconds) added to every wall-clock reading while nonzero.
void set_wall_clock_step(long seconds);

// Number of descriptors open in this process.
int open_descriptor_count();
// True when /proc/self/maps shows a mapping of the shared connection state.
bool connection_state_mapped();

// A pseudo-terminal whose slave side stands for the line; the test writes the
// meter's bytes into the master side.
struct TestLine {
    int master = -1;
    int slave = -1;
};
bool open_test_line(TestLine *line); // raw mode on the slave side
void close_test_line(TestLine *line);
bool write_bytes(int fd, const std::vector<unsigned char> &bytes);

// The simulator tool, started with a scenario, its slave linked at /dev/mbus.
struct Simulator {
    int pid = -1;
    std::string transcript;
};
// Starts $RARU_BIN_DIR/mbus-sim with `scenario` (the text of a scenario file)
// and the extra arguments; waits until /dev/mbus exists. False when it did not start.
bool start_simulator(Simulator *sim, const std::string &scenario,
                     const std::vector<std::string> &args = {});
void stop_simulator(Simulator *sim);
// Lines of the transcript written so far, without their time stamps
// ("RX 10 40 FD 3D 16", "TX E5").
std::vector<std::string> transcript_lines(const Simulator &sim);
int count_lines(const std::vector<std::string> &lines, const std::string &line);

// The rows of found_devices in the volatile database "/var/run/raru_verive/mbus_db".
std::vector<FoundRow> found_rows();
