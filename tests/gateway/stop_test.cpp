// Stops end to end: a stop finishes the address under way, reaches a worker
// still in its setup, lets the next start wait for the old worker; and
// termination of the service waits for the worker as well.
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "scan_fixture.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;

class StopScan : public ScanFixture
{
  protected:
    // Meters at 1 to `meters`, a one-second answer timeout, and a primary
    // scan of 1 to `meters` that has found the meter at `found`.
    void scan_meters_until_found(int meters, int found)
    {
        std::string scenario;
        for (int a = 1; a <= meters; a++)
            scenario += "meter primary=" + std::to_string(a) + "\n";
        start_sim(scenario);
        LineConfig config;
        config.timeout = "1";
        write_config(config);
        start_service();
        start_primary(1, meters);
        ASSERT_TRUE(wait_log("Found a M-Bus device at address " + std::to_string(found)));
    }
};

// Blocked-signal mask (SigBlk) of each thread of `pid`, by thread id.
std::vector<std::pair<int, unsigned long long>> blocked_signals(pid_t pid)
{
    std::vector<std::pair<int, unsigned long long>> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &entry : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0)
                out.emplace_back(std::stoi(entry.path().filename().string()),
                                 std::stoull(line.substr(7), nullptr, 16));
    }
    return out;
}

bool blocks(unsigned long long mask, int sig)
{
    return (mask >> (sig - 1)) & 1;
}

TEST_F(StopScan, StopFinishesTheAddressUnderWay)
{
    ASSERT_NO_FATAL_FAILURE(scan_meters_until_found(6, 2));
    Output stopped = call("stop");
    EXPECT_EQ(stopped.out, result_reply(0, "OK"));
    EXPECT_EQ(status(), status_reply(0, "0.000000")) << "a pending stop reports no scan";
    EXPECT_EQ(call("stop").out, result_reply(6, "Scanning process is not currently active"));
    wait_scan_end(0, "Ended primary scan");

    // Every address pinged was also classified and stored; none after it.
    std::vector<FoundRow> got = found_rows();
    ASSERT_GE(got.size(), 2u);
    ASSERT_LE(got.size(), 4u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], (FoundRow{static_cast<int>(i) + 1, "", 0}));
    EXPECT_EQ(pings(), static_cast<int>(got.size()));
    EXPECT_NE(log().find("<0>canceling scan\n"), std::string::npos);
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});

    // cancel is clear again: a new scan runs to its end.
    size_t mark = log().size();
    start_primary(6, 6);
    wait_scan_end(mark, "Ended primary scan");
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{6, "", 0}}));
    EXPECT_EQ(log().find("canceling scan", mark), std::string::npos);
}

TEST_F(StopScan, StopDuringSetupPingsNothing)
{
    start_sim("meter primary=1\nmeter primary=2\n");
    LineConfig config;
    config.timeout = "0";
    write_config(config);
    start_service();
    start_primary(1, 1);
    wait_scan_end(0, "Ended primary scan");
    ASSERT_EQ(found_rows().size(), 1u);
    int pinged = pings();

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open("/var/run/raru_verive/mbus_db", &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    size_t mark = log().size();
    start_primary(1, 2);
    EXPECT_EQ(call("stop").out, result_reply(0, "OK"));
    // The setup waits on the lock for at most the store's busy timeout (1 s):
    // let go at once, so that a slow machine does not turn the wait into a
    // failed setup.
    EXPECT_EQ(log().find("Starting primary scan", mark), std::string::npos) << "still in setup";
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    wait_scan_end(mark, "Ended primary scan");
    EXPECT_EQ(log_lines(log().substr(mark), 1),
              (std::vector<std::string>{"Starting primary scan", "Ended primary scan"}));
    EXPECT_NE(log().find("<0>canceling scan\n", mark), std::string::npos);
    EXPECT_EQ(pings(), pinged);
    EXPECT_EQ(found_rows(), std::vector<FoundRow>{}) << "emptied before the scan";
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});

    mark = log().size();
    start_primary(2, 2);
    wait_scan_end(mark, "Ended primary scan");
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{2, "", 0}}));
}

TEST_F(StopScan, StartRightAfterAStopWaitsForTheOldWorker)
{
    ASSERT_NO_FATAL_FAILURE(scan_meters_until_found(3, 1));
    EXPECT_EQ(call("stop").out, result_reply(0, "OK"));
    start_primary(3, 3);
    std::string text = log();
    EXPECT_NE(text.find("<1>Ended primary scan\n"), std::string::npos) << "joined before the reply";
    wait_scan_end(text.size(), "Ended primary scan");
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{3, "", 0}}));
    text = log();
    EXPECT_EQ(text.find("canceling scan"), text.rfind("canceling scan")) << "only the first";
    EXPECT_EQ(log_lines(text, 4), std::vector<std::string>{});
}

// A stop no longer holds the service up: the idle stop may come while the
// worker still waits out a silent address, and the shutdown waits for it.
TEST_F(StopScan, IdleStopDuringAPendingStopWaitsForTheWorker)
{
    start_sim("");
    LineConfig config;
    config.timeout = "3"; // each silent address takes three seconds
    write_config(config);
    start_service(2); // idle one to two seconds after the stop

    start_primary(5, 9);
    // The stop must land while the worker waits out its first address, not
    // during its setup (slow on an emulator or a small gateway CPU).
    auto until = std::chrono::steady_clock::now() + 30s;
    while (pings(5) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pings(5), 1) << "the first address was never pinged";
    EXPECT_EQ(call("stop").out, result_reply(0, "OK"));
    EXPECT_EQ(wait_exit(service, 20s), 0);
    std::string text = log();
    size_t idle = text.find("<1>Program is inactive, stopping...\n");
    size_t ended = text.find("<1>Ended primary scan\n");
    ASSERT_NE(idle, std::string::npos) << text;
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(idle, ended) << "the idle stop did not wait for the worker to end";
    EXPECT_EQ(pings(), 1) << "only the address under way";
}

TEST_F(StopScan, TerminationDuringAScanWaitsForTheWorker)
{
    ASSERT_NO_FATAL_FAILURE(scan_meters_until_found(3, 1));
    // The signal must reach the main thread: taken by the worker it would
    // break the wait for an answer instead of ending the event loop.
    int others = 0;
    for (const auto &[tid, mask] : blocked_signals(service.pid)) {
        SCOPED_TRACE("thread " + std::to_string(tid));
        bool main_thread = tid == service.pid;
        others += main_thread ? 0 : 1;
        EXPECT_EQ(blocks(mask, SIGTERM), !main_thread);
        EXPECT_EQ(blocks(mask, SIGINT), !main_thread);
    }
    EXPECT_GE(others, 1) << "no worker thread seen";
    EXPECT_EQ(stop(service, SIGTERM), 0);
    std::string text = log();
    EXPECT_NE(text.find("<0>canceling scan\n"), std::string::npos);
    EXPECT_NE(text.find("<1>Ended primary scan\n"), std::string::npos);
    EXPECT_EQ(text.find("Program is inactive"), std::string::npos);
    EXPECT_GE(found_rows().size(), 1u);
}

// Shutdown order: the worker is joined before the bus connection closes, so
// the object stays published until the scan under way has ended.
TEST_F(StopScan, ShutdownJoinsTheWorkerBeforeClosingTheBus)
{
    start_sim("");
    LineConfig config;
    config.timeout = "3"; // each silent address takes three seconds
    write_config(config);
    start_service();
    start_primary(5, 9);
    ASSERT_TRUE(wait_log("Starting primary scan"));
    // The signal must land while the worker waits out its first address, not
    // during its setup (slow on an emulator or a loaded machine).
    auto until = std::chrono::steady_clock::now() + 30s;
    while (pings(5) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pings(5), 1) << "the first address was never pinged";
    ASSERT_EQ(kill(service.pid, SIGTERM), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(log().find("Ended primary scan"), std::string::npos)
        << "the worker should still wait out its first address";
    EXPECT_EQ(run({ubus_bin(), "list", "raru_verive.scan"}).status, 0)
        << "the connection was closed before the worker ended";
    EXPECT_EQ(wait_exit(service, 20s), 0);
    EXPECT_NE(log().find("<0>canceling scan\n"), std::string::npos);
    EXPECT_NE(run({ubus_bin(), "list", "raru_verive.scan"}).status, 0);
    EXPECT_EQ(pings(), 1) << "only the address under way";
}

} // namespace
