// Both scans on faulty lines against the simulator, with a real store: on a
// line that echoes the master's bytes they probe, find and log what they do
// on a clean line; a secondary search whose collisions would need more
// devices than a bus carries stops with one line, keeping its rows.
#include <cstring>
#include <vector>

#include "link_fixture.h"
#include "support/masks.h"

namespace
{

using Rows = std::vector<FoundRow>;
using Lines = std::vector<std::string>;

constexpr const char *noisy_line_prefix = "<3>Line too noisy to search: the collisions would need "
                                          "more than 250 devices, secondary scan stopped at mask ";
constexpr const char *garbage_line = "<3>M-Bus layer failed to receive complete data";

// What one scan did: the probed masks (secondary) or pinged addresses'
// outcomes, the rows and the log lines that say what was found.
struct Outcome {
    std::vector<std::string> probes;
    Rows rows;
    Lines lines;
};

class LineFaults : public LinkFixture
{
  protected:
    Outcome secondary(const char *mask)
    {
        Outcome o;
        set_log_level(0);
        LogCapture log;
        record_calls(true);
        EXPECT_EQ(com_run_secondary_scan(&link_, &store_, &control_, mask), 0);
        record_calls(false);
        set_log_level(3);
        for (const std::string &c : recorded_calls())
            if (c.rfind("probe:", 0) == 0)
                o.probes.push_back(c.substr(6));
        o.rows = found_rows();
        o.lines = log.lines_matching({"<0>Found", "<0>collision", "<1>", "<3>", "<4>"});
        return o;
    }
    Outcome primary(int first, int last)
    {
        Outcome o;
        set_log_level(0);
        LogCapture log;
        EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, first, last), 0);
        set_log_level(3);
        o.rows = found_rows();
        o.lines =
            log.lines_matching({"<0>Found", "<0>No response", "<0>Collision", "<1>", "<3>", "<4>"});
        return o;
    }
    // Runs `scan` on the scenario as it is and again with the line echoing
    // (at line speed too); the echoing runs must match the clean one.
    template <typename Scan> void same_on_an_echoing_line(const std::string &scenario, Scan scan)
    {
        start(scenario);
        const Outcome clean = scan();
        EXPECT_FALSE(clean.rows.empty()) << "the clean line finds something";
        for (const char *line : {"echo on\n", "echo on\npace on\n"}) {
            SCOPED_TRACE(line);
            restart(line + scenario);
            ASSERT_EQ(db_clear_found_devices(&store_), 0);
            const Outcome echoing = scan();
            EXPECT_EQ(echoing.probes, clean.probes);
            EXPECT_EQ(echoing.rows, clean.rows);
            EXPECT_EQ(echoing.lines, clean.lines);
        }
    }
};

// Single meters and two sharing primary address 3.
const std::string busy_bus = "meter primary=11 secondary=12345678ABCD0107\n"
                             "meter primary=12 secondary=12445678ABCD0107\n"
                             "meter primary=3 secondary=30000001ABCD0107\n"
                             "meter primary=3 secondary=30000001ABCD0107\n"
                             "meter primary=7 secondary=71000000ABCD0107\n";

} // namespace

TEST_F(LineFaults, SecondaryScanOnAnEchoingLineProbesAndFindsAsOnACleanOne)
{
    struct Case {
        const char *label;
        std::string scenario;
        const char *mask;
    } cases[] = {
        {"descents under shared prefixes",
         "meter primary=11 secondary=12345678ABCD0107\n"
         "meter primary=12 secondary=12445678ABCD0107\n"
         "meter primary=7 secondary=71000000ABCD0107\n",
         "FFFFFFFFFFFFFFFF"},
        {"two meters with one address collide at the last position",
         "meter primary=3 secondary=12345678ABCD0107\n"
         "meter primary=4 secondary=12345678ABCD0107\n"
         "meter primary=9 secondary=22345678ABCD0107\n",
         "F2345678ABCD0107"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        same_on_an_echoing_line(c.scenario, [&] { return secondary(c.mask); });
        TearDown();
        SetUp();
    }
}

TEST_F(LineFaults, PrimaryScanOnAnEchoingLineStoresNoShiftedRows)
{
    // The echo of a ping once passed for its answer, and the meter's E5
    // behind it for the answer to the next address.
    same_on_an_echoing_line(busy_bus, [&] {
        Outcome o = primary(0, 12);
        EXPECT_EQ(o.rows,
                  (Rows{{3, "", 1}, {7, "", 0}, {11, "", 0}, {12, "", 0}}));
        return o;
    });
}

namespace
{

// `count` devices 0000000000000000, 0010000000000000, ...: every probe
// under 0, 1 and 2 finds one or collides over ten.
std::vector<std::string> singles(int count)
{
    std::vector<std::string> out;
    char id[32]; // room for any int: the format is never cut
    for (int i = 0; i < count; i++) {
        snprintf(id, sizeof id, "%03d0000000000000", i);
        out.push_back(id);
    }
    return out;
}

} // namespace

// A bus of 250 devices is searched to its end; a collision that takes the
// devices the search has seen past what a bus carries ends it there. Two
// devices with one address collide at all 16 positions (the letters A to E
// tried behind the ident) yet count only two.
TEST_F(LineFaults, SearchBoundCountsTheDevicesTheCollisionsNeed)
{
    const std::vector<std::string> pair = {"9999999999999999", "9999999999999999"};
    struct Case {
        const char *label;
        std::vector<std::string> devices; // empty: every probe collides
        size_t probes;
        std::string last_probe;
        size_t rows;
        bool too_noisy;
    } cases[] = {
        {"every probe collides: stops once the collisions at the last position pass 250",
         {},
         149,
         "0000000000000085",
         0,
         true},
        {"248 singles and a pair need 250: searched to the end", join({singles(248), pair}), 480,
         "99999999EFFFFFFF", 248, false},
        {"249 singles and a pair need 251: stops when the pair's last collision is counted",
         join({singles(249), pair}), 440, "9999999999999999", 249, true},
    };
    start("");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(db_clear_found_devices(&store_), 0);
        const std::vector<std::string> devices = c.devices;
        set_probe_answer([&](const char *mask, char *matching, int *primary) {
            return devices.empty() ? 2 : scripted_probe(devices, mask, matching, primary);
        });
        const Outcome o = secondary("FFFFFFFFFFFFFFFF");
        set_probe_answer(nullptr);
        EXPECT_EQ(o.probes.size(), c.probes);
        ASSERT_FALSE(o.probes.empty());
        EXPECT_EQ(o.probes.back(), c.last_probe);
        EXPECT_EQ(o.rows.size(), c.rows);
        Lines failures;
        for (const std::string &l : o.lines)
            if (l.rfind("<3>", 0) == 0 || l.rfind("<4>", 0) == 0)
                failures.push_back(l);
        if (c.too_noisy) {
            EXPECT_EQ(failures, Lines{noisy_line_prefix + c.last_probe});
        } else {
            EXPECT_EQ(failures, Lines{});
        }
        EXPECT_EQ(o.lines.front(), "<1>Starting secondary scan");
        EXPECT_EQ(o.lines.back(), "<1>Ended secondary scan");
    }
}

// Garbage about every 2 ms from the seventh request on (two wake-up pings,
// then the probes under 0 and 1 and their reads): the two meters are found,
// every later probe sees garbage, and the search ends by itself.
TEST_F(LineFaults, SecondaryScanOnAGarbageLineEndsByItselfKeepingItsRows)
{
    start("meter primary=1 secondary=01234567ABCD0107\n"
          "meter primary=2 secondary=11234567ABCD0107\n"
          "noise interval=2 seed=5 request=7\n");
    const Outcome o = secondary("FFFFFFFFFFFFFFFF");
    EXPECT_EQ(o.rows, (Rows{{1, "01234567ABCD0107", 0}, {2, "11234567ABCD0107", 0}}));
    ASSERT_GE(o.probes.size(), 3u);
    EXPECT_EQ(o.probes[2], "2FFFFFFFFFFFFFFF");
    // A line that never falls quiet ends the search at the third attempt of
    // the first probe that meets it: far below what any line can cost.
    EXPECT_LE(o.probes.size(), 27635u);
    RecordProperty("probes", static_cast<int>(o.probes.size()));
    Lines noisy;
    for (const std::string &l : o.lines) {
        if (l.rfind("<3>Line too noisy", 0) == 0) {
            noisy.push_back(l);
        } else if (l.rfind("<3>", 0) == 0) {
            EXPECT_EQ(l, garbage_line);
        }
    }
    EXPECT_EQ(noisy, Lines{noisy_line_prefix + o.probes.back()});
    EXPECT_EQ(o.lines.back(), "<1>Ended secondary scan");
    EXPECT_EQ(control_.progress.load(), 0.3f) << "stopped under digit 2";
}

// Garbage about every 2 ms from the first ping on: no address has a quiet
// line around it, and after three in a row the scan gives up on the line,
// saying where, rather than filling the range with collisions of noise.
TEST_F(LineFaults, PrimaryScanOnAGarbageLineStopsAfterThreeAddresses)
{
    ScanOutcome outcome{};
    control_.outcome = &outcome;
    start("meter primary=1\nnoise interval=2 seed=5 request=3\n");
    set_log_level(0);
    LogCapture log;
    EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 0, 250), 0);
    set_log_level(3);
    Lines stops;
    for (const std::string &l : log.lines_matching({"<3>Line", "<1>"}))
        stops.push_back(l);
    EXPECT_EQ(stops, (Lines{"<1>Starting primary scan",
                            "<3>Line too noisy to scan: no quiet line around 3 addresses in a row, "
                            "primary scan stopped at address 2",
                            "<1>Ended primary scan"}));
    EXPECT_EQ(control_.progress.load(), 3.0f / 251);
    ASSERT_EQ(outcome.gap_count, 4);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(std::string(outcome.gaps[i].what), "address " + std::to_string(i));
    EXPECT_EQ(std::string(outcome.gaps[3].what), "address 3");
    EXPECT_EQ(std::string(outcome.gaps[3].why),
              "line too noisy: the scan stopped before this address");
}
