// Searches of the real service on buses that once gave short lists: an odd
// meter among ordinary ones, meters sharing an ident, a mask that fixes the
// ident, and a full bus at primary address 0 whose answers queue.
#include <signal.h>

#include "scan_fixture.h"

namespace
{

using namespace harness;

// Runs one complete scan per table row against the simulated bus and compares the stored rows and
// the level-3 log lines with the expected ones. Each row goes through run(), which starts the
// simulator, the service and the scan and waits for the line that ends it, then through the
// comparisons, then through end(), which checks for level-4 lines and stops both processes so that
// the next row starts afresh.
class Search : public QuickLineFixture
{
  protected:
    void run(const std::string &scenario, const std::string &mask)
    {
        start_sim(scenario);
        start_service();
        if (mask.empty())
            start_primary(0, 2);
        else
            start_secondary(mask);
        wait_scan_end(0, mask.empty() ? "Ended primary scan" : "Ended secondary scan");
    }
    void end()
    {
        EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
        EXPECT_EQ(stop(service, SIGTERM), 0);
        stop(sim, SIGTERM);
    }
};

} // namespace

TEST_F(Search, FindsWhatIsThere)
{
    std::string full_bus = "pace on\noverlap frames\n";
    // The idents run from 20000000 to 20000249, so the meters differ although they share address
    // 0. One row with collision flag 1 is expected, and none for addresses 1 and 2.
    for (int i = 0; i < 250; i++)
        full_bus += "meter primary=0 id=" + std::to_string(20000000 + i) + "\n";
    struct Row {
        const char *label;
        std::string scenario;
        std::string mask; // empty: a primary scan of 0 to 2
        std::vector<FoundRow> rows;
        std::vector<std::string> errors; // at level 3
    } rows[] = {
        {"a fixed-structure meter between two ordinary ones",
         "meter primary=1 secondary=1111111124400107\n"
         "meter primary=2 secondary=2222222224400107 ci=73\n"
         "meter primary=3 secondary=3333333324400107\n",
         "FFFFFFFFFFFFFFFF",
         {{1, "1111111124400107", 0}, {3, "3333333324400107", 0}},
         {"Failed to probe secondary address [FFFFFFFFFFFFFFFF]."}},
        {"three meters with one ident, two makers, two media",
         "meter primary=1 secondary=12345678C5140007\n"
         "meter primary=2 secondary=12345678C5140006\n"
         "meter primary=3 secondary=123456782D2C1B04\n",
         "12345678FFFFFFFF",
         {{3, "123456782D2C1B04", 0}, {2, "12345678C5140006", 0}, {1, "12345678C5140007", 0}},
         {}},
        {"a fixed ident and a maker whose code starts with C, comparing whole fields",
         "meter primary=4 secondary=12345678C5140007 match=field\n",
         "12345678FFFFFFFF",
         {{4, "12345678C5140007", 0}},
         {}},
        {"250 meters at address 0 answering back to back: no answer left for address 1",
         full_bus,
         "",
         {{0, "", 1}},
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        run(row.scenario, row.mask);
        // Vectors compare in order: the three meters sharing an ident must come back as 3, 2, 1,
        // the reverse of their scenario lines.
        EXPECT_EQ(found_rows(), row.rows);
        EXPECT_EQ(log_lines(log(), 3), row.errors);
        end();
    }
}
