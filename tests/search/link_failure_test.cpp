// Why a link could not be set up or its line opened, as MbusLink::failure
// says it for the scan's outcome: each failure of com_init and com_connect
// against the simulator on a real pseudo-terminal, with its words; a success
// empties them again.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <platform_fault.h>

#include "communication/communication.h"
#include "support.h"

namespace
{

constexpr const char *meter_scenario = "meter primary=5\n";

class LinkFailure : public testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        shm_unlink("/mbus_connection_state");
        unlink(com_filter_path);
        rmdir(com_filter_path);
        platform_fault_clear();
        set_log_level(3);
        ASSERT_TRUE(start_simulator(&sim_, meter_scenario));
    }
    void TearDown() override
    {
        platform_fault_clear();
        com_deinit(&link_);
        stop_simulator(&sim_);
        unlink(com_filter_path);
        rmdir(com_filter_path);
    }
    // A ready link that waits 200 ms for a device lock held elsewhere. Odd
    // parity: a refusal of the attributes then shows on the pseudo-terminal,
    // which drops only the parity flag itself.
    void init()
    {
        com_deinit(&link_);
        link_ = MbusLink{};
        ASSERT_EQ(com_init(&link_, 2400, 1, 'o', 100), 0);
        ASSERT_EQ(mbus_context_set_option(link_.handle, MBUS_OPTION_LOCK_TIMEOUT, 200), 0);
    }
    // One com_connect that must fail; what the link says.
    std::string failed_connect()
    {
        LogCapture quiet;
        const int rc = com_connect(&link_);
        EXPECT_EQ(rc, 15);
        if (rc == 0)
            com_disconnect(&link_);
        return link_.failure;
    }

    Simulator sim_;
    MbusLink link_{};
};

} // namespace

TEST_F(LinkFailure, SetupFailuresSayWhy)
{
    struct Case {
        const char *label;
        const char *call;
        int after;
        std::string failure;
    } cases[] = {
        {"no context", "mbus_context_serial", 0,
         "the M-Bus library could not set up a link to /dev/mbus"},
        {"device lock refused", "mbus_context_set_option", 0,
         "the M-Bus library refused to lock the line while it is open"},
        {"timeout refused", "mbus_context_set_option", 3,
         "the M-Bus library refused a response timeout of 2000 ms"},
        {"shared state not opened", "shm_open", 0,
         std::string("the shared line state /mbus_connection_state could not be opened (") +
             strerror(EACCES) + ")"},
        {"shared state not given its group", "fchown", 0,
         std::string(
             "the shared line state /mbus_connection_state could not be given group 594 (") +
             strerror(EPERM) + ")"},
        {"shared state not mapped", "mmap", 0,
         "the shared line state /mbus_connection_state could not be mapped ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        shm_unlink("/mbus_connection_state");
        MbusLink link{};
        platform_fault_set(c.call, c.after, 1);
        {
            LogCapture quiet;
            EXPECT_EQ(com_init(&link, 9600, 2, 'n', 2000), -1);
        }
        platform_fault_clear();
        EXPECT_EQ(std::string(link.failure).rfind(c.failure, 0), 0u) << link.failure;
        com_deinit(&link);
    }
    MbusLink ready{};
    EXPECT_EQ(com_init(&ready, 9600, 2, 'n', 2000), 0);
    EXPECT_STREQ(ready.failure, "");
    com_deinit(&ready);
}

TEST_F(LinkFailure, ConnectFailuresSayWhy)
{
    init();
    ASSERT_EQ(com_connect(&link_), 0); // wake the bus once, so later rows reach their step
    com_disconnect(&link_);
    const std::string gone = std::string("Failed to open '/dev/mbus': ") + strerror(ENOENT);
    struct Case {
        const char *label;
        std::function<void()> arm;
        std::function<void()> disarm;
        bool opened_before;
        std::string failure; // a prefix
    } cases[] = {
        {"no line before the first open",
         [] { ASSERT_EQ(rename("/dev/mbus", "/dev/mbus.away"), 0); },
         [] { ASSERT_EQ(rename("/dev/mbus.away", "/dev/mbus"), 0); }, false,
         "no M-Bus line at /dev/mbus (" + gone + ")"},
        {"the line gone after it was open",
         [] { ASSERT_EQ(rename("/dev/mbus", "/dev/mbus.away"), 0); },
         [] { ASSERT_EQ(rename("/dev/mbus.away", "/dev/mbus"), 0); }, true,
         "the M-Bus line at /dev/mbus was lost during the scan (" + gone + ")"},
        {"speed refused", [] { platform_fault_set("mbus_serial_set_baudrate", 0, 1); }, [] {}, true,
         "the M-Bus line at /dev/mbus refused the speed of 2400 baud (Failed to set baud rate "
         "2400: injected fault)"},
        {"parity refused", [] { arm_fault_after_baudrate("tcsetattr.einval", 0); }, [] {}, true,
         std::string("the M-Bus line at /dev/mbus refused parity o (") + strerror(EINVAL) + ")"},
        {"stop bits: the line hung up", [] { arm_fault_after_baudrate("tcsetattr", 1); }, [] {},
         true,
         std::string("the M-Bus line at /dev/mbus was lost during the scan (") + strerror(EIO) +
             ")"},
        {"serial filter not openable", [] { ASSERT_EQ(mkdir(com_filter_path, 0755), 0); },
         [] { rmdir(com_filter_path); }, true,
         std::string("the serial filter /sys/devices/platform/78b1000.uart/filter could not be "
                     "opened (") +
             strerror(EISDIR) + ")"},
        {"service's own lock not taken", [] { fail_next_mutex_lock(); }, [] {}, true,
         std::string("the line lock of the service could not be taken (") + strerror(EAGAIN) + ")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        link_.line_opened = c.opened_before;
        c.arm();
        const std::string failure = failed_connect();
        platform_fault_clear();
        c.disarm();
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        ASSERT_EQ(com_connect(&link_), 0) << "the next open works again";
        com_disconnect(&link_);
        EXPECT_STREQ(link_.failure, "") << "a success empties the words";
        EXPECT_TRUE(link_.line_opened);
    }
}

// Another process of the client holds the device lock for longer than the
// link waits; the words say so, and the line opens once it lets go.
TEST_F(LinkFailure, LineLockedByAnotherProcess)
{
    init();
    const int held = open("/dev/mbus", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0); // another open file: it conflicts as another process would
    EXPECT_EQ(failed_connect(), "the M-Bus line at /dev/mbus is locked by another process (Device "
                                "'/dev/mbus' is locked by another process (waited 200 ms))");
    close(held);
    ASSERT_EQ(com_connect(&link_), 0);
    com_disconnect(&link_);
    EXPECT_STREQ(link_.failure, "");
}

// The wake-up of the bus fails when the line hangs up under it.
TEST_F(LinkFailure, WakeUpNotSent)
{
    stop_simulator(&sim_);
    ASSERT_TRUE(
        start_simulator(&sim_, std::string(meter_scenario) + "fault hangup request=1 reopen=50\n"));
    init();
    const std::string failure = failed_connect();
    // The line hangs up once the first ping is read: mostly the second one
    // then finds it gone, but the first one's wait for its last byte to
    // leave (tcdrain) can still be under way and see the hang-up itself.
    const bool second =
        failure.rfind("the bus could not be woken: ping 2 to address 253 not sent (", 0) == 0;
    const bool first_drain =
        failure.rfind("the bus could not be woken: ping 1 to address 253 not sent "
                      "(Failed to drain the line: ",
                      0) == 0;
    EXPECT_TRUE(second || first_drain) << failure;
}
