// Answers that arrive after their window, with the meters played in the test
// itself: each request is answered the moment the library has put it on the
// line, except the answers the case holds back until the receive waiting for
// them has given up (its silent poll). So every late answer is late for
// sure, whatever the machine's load: it belongs to its own request, which is
// sent again rather than the answer being read by the next one.
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <platform_fault.h>

#include "bus.h"
#include "communication/communication.h"
#include "database/database.h"
#include "support.h"

namespace
{

using Rows = std::vector<FoundRow>;
using Lines = std::vector<std::string>;
using Gaps = std::vector<std::pair<std::string, std::string>>;

// Whether output `index` of the bus's answer to the `nth` request `key`
// ("ping 1", "select 2FFFFFFFFFFFFFFF", "read 253") comes late.
using LateRule = std::function<bool(const std::string &key, int nth, size_t index)>;

// Names a request for the late rules and the counts in requests_. The frame count bit is not part
// of the name, so a read repeated with the bit toggled counts as the same request. A long frame
// with fewer than 8 data bytes gets the empty key.
std::string request_key(const mbus_frame &f)
{
    char key[40] = "";
    if (f.type == MBUS_FRAME_TYPE_SHORT && f.control == MBUS_CONTROL_MASK_SND_NKE) {
        snprintf(key, sizeof key, "ping %d", f.address);
    } else if (f.type == MBUS_FRAME_TYPE_SHORT) {
        // Every short frame that is not SND_NKE lands here, whatever its control byte.
        snprintf(key, sizeof key, "read %d", f.address);
    } else if (f.data_size >= 8) {
        // The ident travels lowest byte first, so its four bytes are printed backwards and the
        // other four as they come: 11 11 11 21 24 40 01 07 gives "select 2111111124400107".
        const unsigned char *d = f.data;
        snprintf(key, sizeof key, "select %02X%02X%02X%02X%02X%02X%02X%02X", d[3], d[2], d[1], d[0],
                 d[4], d[5], d[6], d[7]);
    }
    return key;
}

class LateAnswers : public testing::Test
{
  protected:
    // The test bodies also call this between cases, so whatever one case leaves in the bus,
    // buffers, counts and store has to be reset here. late_ is not: each case sets it through
    // meters().
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        shm_unlink("/mbus_connection_state");
        std::ofstream(com_filter_path) << "1";
        platform_fault_clear();
        set_log_level(3);
        ASSERT_TRUE(open_test_line(&line_));
        // answer() reads until nothing is left; on a blocking master that last read would hang the
        // test.
        ASSERT_EQ(fcntl(line_.master, F_SETFL, O_NONBLOCK), 0);
        // symlink() fails on a path that exists, so a leftover link has to go first.
        unlink("/dev/mbus");
        ASSERT_EQ(symlink(ptsname(line_.master), "/dev/mbus"), 0);
        control_.cancel.store(false);
        control_.progress.store(0.0f);
        outcome_ = ScanOutcome{};
        control_.outcome = &outcome_;
        bus_ = SimBus{};
        rx_.clear();
        held_.clear();
        requests_.clear();
        ASSERT_EQ(com_init(&link_, 2400, 1, 'e', 100), 0);
        ASSERT_EQ(db_init(&store_, false), 0);
        ASSERT_EQ(db_clear_found_devices(&store_), 0);
        // The hooks go in last, because answer() works on the bus and buffers reset above.
        set_sent_hook([this] { answer(); });
        // A poll result of 0 means that nothing came in time. Only then do the held bytes go out,
        // and clearing them sends each answer once. The hook does not ask who polled: the first
        // silent poll after an answer was held releases it.
        set_poll_hook([this](int rc) {
            if (rc == 0 && !held_.empty()) {
                write_bytes(line_.master, held_);
                held_.clear();
            }
        });
    }
    void TearDown() override
    {
        // Both hooks capture this fixture, so they are removed before the store, link and line
        // they lead to are closed.
        set_sent_hook(nullptr);
        set_poll_hook(nullptr);
        record_calls(false);
        db_deinit(&store_);
        com_deinit(&link_);
        close_test_line(&line_);
        unlink("/dev/mbus");
        set_log_level(3);
    }
    // The meters of `scenario`, late by `rule`.
    void meters(const std::string &scenario, LateRule rule)
    {
        std::string error;
        ASSERT_TRUE(scenario_parse(scenario, bus_.scenario, error)) << error;
        // Not reached when the scenario fails to parse: the assertion returns from this helper
        // alone, and the test goes on with the previous rule.
        late_ = std::move(rule);
    }
    // Answers every request the library has just sent.
    void answer()
    {
        unsigned char buf[512];
        for (ssize_t n; (n = read(line_.master, buf, sizeof buf)) > 0;)
            rx_.insert(rx_.end(), buf, buf + n);
        while (!rx_.empty()) {
            mbus_frame f{};
            // Zero means a whole frame, a positive result the bytes still missing, a negative one
            // that no frame starts here. An incomplete request stays in rx_ until the next call
            // brings the rest.
            const int missing = mbus_parse(&f, rx_.data(), rx_.size());
            if (missing > 0)
                break;
            if (missing < 0) {
                // Dropping a single byte and parsing again finds the next frame start without
                // skipping a request behind the bad byte.
                rx_.erase(rx_.begin());
                continue;
            }
            // A long frame has 6 bytes around its counted part: four of header, the checksum and
            // the stop byte. A selection with length 0x0B thus takes 11 + 6 = 17 bytes.
            const size_t length = f.type == MBUS_FRAME_TYPE_SHORT ? 5 : f.length1 + 6u;
            const std::string key = request_key(f);
            // Counted before the rule is asked, so the first request of a key has nth 1.
            const int nth = ++requests_[key];
            const SimReaction r = bus_react(bus_, f);
            std::vector<unsigned char> now;
            for (size_t i = 0; i < r.outputs.size(); i++) {
                // The rule decides output by output, so of two meters answering one request, the
                // first can be on time and the second held.
                std::vector<unsigned char> &to = late_(key, nth, i) ? held_ : now;
                to.insert(to.end(), r.outputs[i].bytes.begin(), r.outputs[i].bytes.end());
            }
            write_bytes(line_.master, now);
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(length));
        }
    }
    Lines lines(LogCapture &log)
    {
        return log.lines_matching({"<0>Found", "<0>No response", "<0>Collision", "<0>collision",
                                   "<0>Answers", "<3>", "<4>"});
    }
    Gaps gaps() const
    {
        Gaps out;
        // Bounded by the array as well as the count, so a count beyond scan_gap_max reads nothing
        // past the end.
        for (int i = 0; i < outcome_.gap_count && i < scan_gap_max; i++)
            out.emplace_back(outcome_.gaps[i].what, outcome_.gaps[i].why);
        return out;
    }

    TestLine line_;
    SimBus bus_;
    LateRule late_;
    // rx_ holds request bytes not yet parsed, held_ the answers waiting for a silent poll.
    std::vector<unsigned char> rx_, held_;
    std::map<std::string, int> requests_;
    MbusLink link_{};
    FoundDeviceStore store_{};
    ScanControl control_{};
    ScanOutcome outcome_{};
};

} // namespace

TEST_F(LateAnswers, PrimaryScanPingsTheLateAddressAgain)
{
    // In the first case ping 1 is held at nth 1 and answered in time at nth 2. In the other two
    // the rule holds something back at all three pings, hence two repeat lines; what differs is
    // whether an answer also came in time, which makes a collision instead of a gap.
    struct Case {
        const char *label;
        std::string bus;
        LateRule late;
        Rows rows;
        Lines lines;
        Gaps gaps;
    } cases[] = {
        {"late once: found at its own address, not at the next",
         "meter primary=1\n",
         [](const std::string &key, int nth, size_t) { return key == "ping 1" && nth == 1; },
         {{1, "", 0}},
         {"<0>Answers at address 1 came after their window, pinging it again",
          "<0>Found a M-Bus device at address 1", "<0>No response from device: 2"},
         {}},
        {"late every time: no row anywhere, the address named",
         "meter primary=1\n",
         [](const std::string &key, int, size_t) { return key == "ping 1"; },
         {},
         {"<0>Answers at address 1 came after their window, pinging it again",
          "<0>Answers at address 1 came after their window, pinging it again",
          "<0>No response from device: 1", "<0>No response from device: 2"},
         {{"address 1", "answers only after the response timeout"}}},
        {"a second meter answering late at one address: a collision",
         "meter primary=1\nmeter primary=1\n",
         [](const std::string &, int, size_t index) { return index == 1; },
         {{1, "", 1}},
         {"<0>Answers at address 1 came after their window, pinging it again",
          "<0>Answers at address 1 came after their window, pinging it again",
          "<0>Collision at address 1", "<0>No response from device: 2"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        meters(c.bus, c.late);
        set_log_level(0);
        LogCapture log;
        EXPECT_EQ(com_run_primary_scan(&link_, &store_, &control_, 1, 2), 0);
        set_log_level(3);
        EXPECT_EQ(lines(log), c.lines);
        EXPECT_EQ(found_rows(), c.rows);
        EXPECT_EQ(gaps(), c.gaps);
        // Bytes still held would mean that the late answer never reached the line and the case
        // proved nothing.
        EXPECT_TRUE(held_.empty()) << "every late answer was sent";
        // Gives the next case a fresh line, store and counts. The closing SetUp leaves a live
        // fixture for the TearDown that the framework runs itself.
        TearDown();
        SetUp();
    }
}

TEST_F(LateAnswers, SecondarySearchProbesTheLateMaskAgain)
{
    const std::string late_probe = "<0>Answers to mask 2FFFFFFFFFFFFFFF came after their window, "
                                   "probing it again";
    struct Case {
        const char *label;
        std::string bus;
        LateRule late;
        // -1 leaves the counts unchecked.
        int probes_of_2; // probes of 2FFFFFFFFFFFFFFF
        Rows rows;
        Gaps gaps;
    } cases[] = {
        {"a late acknowledgement once: the meter found under its own mask",
         "meter primary=7 secondary=2111111124400107\n",
         [](const std::string &key, int nth, size_t) {
             return key == "select 2FFFFFFFFFFFFFFF" && nth == 1;
         },
         2,
         {{7, "2111111124400107", 0}},
         {}},
        {"late every time: named with its mask",
         "meter primary=7 secondary=2111111124400107\n",
         [](const std::string &key, int, size_t) { return key == "select 2FFFFFFFFFFFFFFF"; },
         3,
         {},
         {{"2FFFFFFFFFFFFFFF", "answers only after the response timeout"}}},
        {"a second meter's late acknowledgement: a collision, narrowed to both",
         "meter primary=7 secondary=2111111124400107\nmeter primary=8 secondary=2222222224400107\n",
         [](const std::string &key, int, size_t index) {
             return key == "select 2FFFFFFFFFFFFFFF" && index == 1;
         },
         -1,
         {{7, "2111111124400107", 0}, {8, "2222222224400107", 0}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        meters(c.bus, c.late);
        set_log_level(0);
        LogCapture log;
        EXPECT_EQ(com_run_secondary_scan(&link_, &store_, &control_, "FFFFFFFFFFFFFFFF"), 0);
        set_log_level(3);
        const Lines seen = lines(log);
        if (c.probes_of_2 > 0) {
            EXPECT_EQ(requests_["select 2FFFFFFFFFFFFFFF"], c.probes_of_2);
            // Each probe after the first is announced by one line: 2 probes give 1, 3 give 2.
            EXPECT_EQ(count_lines(seen, late_probe), c.probes_of_2 - 1);
        }
        EXPECT_EQ(found_rows(), c.rows);
        EXPECT_EQ(gaps(), c.gaps);
        EXPECT_EQ(requests_["select 3FFFFFFFFFFFFFFF"], 1) << "the search went on";
        TearDown();
        SetUp();
    }
}
