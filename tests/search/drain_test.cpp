// The drain between transactions and the record of one exchange, on a real
// pseudo-terminal whose other side the test plays.
#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <platform_fault.h>

#include "communication/communication.h"
#include "support.h"

namespace
{

using Bytes = std::vector<unsigned char>;

class Drain : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(open_test_line(&line_));
        link_.handle = mbus_context_serial("/dev/null");
        ASSERT_NE(link_.handle, nullptr);
        link_.handle->fd = line_.slave;
        link_.baudrate = 2400;
        set_log_level(0);
    }
    void TearDown() override
    {
        if (link_.handle != nullptr) {
            link_.handle->fd = -1; // the line is the test's own
            mbus_context_free(link_.handle);
        }
        close_test_line(&line_);
        set_log_level(3);
    }
    TestLine line_;
    MbusLink link_{};
};

} // namespace

TEST_F(Drain, TakesWhatIsStillArrivingAndNothingElse)
{
    struct Case {
        const char *label;
        Bytes waiting;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"a quiet line", {}, 0, {}},
        {"an acknowledgement left over",
         {0xE5},
         1,
         {"<0>Dropped 1 bytes that arrived outside an exchange", "<0>DRAIN: E5"}},
        {"the queued acknowledgements of a full bus, all shown", Bytes(250, 0xE5), 250, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(write_bytes(line_.master, c.waiting));
        LogCapture log;
        EXPECT_EQ(com_drain_line(&link_, com_quiet_after_us(2400)), c.result);
        std::vector<std::string> expected = c.lines;
        if (c.waiting.size() == 250) {
            std::string dump = "<0>DRAIN:";
            for (int i = 0; i < 250; i++)
                dump += " E5";
            expected = {"<0>Dropped 250 bytes that arrived outside an exchange", dump};
        }
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(com_drain_line(&link_, 0), 0) << "nothing is left";
        EXPECT_NE(link_.quiet_at_us, 0) << "the line was found quiet";
    }
}

// Bytes every 2 ms for ever: the drain gives up once what a full bus can
// answer has had its time, and says that the line was not quiet. The quiet
// asked for is far longer than 2 ms, so that a writer held up by a loaded
// emulator still looks like noise, never like a quiet line.
TEST_F(Drain, EndlessNoiseEndsIt)
{
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop.load()) {
            write_bytes(line_.master, {0x33});
            usleep(2000);
        }
    });
    set_log_level(1);
    link_.quiet_at_us = 0;
    const int rc = com_drain_line(&link_, 500'000);
    stop.store(true);
    noise.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(link_.quiet_at_us, 0) << "never found quiet";
}

TEST_F(Drain, HangUpEndsItWithAnError)
{
    close(line_.master);
    line_.master = -1;
    EXPECT_EQ(com_drain_line(&link_, com_quiet_after_us(2400)), -2);
}

TEST_F(Drain, QuietPeriodsFollowTheLineSpeed)
{
    struct Case {
        int baudrate;
        int64_t before_us, after_us;
    } cases[] = {
        {300, 73333, 130000}, // 22 and 33 bit times of 3.33 ms
        {2400, 9166, 33750},
        {38400, 2000, 20859}, // at least 2 ms between transactions
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baudrate);
        EXPECT_EQ(com_quiet_before_us(c.baudrate), c.before_us);
        EXPECT_EQ(com_quiet_after_us(c.baudrate), c.after_us);
    }
}

// What a scan learns of one exchange: whether a selected meter's read went
// out, and what came back to it, as the receiver saw it.
TEST_F(Drain, ExchangeRecordSeesTheReadAndItsAnswer)
{
    const Bytes read = {0x10, 0x7B, 0xFD, 0x78, 0x16};
    const Bytes selection = {0x68, 0x0B, 0x0B, 0x68, 0x73, 0xFD, 0x52, 0xFF, 0xFF,
                             0xFF, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xDA, 0x16};
    // CI 73: the fixed structure, ident 12345678.
    const Bytes fixed = {0x68, 0x13, 0x13, 0x68, 0x08, 0x05, 0x73, 0x78, 0x56,
                         0x34, 0x12, 0x00, 0x00, 0xD3, 0x53, 0x45, 0x23, 0x01,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x16};
    link_.handle->recv_timeout_ms = 0;
    mbus_frame frame{};

    com_exchange_begin();
    com_note_send(1, reinterpret_cast<const char *>(selection.data()), selection.size());
    ASSERT_TRUE(write_bytes(line_.master, {0xE5}));
    EXPECT_EQ(com_recv_frame(link_.handle, &frame), 0);
    ComExchange x = com_exchange();
    EXPECT_EQ(x.sends, 1);
    EXPECT_FALSE(x.read_sent) << "a selection is no read";
    EXPECT_EQ(x.read_result, 1);

    com_note_send(1, reinterpret_cast<const char *>(read.data()), read.size());
    EXPECT_EQ(com_recv_frame(link_.handle, &frame), -3);
    x = com_exchange();
    EXPECT_TRUE(x.read_sent);
    EXPECT_EQ(x.read_result, -3) << "the read went unanswered";

    com_note_send(1, reinterpret_cast<const char *>(read.data()), read.size());
    ASSERT_TRUE(write_bytes(line_.master, fixed));
    EXPECT_EQ(com_recv_frame(link_.handle, &frame), 0);
    x = com_exchange();
    EXPECT_EQ(x.sends, 3);
    EXPECT_EQ(x.read_result, 0);
    EXPECT_EQ(x.read_type, MBUS_FRAME_TYPE_LONG);
    EXPECT_EQ(x.read_control, 0x08);
    EXPECT_EQ(x.read_ci, 0x73);
    EXPECT_EQ(x.read_data_size, 16u);
    EXPECT_EQ(Bytes(x.read_data, x.read_data + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));

    com_exchange_begin();
    x = com_exchange();
    EXPECT_EQ(x.sends, 0);
    EXPECT_FALSE(x.read_sent);
}
