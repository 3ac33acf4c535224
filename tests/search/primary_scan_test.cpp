// The primary address scan against the simulator, with a real store: the
// classification of each address, rows, progress, cancel and the early end.
#include <vector>

#include "link_fixture.h"

namespace
{

using Rows = std::vector<FoundRow>;
using Lines = std::vector<std::string>;

// The row a primary scan is expected to store: the text field stays empty, and collision is 1 for
// a disturbed or shared address, otherwise 0.
FoundRow row(int primary, int collision)
{
    return {primary, "", collision};
}

class PrimaryScan : public LinkFixture
{
};

} // namespace

TEST_F(PrimaryScan, ClassifiesEachAddress)
{
    struct Case {
        const char *label;
        std::string scenario;
        // Both ends are included: 1 to 4 gives four outcomes. In the last row the meter at 0 lies
        // outside 250 to 250 and is not found.
        int first, last;
        Rows rows;
        Lines outcomes; // level 0 lines of the scan itself
    } cases[] = {
        {"single meters",
         "meter primary=1\nmeter primary=3\n",
         1,
         4,
         {row(1, 0), row(3, 0)},
         {"<0>Found a M-Bus device at address 1", "<0>No response from device: 2",
          "<0>Found a M-Bus device at address 3", "<0>No response from device: 4"}},
        {"a shared address, answers one after the other",
         "overlap frames\nmeter primary=2\nmeter primary=2 delay=20\n",
         2,
         2,
         {row(2, 1)},
         {"<0>Collision at address 2"}},
        {"a shared address, answers garbled into one",
         "overlap garble\nmeter primary=2\nmeter primary=2\n",
         2,
         3,
         {row(2, 1)},
         {"<3>M-Bus layer failed to receive complete data", "<0>Collision at address 2",
          "<0>No response from device: 3"}},
        // Requests 1 and 2 are the wake-up of the fixture; 3 is the ping to 0.
        {"an answer other than an acknowledgement",
         "meter primary=9\nfault noise request=3 bytes=1008000816\n",
         0,
         0,
         {},
         {}},
        {"an acknowledgement behind noise counts as a collision",
         "meter primary=0\nfault noise request=3 bytes=FC\n",
         0,
         0,
         {row(0, 1)},
         {"<3>M-Bus layer failed to receive complete data", "<0>Collision at address 0"}},
        {"the first of the range is 0, the last 250",
         "meter primary=250\nmeter primary=0\n",
         250,
         250,
         {row(250, 0)},
         {"<0>Found a M-Bus device at address 250"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        start(c.scenario);
        // Raised only after start(), so the fixture's own wake-up is not logged at debug level.
        // The link was set up at level 3 and so has no receive trace to mix into the lines.
        set_log_level(0);
        LogCapture log;
        EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, c.first, c.last), 0);
        set_log_level(3);
        Lines lines =
            log.lines_matching({"<0>Found", "<0>No response", "<0>Collision", "<1>", "<3>", "<4>"});
        // Each scan is framed by its two milestones, so a row with empty outcomes still expects
        // these two lines.
        Lines expected = {"<1>Starting primary scan"};
        expected.insert(expected.end(), c.outcomes.begin(), c.outcomes.end());
        expected.push_back("<1>Ended primary scan");
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(found_rows(), c.rows);
        EXPECT_EQ(control_.progress.load(), 1.0f);
        // Each row needs a new simulator, link and store, so the fixture is taken down and set up
        // by hand. The framework's own TearDown then meets an already released link, which
        // com_deinit accepts.
        TearDown();
        SetUp();
    }
}

TEST_F(PrimaryScan, ProgressAndRowsAfterEachAddress)
{
    start("meter primary=1\nmeter primary=3\n");
    std::vector<float> progress; // at the close of each address, before its own
    std::vector<size_t> rows;    // rows another connection sees at that moment
    // The hook runs as the line closes after each address, when its row is already stored but its
    // progress is not yet counted. Address 1 therefore sees 0/5 and one row, address 3 sees 2/5
    // and two rows.
    set_disconnect_hook([&] {
        progress.push_back(control_.progress.load());
        rows.push_back(found_rows().size());
    });
    EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 1, 5), 0);
    // The hook holds references to the local vectors, so it is removed before they go out of
    // scope.
    set_disconnect_hook(nullptr);
    EXPECT_EQ(progress, (std::vector<float>{0.0f, 1.0f / 5, 2.0f / 5, 3.0f / 5, 4.0f / 5}));
    EXPECT_EQ(control_.progress.load(), 1.0f);
    EXPECT_EQ(rows, (std::vector<size_t>{1, 1, 2, 2, 2})) << "each row is stored at once";
    EXPECT_EQ(found_rows(), (Rows{row(1, 0), row(3, 0)}));
}

TEST_F(PrimaryScan, CancelAndNoControl)
{
    start("meter primary=1\nmeter primary=2\n");
    // Cancel set before the start: nothing opened, nothing stored.
    control_.cancel.store(true);
    // A marker value: a scan cancelled before its first address must leave it alone, writing
    // neither 0 nor the final 1.
    control_.progress.store(0.5f);
    record_calls(true);
    {
        set_log_level(0);
        LogCapture log;
        EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 1, 2), 0);
        EXPECT_EQ(log.lines(), (Lines{"<1>Starting primary scan", "<0>canceling scan",
                                      "<1>Ended primary scan"}));
        set_log_level(3);
    }
    record_calls(false);
    EXPECT_EQ(count_recorded("mbus_disconnect"), 0) << "no line opened";
    EXPECT_EQ(control_.progress.load(), 0.5f);
    EXPECT_TRUE(found_rows().empty());

    // A stop during the second address: it is finished, the third not begun.
    control_.cancel.store(false);
    // The scan tests the flag before an address, not during one. Set at the second close, it lets
    // address 2 be stored and counted, giving 2/4 = 0.5, and stops before address 3.
    int closes = 0;
    set_disconnect_hook([&] {
        if (++closes == 2)
            control_.cancel.store(true);
    });
    EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 1, 4), 0);
    set_disconnect_hook(nullptr);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(control_.progress.load(), 0.5f);
    EXPECT_EQ(found_rows(), (Rows{row(1, 0), row(2, 0)}));

    // Without a control every address is handled and nothing is tested.
    ASSERT_EQ(db_clear_found_devices(&store_), 0);
    // control_.cancel is still true here, but the scan gets no control and so runs the full range.
    // Address 3 is silent, which leaves two rows.
    EXPECT_EQ(com_run_primary_scan(&link_, &store_, nullptr, 1, 3), 0);
    EXPECT_EQ(found_rows(), (Rows{row(1, 0), row(2, 0)}));

    // A range the callers exclude (first above last): only the two milestones.
    {
        set_log_level(0);
        LogCapture log;
        // The cancel flag is still set, yet no "canceling scan" is logged: with 5 to 4 there is no
        // address at which it would be tested.
        EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 5, 4), 0);
        EXPECT_EQ(log.lines(), (Lines{"<1>Starting primary scan", "<1>Ended primary scan"}));
        set_log_level(3);
    }
}

TEST_F(PrimaryScan, LineFailingAtTheThirdAddress)
{
    start("meter primary=1\nmeter primary=2\nmeter primary=3\n");
    // Armed after start(), whose own connect is therefore not counted. The connects for addresses
    // 1 and 2 succeed, and those from the third on fail.
    platform_fault_set("mbus_connect", 2, -1);
    LogCapture log;
    EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 1, 5), 16);
    platform_fault_clear();
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << "and no \"Ended primary scan\"";
    // Only the start is compared, because the rest is the library's error text.
    EXPECT_EQ(lines[0].rfind("<3>Failed to connect: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "<3>Failed to open M-Bus serial device");
    EXPECT_EQ(found_rows(), (Rows{row(1, 0), row(2, 0)}));
    // Two of five addresses were finished. An aborted scan keeps that progress and the rows stored
    // so far, and does not jump to 1.
    EXPECT_EQ(control_.progress.load(), 2.0f / 5);
}

TEST_F(PrimaryScan, PingNotSent)
{
    start("meter primary=1\nmeter primary=2\n");
    // The wake-up in start() has already sent its pings, so the single fault hits the ping to
    // address 1. That meter exists but gets no row.
    platform_fault_set("mbus_send_ping_frame", 0, 1);
    LogCapture log;
    EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 1, 2), 0);
    platform_fault_clear();
    const Lines lines = log.lines_matching({"<3>", "<4>"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("<3>Scan failed. Could not send ping frame: ", 0), 0u) << lines[0];
    EXPECT_EQ(found_rows(), Rows{row(2, 0)}) << "the address counts as empty, the scan goes on";
    EXPECT_EQ(control_.progress.load(), 1.0f);
}
