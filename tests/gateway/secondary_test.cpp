// Secondary scans end to end: the masks probed on the simulated bus, in
// order, the rows of found_devices and the log of the search.
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "scan_fixture.h"
#include "support/masks.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;

// Drives secondary scans against a simulated bus and checks which masks were probed, which devices
// were stored and what was logged. The table test pins the exact probe order of the digit-by-digit
// search; the others poll the status while a scan runs, cancel one in the middle of a descent, or
// make one line open fail. Each test starts the simulator before the service, and reads the final
// rows and probe counts after the scan has ended.
const std::string collision_line =
    "collision, more than one device matching, restrict the search mask further";

// The mask in the line is that of the search level, wildcard included, not the one probed:
// 12345670ABCD0107 is reported with 1234567FABCD0107.
std::string found_line(const std::string &secondary, int primary, const std::string &mask)
{
    return "Found a device on secondary address " + secondary +
           " [primary address: " + std::to_string(primary) + "] [using address mask " + mask + "]";
}

class SecondaryScan : public QuickLineFixture
{
  protected:
    // The search's level-0 outcome lines (found and collision), in order.
    std::vector<std::string> outcomes() const
    {
        std::vector<std::string> out;
        for (const auto &line : log_lines(log(), 0))
            if (line.rfind("Found a device", 0) == 0 || line.rfind("collision,", 0) == 0)
                out.push_back(line);
        return out;
    }
};

// Two meters share 12345678ABCD0107 (they collide down to the last position);
// a third one is 22345678ABCD0107.
const std::string worked_bus = "meter primary=4 secondary=12345678ABCD0107\n"
                               "meter primary=5 secondary=12345678ABCD0107\n"
                               "meter primary=9 secondary=22345678ABCD0107\n";

// In the worked example, digit 0 at position 0 gets no answer and digit 1 collides. The descent
// finds no further wildcard, so it probes 12345678ABCD0107 a second time and collides again, which
// gives two collision lines and no row. Digits 2 to 9 follow, and 2 finds the third meter: 3 + 8 =
// 11 probes.
TEST_F(SecondaryScan, SearchesTheMaskDigitByDigit)
{
    struct Row {
        const char *label;
        std::string scenario;
        std::string mask;
        std::vector<std::string> probed;
        std::vector<FoundRow> rows;
        std::vector<std::string> outcomes;
    } rows[] = {
        {"worked example: one collision, 11 probes, one row",
         worked_bus,
         "F2345678ABCD0107",
         join({{"02345678ABCD0107", "12345678ABCD0107", "12345678ABCD0107"},
               digits_at("F2345678ABCD0107", 0, '2', '9')}),
         {{9, "22345678ABCD0107", 0}},
         {collision_line, collision_line, found_line("22345678ABCD0107", 9, "F2345678ABCD0107")}},
        {"lower-case f is a wildcard too",
         worked_bus,
         "f2345678ABCD0107",
         join({{"02345678ABCD0107", "12345678ABCD0107", "12345678ABCD0107"},
               digits_at("f2345678ABCD0107", 0, '2', '9')}),
         {{9, "22345678ABCD0107", 0}},
         {collision_line, collision_line, found_line("22345678ABCD0107", 9, "f2345678ABCD0107")}},
        {"all wildcards on an empty bus: digits only, never letters",
         "",
         "FFFFFFFFFFFFFFFF",
         digits_at("FFFFFFFFFFFFFFFF", 0),
         {},
         {}},
        {"no wildcard: the mask is probed once",
         worked_bus,
         "22345678ABCD0107",
         {"22345678ABCD0107"},
         {{9, "22345678ABCD0107", 0}},
         {found_line("22345678ABCD0107", 9, "22345678ABCD0107")}},
        {"a long shared prefix: the descent finds both",
         "meter primary=1 secondary=12345670ABCD0107\n"
         "meter primary=2 secondary=12345671ABCD0107\n",
         "123456FFABCD0107",
         join({digits_at("123456FFABCD0107", 6, '0', '7'), digits_at("1234567FABCD0107", 7),
               digits_at("123456FFABCD0107", 6, '8', '9')}),
         {{1, "12345670ABCD0107", 0}, {2, "12345671ABCD0107", 0}},
         {collision_line, found_line("12345670ABCD0107", 1, "1234567FABCD0107"),
          found_line("12345671ABCD0107", 2, "1234567FABCD0107")}},
        {"a collision at the last position stores nothing and the search goes on",
         "meter primary=3 secondary=12345678ABCD0107\n"
         "meter primary=4 secondary=12345678ABCD0107\n"
         "meter primary=6 secondary=12345679ABCD0107\n",
         "1234567FABCD0107",
         join({digits_at("1234567FABCD0107", 7, '0', '8'),
               {"12345678ABCD0107"},
               {"12345679ABCD0107"}}),
         {{6, "12345679ABCD0107", 0}},
         {collision_line, collision_line, found_line("12345679ABCD0107", 6, "1234567FABCD0107")}},
    };
    // Every row needs its own service, because the expected log and probe lists hold the lines of
    // a single scan.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        start_sim(row.scenario);
        start_service();
        start_secondary(row.mask);
        wait_scan_end(0, "Ended secondary scan");
        EXPECT_EQ(probed_masks(), row.probed);
        EXPECT_EQ(found_rows(), row.rows);
        EXPECT_EQ(outcomes(), row.outcomes);
        EXPECT_EQ(log_lines(log(), 1),
                  (std::vector<std::string>{"Started successfully", "Starting secondary scan",
                                            "Ended secondary scan"}));
        EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
        EXPECT_EQ(stop(service, SIGTERM), 0);
        stop(sim, SIGTERM);
    }
}

// The level at position 0 writes the progress after each of its ten probes;
// status shows it in percent. Each empty probe lasts one 100 ms poll, so
// the polls below see some of the steps, never anything between them.
TEST_F(SecondaryScan, ProgressRisesInTenthsOnAnEmptyBus)
{
    start_sim("");
    start_service();
    start_secondary("FFFFFFFFFFFFFFFF");
    std::vector<long> seen;
    for (int i = 0; i < 2000; i++) {
        std::string out = status();
        if (out == status_reply(0, "0.000000"))
            break;
        size_t at = out.find("\"scan_progress\": ");
        ASSERT_NE(at, std::string::npos) << out;
        // 17 is the length of the searched key with its quotes, colon and space, so parsing starts
        // at the number.
        double percent = std::strtod(out.c_str() + at + 17, nullptr);
        long step = std::lround(percent);
        EXPECT_NEAR(percent, step, 1e-4) << out;
        if (seen.empty() || seen.back() != step)
            seen.push_back(step);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(seen.empty());
    // Polling may miss steps, so 0, 20, 30 passes. Repeats were dropped while collecting, so a
    // value that does not rise is a step backwards.
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i] % 10, 0);
        if (i > 0) {
            EXPECT_GT(seen[i], seen[i - 1]);
        }
    }
    // Nothing answers, so there is no descent: one probe for each digit at position 0.
    EXPECT_EQ(probes(), 10);
}

// Without a wildcard nobody writes the progress: it stays at the worker's 0
// while the one (slow) probe runs.
TEST_F(SecondaryScan, MaskWithoutWildcardLeavesTheProgressAtZero)
{
    start_sim("meter primary=9 secondary=22345678ABCD0107 delay=50\n");
    start_service();
    start_secondary("22345678ABCD0107");
    int running_polls = 0;
    for (int i = 0; i < 2000; i++) {
        std::string out = status();
        if (out == status_reply(0, "0.000000"))
            break;
        EXPECT_EQ(out, status_reply(2, "0.000000"));
        // How many polls catch the scan running depends on timing, so the number is recorded with
        // the test result and not checked.
        running_polls++;
    }
    EXPECT_EQ(probes(), 1);
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{9, "22345678ABCD0107", 0}}));
    RecordProperty("running_polls", running_polls);
}

// The two meters differ only at position 7. Mask 123456FFABCD0107 therefore collides at digit 7 of
// position 6 and descends once; a full search takes 8 + 10 + 2 = 20 probes.
const std::string prefix_bus = "meter primary=1 secondary=12345670ABCD0107 delay=50\n"
                               "meter primary=2 secondary=12345671ABCD0107 delay=50\n";

TEST_F(SecondaryScan, CancelDuringADescentEndsTheWholeSearch)
{
    start_sim(prefix_bus);
    start_service();
    start_secondary("123456FFABCD0107");
    // The collision is logged after the eighth probe, as the descent starts, so the stop arrives
    // with probes left on both levels.
    ASSERT_TRUE(wait_log(collision_line));
    EXPECT_EQ(call("stop").out, result_reply(0, "OK"));
    int at_stop = probes();
    wait_scan_end(0, "Ended secondary scan");
    // The probe under way finishes; no level probes after it.
    EXPECT_LE(probes(), at_stop + 1);
    // A complete search would reach 20, so this shows that the level above did not carry on with
    // digits 8 and 9 either.
    EXPECT_LT(probes(), 20);
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
    EXPECT_EQ(status(), status_reply(0, "0.000000"));
}

// The tenth line open fails: the descent level (position 7, digit 1) ends,
// the level above goes on with digits 8 and 9, and the scan's result is 0.
TEST_F(SecondaryScan, LineFailingDuringADescentWindsUpLevelByLevel)
{
    start_sim(prefix_bus);
    // Nine opens succeed: digits 0 to 7 at position 6, then digit 0 of the descent. The next one,
    // for 12345671ABCD0107, fails, so that mask is missing from the probes below and meter 2 gets
    // no row.
    start_service(60, {"PLATFORM_FAULTS=mbus_connect@9*1"});
    start_secondary("123456FFABCD0107");
    wait_scan_end(0, "Ended secondary scan");
    EXPECT_EQ(probed_masks(), join({digits_at("123456FFABCD0107", 6, '0', '7'),
                                    {"12345670ABCD0107"},
                                    digits_at("123456FFABCD0107", 6, '8', '9')}));
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{1, "12345670ABCD0107", 0}}));
    std::vector<std::string> failures = log_lines(log(), 3);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), "Failed to open M-Bus serial device");
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{}) << "the search still returns 0";
    EXPECT_EQ(log_lines(log(), 1).back(), "Ended secondary scan");
}

} // namespace
