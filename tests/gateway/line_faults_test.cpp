// Whole scans on faulty lines: ubusd, zido_dava and mbus-sim in the sandbox.
// On a line that echoes every byte of the master both scans probe, store and
// log what they do on a clean line; on a line of garbage the secondary
// search ends by itself, keeps its rows, says why once, and the service
// then reaches its idle exit.
#include <signal.h>
#include <sys/mman.h>

#include <chrono>

#include "scan_fixture.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;

const std::string noisy_line = "Line too noisy to search: the collisions would need more than "
                               "250 devices, secondary scan stopped at mask ";

// What one scan showed from outside.
struct Seen {
    std::vector<std::string> probes;
    std::vector<int> pings; // pings per address 0..12
    std::vector<FoundRow> rows;
    std::vector<std::string> outcomes; // level 0: per address and per probe
    std::vector<std::string> milestones;
};

class LineFaults : public QuickLineFixture
{
  protected:
    // Runs one scan on `scenario` from the start of a service to its end.
    Seen scan(const std::string &scenario, const std::string &mask, int first, int last)
    {
        Seen seen;
        start_sim(scenario);
        start_service();
        if (mask.empty())
            start_primary(first, last);
        else
            start_secondary(mask);
        wait_scan_end(0, mask.empty() ? "Ended primary scan" : "Ended secondary scan");
        seen.probes = probed_masks();
        for (int a = 0; a <= 12; a++)
            seen.pings.push_back(pings(a));
        seen.rows = found_rows();
        for (const auto &line : log_lines(log(), 0))
            if (line.rfind("Found", 0) == 0 || line.rfind("collision", 0) == 0 ||
                line.rfind("Collision", 0) == 0 || line.rfind("No response", 0) == 0)
                seen.outcomes.push_back(line);
        seen.milestones = log_lines(log(), 1);
        EXPECT_EQ(log_lines(log(), 3), std::vector<std::string>{});
        EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
        EXPECT_EQ(stop(service, SIGTERM), 0);
        stop(sim, SIGTERM);
        return seen;
    }
};

TEST_F(LineFaults, BothScansOnAnEchoingLineFindWhatTheyFindOnACleanOne)
{
    struct Row {
        const char *label;
        std::string bus;
        std::string mask; // empty: a primary scan of first..last
        int first, last;
        std::vector<FoundRow> rows;
    } rows[] = {
        {"primary: single meters and a shared address, no row shifted",
         "meter primary=1\nmeter primary=4\nmeter primary=4\nmeter primary=5\n",
         "",
         0,
         7,
         {{1, "", 0}, {4, "", 1}, {5, "", 0}}},
        {"secondary: descents under a shared prefix",
         "meter primary=1 secondary=12345670ABCD0107\n"
         "meter primary=2 secondary=12345671ABCD0107\n",
         "123456FFABCD0107",
         0,
         0,
         {{1, "12345670ABCD0107", 0}, {2, "12345671ABCD0107", 0}}},
        {"secondary: a collision at the last position",
         "meter primary=4 secondary=12345678ABCD0107\n"
         "meter primary=5 secondary=12345678ABCD0107\n"
         "meter primary=9 secondary=22345678ABCD0107\n",
         "F2345678ABCD0107",
         0,
         0,
         {{9, "22345678ABCD0107", 0}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // Both at line speed: an echo then takes as long as the request.
        const Seen clean = scan("pace on\n" + row.bus, row.mask, row.first, row.last);
        EXPECT_EQ(clean.rows, row.rows);
        const Seen echoing = scan("pace on\necho on\n" + row.bus, row.mask, row.first, row.last);
        EXPECT_EQ(echoing.probes, clean.probes);
        EXPECT_EQ(echoing.pings, clean.pings);
        EXPECT_EQ(echoing.rows, clean.rows);
        EXPECT_EQ(echoing.outcomes, clean.outcomes);
        EXPECT_EQ(echoing.milestones, clean.milestones);
        EXPECT_NE(read_file(transcript).find("ECHO "), std::string::npos) << "the line echoed";
    }
}

// Garbage every 2 ms from the seventh request on: the two wake-up pings and
// the probes under 0 and 1 with their reads are clean, so both meters are
// found; every later probe sees garbage.
TEST_F(LineFaults, GarbageLineEndsTheSecondarySearchByItself)
{
    shm_unlink("/mbus_connection_state"); // so the bus is woken: two pings
    start_sim("meter primary=1 secondary=01234567ABCD0107\n"
              "meter primary=2 secondary=11234567ABCD0107\n"
              "noise interval=2 seed=5 request=7\n");
    start_service(2);
    const auto began = std::chrono::steady_clock::now();
    start_secondary("FFFFFFFFFFFFFFFF");
    ASSERT_TRUE(wait_log("<1>Ended secondary scan", 0, 230)) << "the search never ended";
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(wait_exit(service, 20s), 0) << "the idle exit follows";

    EXPECT_EQ(found_rows(),
              (std::vector<FoundRow>{{1, "01234567ABCD0107", 0}, {2, "11234567ABCD0107", 0}}));
    const std::vector<std::string> masks = probed_masks();
    ASSERT_GE(masks.size(), 3u);
    EXPECT_EQ(masks[2], "2FFFFFFFFFFFFFFF");
    EXPECT_LE(masks.size(), 27635u) << "the most any line can cost (src/communication/README.md)";
    std::vector<std::string> noisy;
    for (const auto &line : log_lines(log(), 3)) {
        if (line.rfind("Line too noisy", 0) == 0) {
            noisy.push_back(line);
        } else {
            EXPECT_EQ(line, "M-Bus layer failed to receive complete data");
        }
    }
    EXPECT_EQ(noisy, std::vector<std::string>{noisy_line + masks.back()});
    EXPECT_EQ(
        log_lines(log(), 1),
        (std::vector<std::string>{"Started successfully", "Starting secondary scan",
                                  "Ended secondary scan", "Program is inactive, stopping..."}));
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
    RecordProperty("probes", static_cast<int>(masks.size()));
    RecordProperty(
        "search_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

} // namespace
