// Fifty scans in a row, primary and secondary, most of them stopped at a
// random moment: each ends in the idle state, and the service keeps no
// descriptor or shared mapping of a finished scan.
#include <dirent.h>
#include <signal.h>

#include <random>
#include <thread>

#include "scan_fixture.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;

// Starts fifty scans on one service process and, after each, compares its open descriptors and
// shared mappings, read from /proc, with the state before the first scan. Primary scans alternate
// with secondary ones, and the secondary ones switch between a wildcard mask and a fixed one. Each
// round waits for a new end line in the log, then for the idle status, and only then counts.
int open_descriptors(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

int state_mappings(pid_t pid)
{
    int n = 0;
    for (const auto &line : lines(read_file("/proc/" + std::to_string(pid) + "/maps")))
        if (line.find("mbus_connection_state") != std::string::npos)
            n++;
    return n;
}

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class Soak : public ScanFixture
{
};

TEST_F(Soak, FiftyScansWithStopsAtRandomMoments)
{
    LineConfig config;
    config.timeout = "0";
    write_config(config);
    start_sim("meter primary=1 secondary=12345678ABCD0107\n"
              "meter primary=2 secondary=12345679ABCD0107\n");
    start_service();
    const int baseline = open_descriptors(service.pid);
    ASSERT_GT(baseline, 0);

    // The fixed seed repeats the sequence of delays, but where a stop lands within a scan still
    // depends on timing.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> delay_ms(0, 250);
    std::string seed_note = "seed 20261222";
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE("scan " + std::to_string(i) + ", " + seed_note);
        bool primary = i % 2 == 0;
        // Counted before the start, since a short scan could log its end before a later count.
        size_t ended_before = count(log(), "<1>Ended ");
        if (primary)
            start_primary(0, 3);
        else
            start_secondary(i % 4 == 1 ? "1234567FABCD0107" : "12345679ABCD0107");
        int wait = delay_ms(random);
        // Delays of 200 to 250 send no stop, so some scans run to their natural end.
        if (wait < 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            Output r = call("stop");
            // The scan may have ended by itself in the meantime.
            EXPECT_TRUE(r.out == result_reply(0, "OK") ||
                        r.out == result_reply(6, "Scanning process is not currently active"))
                << r.out;
        }
        for (int t = 0; t < 3000 && count(log(), "<1>Ended ") == ended_before; t++)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(count(log(), "<1>Ended "), ended_before + 1) << "scan did not end";
        for (int t = 0; t < 500 && status() != status_reply(0, "0.000000"); t++)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(status(), status_reply(0, "0.000000"));
        // The worker closes everything before it clears the scan state.
        std::this_thread::sleep_for(5ms);
        // Comparing with the count from before the first scan makes even one descriptor left
        // behind fail in the round that left it.
        EXPECT_EQ(open_descriptors(service.pid), baseline);
        EXPECT_EQ(state_mappings(service.pid), 0);
    }
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
    EXPECT_EQ(stop(service, SIGTERM), 0);
}

} // namespace
