// The secondary address scan against the simulator, with a real store: the
// probes in their order, rows, progress, the descent on a collision and how
// an early end spreads through the levels.
#include <vector>

#include "link_fixture.h"
#include "support/masks.h"

namespace
{

using Rows = std::vector<FoundRow>;
using Lines = std::vector<std::string>;

// Most tests compare this text whole, with its level prefix; EarlyEnds only asks that a captured
// line begin with it.
constexpr const char *collision_line =
    "<0>collision, more than one device matching, restrict the search mask further";

// Picks the probes out of the call record, which also holds other wrapped calls such as poll and
// close. The prefix is six characters long, so "probe:12345678ABCD0107" becomes
// "12345678ABCD0107". Turning recording on empties the record, so the result belongs to the latest
// run.
std::vector<std::string> probes()
{
    std::vector<std::string> out;
    for (const std::string &c : recorded_calls())
        if (c.rfind("probe:", 0) == 0)
            out.push_back(c.substr(6));
    return out;
}

// The ten masks of one wildcard position, `head` before it and `tail` behind.
std::vector<std::string> ten(const std::string &head, const std::string &tail)
{
    // The F only holds the place of the wildcard, whose position is the length of `head`: "12"
    // with a tail of 13 characters gives 2 + 1 + 13 = 16 characters and position 2.
    return digits_at(head + 'F' + tail, head.size());
}

// `mask` is the mask of the level that was searching, not the probe that matched: the probe
// 22345678ABCD0107 is reported under F2345678ABCD0107.
std::string found(const std::string &address, int primary, const std::string &mask)
{
    return "<0>Found a device on secondary address " + address +
           " [primary address: " + std::to_string(primary) + "] [using address mask " + mask + "]";
}

class SecondaryScan : public LinkFixture
{
  protected:
    // Runs the scan at level 0 and returns its result; probes and lines kept.
    int run(const char *mask, ScanControl *control)
    {
        // The result lines carry level 0 and the start and end lines level 1, so the level has to
        // be lowered from the usual 3 before the scan.
        set_log_level(0);
        LogCapture log;
        record_calls(true);
        const int rc = com_run_secondary_scan(&link_, &store_, control, mask);
        record_calls(false);
        set_log_level(3);
        // Other level 0 lines are dropped, so a test can compare the complete list without
        // depending on debug output.
        lines_ = log.lines_matching({"<0>Found", "<0>collision", "<1>", "<3>", "<4>"});
        return rc;
    }
    Lines lines_;
};

} // namespace

TEST_F(SecondaryScan, WorkedExample)
{
    // Two meters with one address collide under digit 1 down to the last
    // position; the meter under digit 2 is found.
    start("meter primary=1 secondary=12345678ABCD0107\n"
          "meter primary=2 secondary=12345678ABCD0107\n"
          "meter primary=7 secondary=22345678ABCD0107\n");
    std::vector<float> seen;
    // The hook runs before the real probe, so each value is the progress at the moment a probe
    // goes out: eleven probes, eleven values.
    set_probe_hook([&](const char *) { seen.push_back(control_.progress.load()); });
    EXPECT_EQ(run("F2345678ABCD0107", &control_), 0);
    const std::vector<std::string> all = ten("", "2345678ABCD0107");
    // The collision under digit 1 descends with 12345678ABCD0107, which has no wildcard left. That
    // mask is therefore probed once more as it stands, collides again and gives the second
    // collision line.
    EXPECT_EQ(probes(), join({{all[0], all[1], all[1]}, {all.begin() + 2, all.end()}}));
    EXPECT_EQ(lines_,
              (Lines{"<1>Starting secondary scan", collision_line, collision_line,
                     found("22345678ABCD0107", 7, "F2345678ABCD0107"), "<1>Ended secondary scan"}));
    // The two meters that collide to the end leave no row; only primary 7 is stored.
    EXPECT_EQ(found_rows(), (Rows{{7, "22345678ABCD0107", 0}}));
    // The descent under digit 1 already shows 0.2.
    EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.1f, 0.2f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f,
                                        0.9f}));
    EXPECT_EQ(control_.progress.load(), 1.0f);
}

TEST_F(SecondaryScan, MasksAndTheirProbes)
{
    struct Case {
        const char *label;
        std::string scenario;
        const char *mask;
        std::vector<std::string> probes;
        Rows rows;
        // Only a wildcard at position 0 moves the progress in these rows; with a fixed first digit
        // the starting value stays.
        float progress; // starts at 0.25
    } cases[] = {
        {"all wild on an empty bus: ten probes",
         "",
         "FFFFFFFFFFFFFFFF",
         ten("", "FFFFFFFFFFFFFFF"),
         {},
         1.0f},
        {"lower-case f is wild like F",
         "meter primary=4 secondary=31000000ABCD0107\n",
         "ffffffffffffffff",
         ten("", "fffffffffffffff"),
         {{4, "31000000ABCD0107", 0}},
         1.0f},
        {"no wildcard: one probe of the mask, progress untouched",
         "meter primary=5 secondary=12345678ABCD0107\n",
         "12345678ABCD0107",
         {"12345678ABCD0107"},
         {{5, "12345678ABCD0107", 0}},
         0.25f},
        {"fixed head: the first wildcard tries 0 to 9, progress untouched",
         "meter primary=6 secondary=12345678ABCD0107\n",
         "1234567FABCD0107",
         ten("1234567", "ABCD0107"),
         {{6, "12345678ABCD0107", 0}},
         0.25f},
        {"letters A to E are never substituted",
         "meter primary=3 secondary=A2345678ABCD0107\n",
         "FFFFFFFFFFFFFFFF",
         ten("", "FFFFFFFFFFFFFFF"),
         {},
         1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        start(c.scenario);
        // The scan counts in tenths, so 0.25 can be told apart both from a reset to 0 and from any
        // step it writes.
        control_.progress.store(0.25f);
        EXPECT_EQ(run(c.mask, &control_), 0);
        EXPECT_EQ(probes(), c.probes);
        EXPECT_EQ(found_rows(), c.rows);
        EXPECT_EQ(control_.progress.load(), c.progress);
        // The framework sets the fixture up once per test, not per row. Doing it by hand keeps the
        // meters and found rows of one case out of the next, and the last SetUp pairs with the
        // framework's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(SecondaryScan, DescentFindsMetersSharingAPrefix)
{
    // The addresses first differ at position 2, 3 against 4, so the masks 1F.. and 12F.. still
    // match both meters.
    start("meter primary=11 secondary=12345678ABCD0107\n"
          "meter primary=12 secondary=12445678ABCD0107\n");
    EXPECT_EQ(run("FFFFFFFFFFFFFFFF", &control_), 0);
    // Position 0 collides under 1, position 1 under 2; position 2 then tells
    // the two apart, each found under the mask of its level.
    const std::vector<std::string> expected =
        join({{"0FFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFF"},
              {"10FFFFFFFFFFFFFF", "11FFFFFFFFFFFFFF", "12FFFFFFFFFFFFFF"},
              ten("12", "FFFFFFFFFFFFF"),
              {"13FFFFFFFFFFFFFF", "14FFFFFFFFFFFFFF", "15FFFFFFFFFFFFFF", "16FFFFFFFFFFFFFF",
               "17FFFFFFFFFFFFFF", "18FFFFFFFFFFFFFF", "19FFFFFFFFFFFFFF"},
              {"2FFFFFFFFFFFFFFF", "3FFFFFFFFFFFFFFF", "4FFFFFFFFFFFFFFF", "5FFFFFFFFFFFFFFF",
               "6FFFFFFFFFFFFFFF", "7FFFFFFFFFFFFFFF", "8FFFFFFFFFFFFFFF", "9FFFFFFFFFFFFFFF"}});
    // The order is depth first: a level tries all its digits before the one above goes on with its
    // next. Three levels of ten digits make 30 probes.
    EXPECT_EQ(probes(), expected);
    EXPECT_EQ(lines_, (Lines{"<1>Starting secondary scan", collision_line, collision_line,
                             found("12345678ABCD0107", 11, "12FFFFFFFFFFFFFF"),
                             found("12445678ABCD0107", 12, "12FFFFFFFFFFFFFF"),
                             "<1>Ended secondary scan"}));
    EXPECT_EQ(found_rows(),
              (Rows{{11, "12345678ABCD0107", 0}, {12, "12445678ABCD0107", 0}}));
}

TEST_F(SecondaryScan, EarlyEnds)
{
    // The addresses part at position 1, so 12F.. and 13F.. would find both meters. Each case ends
    // the descent before 12F.., which is why no row is expected.
    const std::string scenario = "meter primary=11 secondary=12345678ABCD0107\n"
                                 "meter primary=12 secondary=13345678ABCD0107\n";
    // The search probes 0F.., 1F.. (a collision), then 10F.., 11F.. under it.
    struct Case {
        const char *label;
        const char *fault; // nullptr: a stop request during the third probe
        // `after` calls succeed before the fault sets in, and `count` is how many then fail, with
        // -1 for all of them. With 3 and 1 the fourth probe, 11F.., fails and the fifth works
        // again.
        int after, count;
        std::vector<std::string> probes;
        Lines lines;
    } cases[] = {
        {"a cancel during the descent: no further probe anywhere",
         nullptr,
         0,
         0,
         {"0FFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFF", "10FFFFFFFFFFFFFF"},
         {"<1>Starting secondary scan", collision_line, "<1>Ended secondary scan"}},
        {"the line fails during the descent and stays so: each level ends once",
         "mbus_connect",
         3,
         -1,
         {"0FFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFF", "10FFFFFFFFFFFFFF"},
         {"<1>Starting secondary scan", collision_line,
          "<3>Failed to connect: ", "<3>Failed to open M-Bus serial device",
          "<3>Failed to connect: ", "<3>Failed to open M-Bus serial device",
          "<1>Ended secondary scan"}},
        {"a probe fails in the descent: that level ends naming its mask, the one above goes on",
         "mbus_probe_secondary_address",
         3,
         1,
         join({{"0FFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFF", "10FFFFFFFFFFFFFF", "11FFFFFFFFFFFFFF"},
               {"2FFFFFFFFFFFFFFF", "3FFFFFFFFFFFFFFF", "4FFFFFFFFFFFFFFF", "5FFFFFFFFFFFFFFF",
                "6FFFFFFFFFFFFFFF", "7FFFFFFFFFFFFFFF", "8FFFFFFFFFFFFFFF", "9FFFFFFFFFFFFFFF"}}),
         {"<1>Starting secondary scan", collision_line,
          "<3>Failed to probe secondary address [1FFFFFFFFFFFFFFF].", "<1>Ended secondary scan"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        start(scenario);
        int seen = 0;
        if (c.fault == nullptr) {
            set_probe_hook([&](const char *) {
                // The request arrives before the third probe is passed on, so 10F.. is still in
                // the record and nothing follows it.
                if (++seen == 3)
                    control_.cancel.store(true);
            });
        } else {
            platform_fault_set(c.fault, c.after, c.count);
        }
        // An early end is not reported through the result: it is 0 in all three cases.
        EXPECT_EQ(run("FFFFFFFFFFFFFFFF", &control_), 0);
        // Hook and faults live outside the fixture, and the hook refers to the local `seen`. They
        // are cleared before the ASSERT below, which can leave the test at once.
        set_probe_hook(nullptr);
        platform_fault_clear();
        EXPECT_EQ(probes(), c.probes);
        // The loop uses one index for both lists, so their sizes must agree first.
        ASSERT_EQ(lines_.size(), c.lines.size()) << testing::PrintToString(lines_);
        // Expected lines are compared as beginnings because the connect error goes on with a text
        // that the table leaves open.
        for (size_t i = 0; i < lines_.size(); i++)
            EXPECT_EQ(lines_[i].rfind(c.lines[i], 0), 0u) << lines_[i];
        EXPECT_TRUE(found_rows().empty());
        TearDown();
        SetUp();
    }
}

TEST_F(SecondaryScan, MaskLengthAndNoControl)
{
    start("meter primary=8 secondary=12345678ABCD0107\n");
    struct Case {
        const char *label;
        const char *mask;
    } bad[] = {{"15 characters", "FFFFFFFFFFFFFFF"},
               {"17 characters", "FFFFFFFFFFFFFFFFF"},
               {"empty", ""}};
    for (const Case &c : bad) {
        SCOPED_TRACE(c.label);
        // The result is 15 for every wrong length, also for 17 characters and none, so it is not
        // the length of the mask.
        EXPECT_EQ(run(c.mask, &control_), 15);
        // This is the only line: the length is checked before the scan announces its start, and no
        // probe goes out.
        EXPECT_EQ(lines_, Lines{std::string("<4>Incorrect secondary address mask '") + c.mask +
                                "': Length is not 16"});
        EXPECT_TRUE(probes().empty());
    }
    // Without a control: the whole search, no progress.
    EXPECT_EQ(run("FFFFFFFFFFFFFFFF", nullptr), 0);
    // A single meter causes no collision, so one level of ten digits is the whole search.
    EXPECT_EQ(probes().size(), 10u);
    EXPECT_EQ(found_rows(), (Rows{{8, "12345678ABCD0107", 0}}));
}

TEST(SecondaryScanDeath, MissingMaskStopsTheProcess)
{
    // The check of the mask comes before any use of the link or store, so an empty link and a null
    // store are enough. The expected text is that of a failed assert, which a build with NDEBUG
    // would not contain.
    MbusLink link{};
    EXPECT_DEATH(com_run_secondary_scan(&link, nullptr, nullptr, nullptr), "mask != NULL");
}
