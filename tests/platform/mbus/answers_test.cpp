// The library on the answers real meters give, from mbus-sim's exact bytes:
// long headers in both byte orders, the ACD and DFC bits, address 253, the
// longest frame, the answers without a long header, and a purge that takes
// the acknowledgements of a full bus queued back to back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <mbus/mbus.h>
#include <platform_fault.h>

#include "mbus_test_util.h"
#include "support/sim_process.h"

namespace
{

class MbusAnswers : public ::testing::Test
{
  protected:
    SimProcess sim;
    mbus_handle *h = nullptr;

    void SetUp() override
    {
        if (!std::getenv("RARU_SANDBOX"))
            GTEST_SKIP() << "needs tools/sandbox for /dev/mbus";
        platform_fault_clear();
    }
    void TearDown() override
    {
        mbus_context_free(h);
        h = nullptr;
        sim_stop(sim);
    }
    void open(const std::string &scenario, long baudrate = 2400)
    {
        ASSERT_TRUE(sim_start(sim, scenario, {})) << sim.error;
        h = mbus_context_serial("/dev/mbus");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mbus_context_set_option(h, MBUS_OPTION_RECV_TIMEOUT, 100), 0);
        ASSERT_EQ(mbus_connect(h), 0) << mbus_error_str();
        ASSERT_EQ(mbus_serial_set_baudrate(h, baudrate), 0) << mbus_error_str();
    }
};

// The records of the longest frame: L = FF leaves 240 bytes behind the long
// header, here one manufacturer-specific block (DIF 0F) of filler.
std::vector<uint8_t> longest_records()
{
    std::vector<uint8_t> r = {0x0F};
    r.resize(240, 0x5A);
    return r;
}

std::string meter(int primary, const std::string &secondary, const std::vector<uint8_t> &rsp)
{
    return "meter primary=" + std::to_string(primary) + " secondary=" + secondary +
           " rsp=" + hex_run(rsp) + "\n";
}

} // namespace

TEST_F(MbusAnswers, ProbeReadsWhatRealMetersAnswer)
{
    std::vector<uint8_t> longest = long_header("5555555524400107");
    const std::vector<uint8_t> records = longest_records();
    longest.insert(longest.end(), records.begin(), records.end());
    // Mode 2: the ident and the manufacturer most significant byte first.
    const std::vector<uint8_t> msb = {0x22, 0x22, 0x22, 0x22, 0x2C, 0x2D,
                                      0x1B, 0x04, 0x01, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> fixed = {0x66, 0x66, 0x66, 0x66, 0x03, 0x00, 0xD3, 0x53,
                                        0x45, 0x23, 0x01, 0x00, 0,    0,    0,    0};
    const std::string scenario =
        meter(5, "1234567824400107", long_frame(0x08, 5, 0x72, long_header("1234567824400107"))) +
        meter(9, "222222222D2C1B04", long_frame(0x18, 9, 0x76, msb)) +
        meter(0, "33333333C5140007",
              long_frame(0x28, 0xFD, 0x72, long_header("33333333C5140007"))) +
        meter(7, "44444444B5151002", long_frame(0x38, 7, 0x72, long_header("44444444B5151002"))) +
        meter(8, "5555555524400107", long_frame(0x08, 8, 0x72, longest)) +
        meter(6, "6666666624400107", long_frame(0x08, 6, 0x73, fixed)) +
        meter(4, "7777777724400107", long_frame(0x08, 4, 0x7A, {0x01, 0x00, 0x00, 0x00})) +
        meter(3, "8888888824400107", long_frame(0x08, 3, 0x78, {0x0C, 0x13, 0x45, 0x23})) +
        "meter primary=2 secondary=9999999924400107 read=no\n";
    struct Case {
        const char *label;
        const char *mask;
        int result;
        const char *secondary;
        int primary;
    } cases[] = {
        {"long header, LSB first", "1FFFFFFFFFFFFFFF", 1, "1234567824400107", 5},
        {"long header, MSB first, DFC set", "2FFFFFFFFFFFFFFF", 1, "222222222D2C1B04", 9},
        {"ACD set, answered with address 253", "3FFFFFFFFFFFFFFF", 1, "33333333C5140007", 253},
        {"ACD and DFC set", "4FFFFFFFFFFFFFFF", 1, "44444444B5151002", 7},
        {"the longest frame, L = FF", "5FFFFFFFFFFFFFFF", 1, "5555555524400107", 8},
        {"fixed structure: no long header", "6FFFFFFFFFFFFFFF", -1, "", -1},
        {"short header: no long header", "7FFFFFFFFFFFFFFF", -1, "", -1},
        {"no header at all", "8FFFFFFFFFFFFFFF", -1, "", -1},
        {"acknowledges, never answers the read", "9FFFFFFFFFFFFFFF", -1, "", -1},
    };
    open(scenario);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        char address[17] = {};
        int primary = -1;
        EXPECT_EQ(mbus_probe_secondary_address(h, c.mask, address, &primary), c.result)
            << mbus_error_str();
        EXPECT_STREQ(address, c.secondary);
        EXPECT_EQ(primary, c.primary);
    }
}

// 250 meters at primary 0 answer one ping with acknowledgements that arrive
// back to back at line speed: the purge takes every one of them, and the
// line is quiet for the next request. Once it stopped after 64 frames.
TEST_F(MbusAnswers, PurgeTakesTheQueuedAnswersOfAFullBus)
{
    std::string scenario = "pace on\noverlap frames\n";
    for (int i = 0; i < 250; i++)
        scenario += "meter primary=0 id=" + std::to_string(10000000 + i) + "\n";
    open(scenario, 38400);
    mbus_frame reply;
    std::memset(&reply, 0, sizeof(reply));
    ASSERT_EQ(mbus_send_ping_frame(h, 0, 0), 0) << mbus_error_str();
    ASSERT_EQ(mbus_recv_frame(h, &reply), 0);
    EXPECT_EQ(mbus_frame_type(&reply), MBUS_FRAME_TYPE_ACK);
    EXPECT_EQ(mbus_purge_frames(h), 249);
    ASSERT_EQ(mbus_send_ping_frame(h, 1, 0), 0);
    EXPECT_EQ(mbus_recv_frame(h, &reply), MBUS_RECV_RESULT_TIMEOUT) << "nothing left over";
}
