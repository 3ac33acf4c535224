// A full bus: 250 meters at primary address 0, whose acknowledgements arrive
// queued back to back at line speed or merged into one garbled stretch. No
// answer is read by the wrong request, and the search runs to its end; stray
// collisions that a repeat of their probe shows to be noise cost nothing.
#include <cstring>
#include <set>
#include <vector>

#include "search_fixture.h"
#include "support/masks.h"

namespace
{

using Rows = std::vector<FoundRow>;

// 250 meters at primary 0, idents 10000000 to 10000249 (one delivery).
std::string full_bus(const char *overlap)
{
    std::string s = std::string("pace on\noverlap ") + overlap + "\n";
    for (int i = 0; i < 250; i++)
        s += "meter primary=0 id=" + std::to_string(10000000 + i) +
             " man=EFE version=01 medium=07\n";
    return s;
}

class FullBus : public SearchFixture
{
};

} // namespace

TEST_F(FullBus, PrimaryScanTakesEveryAnswerOfAddressZero)
{
    for (const char *overlap : {"frames", "garble"}) {
        SCOPED_TRACE(overlap);
        start(full_bus(overlap), 38400);
        set_log_level(0);
        LogCapture log;
        EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 0, 2), 0);
        set_log_level(3);
        EXPECT_EQ(
            log.lines_matching({"<0>Found", "<0>No response", "<0>Collision"}),
            (std::vector<std::string>{"<0>Collision at address 0", "<0>No response from device: 1",
                                      "<0>No response from device: 2"}));
        EXPECT_EQ(found_rows(), (Rows{{0, "", 1}}));
        next_row();
    }
}

TEST_F(FullBus, SecondarySearchFindsAll250)
{
    for (const char *overlap : {"frames", "garble"}) {
        SCOPED_TRACE(overlap);
        start(full_bus(overlap), 38400);
        EXPECT_EQ(search("FFFFFFFFFFFFFFFF"), 0);
        const Rows rows = found_rows();
        EXPECT_EQ(rows.size(), 250u);
        std::set<std::string> distinct;
        for (const FoundRow &r : rows)
            distinct.insert(r.secondary);
        EXPECT_EQ(distinct.size(), 250u) << "every meter once";
        EXPECT_TRUE(distinct.count("10000000C5140107") && distinct.count("10000249C5140107"));
        for (const std::string &l : lines_)
            EXPECT_NE(l.rfind("<3>Line too noisy", 0), 0u) << l;
        EXPECT_EQ(gaps(), Gaps{});
        next_row();
    }
}

namespace
{

// A scripted bus: a probe's result is how many of `devices` match its mask
// (F wild per character), 2 standing for more than one; the masks in
// `strays` collide once, as a stray byte on the line makes them.
struct ScriptedBus {
    std::vector<std::string> devices;
    std::set<std::string> strays;

    int probe(const char *mask, char *matching, int *primary)
    {
        if (strays.erase(mask) != 0)
            return 2;
        return scripted_probe(devices, mask, matching, primary);
    }
};

} // namespace

// 250 meters and three stray collisions, over a silent mask, over a silent
// level and over a single meter: each is probed once more, found to be
// noise, and counts nothing. The search runs to its end with all 250.
TEST_F(FullBus, StrayCollisionsCostNoDevices)
{
    ScriptedBus bus;
    char id[32];
    for (int i = 0; i < 250; i++) {
        snprintf(id, sizeof id, "%03d0000000000000", i);
        bus.devices.push_back(id);
    }
    bus.strays = {"3FFFFFFFFFFFFFFF", "25FFFFFFFFFFFFFF", "123FFFFFFFFFFFFF"};
    start("");
    set_probe_answer([&](const char *mask, char *matching, int *primary) {
        return bus.probe(mask, matching, primary);
    });
    EXPECT_EQ(search("FFFFFFFFFFFFFFFF"), 0);
    set_probe_answer(nullptr);
    EXPECT_EQ(found_rows().size(), 250u);
    EXPECT_TRUE(bus.strays.empty());
    for (const char *mask : {"3FFFFFFFFFFFFFFF", "25FFFFFFFFFFFFFF", "123FFFFFFFFFFFFF"})
        EXPECT_EQ(count_lines(probes_, mask), 2) << mask << ": probed again";
    for (const std::string &l : lines_)
        EXPECT_NE(l.rfind("<3>", 0), 0u) << l;
    EXPECT_EQ(gaps(), Gaps{});
}
