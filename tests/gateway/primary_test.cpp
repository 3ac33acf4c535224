// Primary scans end to end: a start request, the worker, the pings on the
// simulated bus, the rows of found_devices, status over time, failures.
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "scan_fixture.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;

// "scan_type" and "scan_progress" of a status reply; type -1 if unreadable.
struct Status {
    int type = -1;
    double percent = 0.0;
};

Status parse_status(const std::string &out)
{
    static const std::regex shape("\"scan_type\": (-?[0-9]+),\n\t\"scan_progress\": ([0-9.]+)");
    std::smatch m;
    Status s;
    if (std::regex_search(out, m, shape)) {
        s.type = std::atoi(m.str(1).c_str());
        s.percent = std::strtod(m.str(2).c_str(), nullptr);
    }
    return s;
}

class PrimaryScan : public ScanFixture
{
};

TEST_F(PrimaryScan, TypicalRequestFromStartToIdleExit)
{
    start_sim("meter primary=1\nmeter primary=2\nmeter primary=3\nmeter primary=4\n"
              "meter primary=5\n");
    // A second of response timeout: each found address waits that long for
    // further answers, so every progress step is visible for about a second.
    LineConfig config;
    config.timeout = "1";
    write_config(config);
    start_service(2);

    start_primary(1, 5);
    std::vector<double> seen;
    Status s;
    // When the last status that still saw the scan was asked: the scan ended
    // after that (a slow call makes it earlier still, never later).
    auto running_at = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; i++) {
        const auto asked = std::chrono::steady_clock::now();
        s = parse_status(status());
        ASSERT_NE(s.type, -1);
        if (s.type == 0)
            break;
        running_at = asked;
        EXPECT_EQ(s.type, 1);
        if (seen.empty() || seen.back() != s.percent)
            seen.push_back(s.percent);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(s.percent, 0.0);
    // Rising in fifths (single-precision quotients, six decimals); the last
    // step, 100, lasts only for the teardown and may be missed.
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_GT(seen[i], seen[i - 1]);
    std::set<long> steps;
    for (double percent : seen)
        steps.insert(std::lround(percent));
    for (long step : {20L, 40L, 60L, 80L})
        EXPECT_TRUE(steps.count(step)) << "progress " << step << " not seen";
    for (long step : steps)
        EXPECT_EQ(step % 20, 0);

    EXPECT_EQ(found_rows(),
              (std::vector<FoundRow>{{1, "", 0}, {2, "", 0}, {3, "", 0}, {4, "", 0}, {5, "", 0}}));
    EXPECT_EQ(wait_exit(service, 20s), 0);
    // The idle count starts again at the end of the scan, which took longer
    // than the timeout: whole seconds, so at least timeout - 1 seconds after
    // the end, and so after the last status that saw the scan running.
    EXPECT_GE(std::chrono::steady_clock::now() - running_at, 1s)
        << "the end of the scan did not count as activity";
    EXPECT_EQ(log_lines(log(), 1),
              (std::vector<std::string>{"Started successfully", "Starting primary scan",
                                        "Ended primary scan", "Program is inactive, stopping..."}));
    std::vector<std::string> found;
    for (const auto &line : log_lines(log(), 0))
        if (line.rfind("Found", 0) == 0)
            found.push_back(line);
    EXPECT_EQ(found, (std::vector<std::string>{
                         "Found a M-Bus device at address 1", "Found a M-Bus device at address 2",
                         "Found a M-Bus device at address 3", "Found a M-Bus device at address 4",
                         "Found a M-Bus device at address 5"}));
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
    // One ping per address, in ascending order; the bus woken once.
    for (int a = 1; a <= 5; a++)
        EXPECT_EQ(pings(a), 1) << a;
    EXPECT_EQ(pings(253), 2);
}

TEST_F(PrimaryScan, ClassifiesEachAddress)
{
    struct Row {
        const char *label;
        std::string scenario;
        int first, last;
        std::vector<FoundRow> rows;
        std::vector<std::string> outcomes; // level-0 outcome lines in order
    } rows[] = {
        {"single meters, an empty address, a shared address (complete answers)",
         "overlap frames\nmeter primary=1\nmeter primary=3\nmeter primary=3\n",
         1,
         3,
         {{1, "", 0}, {3, "", 1}},
         {"Found a M-Bus device at address 1", "No response from device: 2",
          "Collision at address 3"}},
        {"a shared address whose answers garble",
         "overlap garble\nmeter primary=1\nmeter primary=2\nmeter primary=2\n",
         1,
         2,
         {{1, "", 0}, {2, "", 1}},
         {"Found a M-Bus device at address 1", "Collision at address 2"}},
        {"first equal to last: 0 is an address too",
         "meter primary=0\n",
         0,
         0,
         {{0, "", 0}},
         {"Found a M-Bus device at address 0"}},
        {"an answer other than an acknowledgement is no find",
         "meter primary=7\nfault noise answer=1 bytes=1008070F16\n",
         7,
         7,
         {},
         {}},
        {"the top address",
         "meter primary=250\n",
         249,
         250,
         {{250, "", 0}},
         {"No response from device: 249", "Found a M-Bus device at address 250"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        start_sim(row.scenario);
        LineConfig config;
        config.timeout = "0";
        write_config(config);
        start_service();
        start_primary(row.first, row.last);
        wait_scan_end(0, "Ended primary scan");
        EXPECT_EQ(found_rows(), row.rows);
        std::vector<std::string> outcomes;
        for (const auto &line : log_lines(log(), 0))
            if (line.rfind("Found", 0) == 0 || line.rfind("Collision", 0) == 0 ||
                line.rfind("No response", 0) == 0)
                outcomes.push_back(line);
        EXPECT_EQ(outcomes, row.outcomes);
        EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
        EXPECT_EQ(stop(service, SIGTERM), 0);
        stop(sim, SIGTERM);
    }
}

TEST_F(PrimaryScan, LineThatFailsToOpenAtTheThirdAddressKeepsTheFirstRows)
{
    start_sim("meter primary=1\nmeter primary=2\nmeter primary=3\nmeter primary=4\n");
    LineConfig config;
    config.timeout = "0";
    write_config(config);
    start_service(60, {"PLATFORM_FAULTS=mbus_connect@2*1"});
    start_primary(1, 4);
    wait_scan_end(0, "Failed to run primary address scan");
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{1, "", 0}, {2, "", 0}}));
    std::vector<std::string> failures = log_lines(log(), 3);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), "Failed to open M-Bus serial device");
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{"Failed to run primary address scan"});
    EXPECT_EQ(log().find("Ended primary scan"), std::string::npos);
    EXPECT_EQ(pings(3), 0);

    // The worker cleaned up: the next start runs normally.
    size_t mark = log().size();
    start_primary(3, 4);
    wait_scan_end(mark, "Ended primary scan");
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{3, "", 0}, {4, "", 0}}));
}

// The reply to a start is lost (the bus library fails to send it): the
// caller sees the handler's status 1, and the scan runs all the same.
TEST_F(PrimaryScan, StartWhoseReplyFailsStillScans)
{
    if (RARU_REAL_OPENWRT)
        GTEST_SKIP() << "OpenWrt's libubus has no fault switches";
    start_sim("meter primary=1\n");
    LineConfig config;
    config.timeout = "0";
    write_config(config);
    start_service(60, {"PLATFORM_FAULTS=ubus_send_reply@0*1"});
    Output r = call("start_primary", R"({"addr_start":1,"addr_stop":1})");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Invalid command"), std::string::npos) << r.err;
    wait_scan_end(0, "Ended primary scan");
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{1, "", 0}}));
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{"Failed to send UBUS reply"});
}

} // namespace
