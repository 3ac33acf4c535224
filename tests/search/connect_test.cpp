// Opening and closing the line against the simulator on a real
// pseudo-terminal: the wake-up through the shared state, the serial filter,
// each failure row with the lock released, and the close with its pause.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <platform_fault.h>

#include "communication/communication.h"
#include "support.h"

namespace
{

constexpr const char *wake_ping = "RX 10 40 FD 3D 16";
constexpr const char *meter_scenario = "meter primary=5 secondary=12345678A5110107\n";

// True when com_connect and com_disconnect run through on another thread
// within a few seconds, that is, the link lock is free.
bool lock_is_free(MbusLink *link)
{
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread([link, done] {
        int rc = com_connect(link);
        if (rc == 0)
            com_disconnect(link);
        done->set_value(rc);
    }).detach();
    return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

std::string read_file(const char *path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Connect : public testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        shm_unlink("/mbus_connection_state");
        unlink(com_filter_path);
        rmdir(com_filter_path);
        std::ofstream(com_filter_path) << "1"; // as on the gateway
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
        set_log_level(3);
    }
    int wake_pings() { return count_lines(transcript_lines(sim_), wake_ping); }
    // A short timeout: the wake-up waits that long after each ping.
    void init(int baudrate = 2400, int stopbits = 1, int parity = 'e')
    {
        com_deinit(&link_);
        link_ = MbusLink{};
        ASSERT_EQ(com_init(&link_, baudrate, stopbits, parity, 100), 0);
    }

    Simulator sim_;
    MbusLink link_{};
};

} // namespace

TEST_F(Connect, WakesTheBusOnlyWhenNeeded)
{
    init(2400, 1, 'e');
    ASSERT_EQ(com_connect(&link_), 0);
    EXPECT_GE(link_.handle->fd, 0);
    com_disconnect(&link_);
    EXPECT_EQ(link_.handle->fd, -1);
    EXPECT_EQ(wake_pings(), 2) << "first connect pings 253 twice";
    EXPECT_EQ(link_.state->initialized, 1);
    EXPECT_EQ(link_.state->baudrate, 2400);
    EXPECT_EQ(link_.state->stopbits, 1);
    EXPECT_EQ(link_.state->parity, 'e');

    ASSERT_EQ(com_connect(&link_), 0);
    com_disconnect(&link_);
    EXPECT_EQ(wake_pings(), 2) << "same settings: no ping";

    // A new link (the next scan, or another process) with equal settings.
    init(2400, 1, 'e');
    ASSERT_EQ(com_connect(&link_), 0);
    com_disconnect(&link_);
    EXPECT_EQ(wake_pings(), 2);

    struct Case {
        const char *label;
        int baudrate, stopbits, parity;
    } cases[] = {
        {"other speed", 9600, 1, 'e'},
        {"other parity", 9600, 1, 'o'},
        {"other stop bits", 9600, 2, 'o'},
        {"back to the first", 2400, 1, 'e'},
    };
    int expected = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        init(c.baudrate, c.stopbits, c.parity);
        ASSERT_EQ(com_connect(&link_), 0);
        com_disconnect(&link_);
        expected += 2;
        EXPECT_EQ(wake_pings(), expected);
        EXPECT_EQ(link_.state->initialized, 1);
        EXPECT_EQ(link_.state->baudrate, c.baudrate);
        EXPECT_EQ(link_.state->stopbits, c.stopbits);
        EXPECT_EQ(link_.state->parity, c.parity);
        EXPECT_EQ(link_.state->reserved[0] | link_.state->reserved[1] | link_.state->reserved[2],
                  0);
    }
}

TEST_F(Connect, WakeUpIsSharedBetweenProcesses)
{
    // Another process of the client with the same settings finds the bus
    // awake; one with other settings wakes it again, for this one as well.
    init(2400, 1, 'e');
    ASSERT_EQ(com_connect(&link_), 0);
    com_disconnect(&link_);
    ASSERT_EQ(wake_pings(), 2);

    auto other_process = [](int baudrate) {
        pid_t pid = fork();
        if (pid == 0) {
            MbusLink link{};
            int rc = com_init(&link, baudrate, 1, 'e', 100);
            if (rc == 0 && (rc = com_connect(&link)) == 0)
                com_disconnect(&link);
            com_deinit(&link);
            _exit(rc);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(other_process(2400), 0);
    EXPECT_EQ(wake_pings(), 2) << "same settings: awake already";
    EXPECT_EQ(other_process(9600), 0);
    EXPECT_EQ(wake_pings(), 4) << "other settings: woken again";
    ASSERT_EQ(com_connect(&link_), 0);
    com_disconnect(&link_);
    EXPECT_EQ(wake_pings(), 6) << "and this process wakes it back to its own";
}

TEST_F(Connect, AppliesSpeedAndStopBits)
{
    init(9600, 2, 'n');
    ASSERT_EQ(com_connect(&link_), 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(link_.handle->fd, &tio), 0);
    com_disconnect(&link_);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
}

TEST_F(Connect, FlagsByStopBitsAndParity)
{
    // Each row follows an open with two stop bits and odd parity, so CSTOPB
    // and PARODD stand on the line until mbus_connect clears them again; a
    // value other than the known ones must leave them as mbus_connect set
    // them and still open the line. The pty keeps no PARENB, so that flag
    // is checked where it is computed (LineFlags).
    struct Case {
        const char *label;
        int stopbits, parity;
        bool cstopb, parodd;
    } cases[] = {
        {"2 stop bits, parity n", 2, 'n', true, false},
        {"1 stop bit, parity o", 1, 'o', false, true},
        {"1 stop bit, parity e", 1, 'e', false, false},
        {"stop bits 3 and parity x: as mbus_connect set them", 3, 'x', false, false},
        {"stop bits 0 and upper-case E: as mbus_connect set them", 0, 'E', false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        init(2400, 2, 'o');
        ASSERT_EQ(com_connect(&link_), 0);
        com_disconnect(&link_);

        init(2400, c.stopbits, c.parity);
        const int pings = wake_pings();
        LogCapture log;
        ASSERT_EQ(com_connect(&link_), 0);
        struct termios tio;
        ASSERT_EQ(tcgetattr(link_.handle->fd, &tio), 0);
        com_disconnect(&link_);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ(link_.state->stopbits, c.stopbits) << "recorded as given";
        EXPECT_EQ(link_.state->parity, c.parity);
        EXPECT_EQ(wake_pings(), pings + 2) << "other settings than the recorded ones";
    }
}

TEST_F(Connect, FailedWakeUpIsRetriedByTheNextConnect)
{
    struct Case {
        const char *label;
        const char *fault; // a switch of the library, or a simulator hang-up
        int after;
        const char *line;
        int pings_sent;
    } cases[] = {
        {"first ping fails: no second one", "mbus_send_ping_frame", 0,
         "<4>Failed to send ping frame #1", 0},
        {"second ping fails", "mbus_send_ping_frame", 1, "<4>Failed to send ping frame #2", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        shm_unlink("/mbus_connection_state");
        init(2400, 1, 'e');
        const int before = wake_pings();
        platform_fault_set(c.fault, c.after, 1);
        {
            LogCapture log;
            EXPECT_EQ(com_connect(&link_), 15);
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        }
        platform_fault_clear();
        EXPECT_EQ(link_.handle->fd, -1);
        EXPECT_EQ(link_.state->initialized, 0);
        EXPECT_EQ(link_.state->baudrate, 2400) << "the new settings are already recorded";
        EXPECT_EQ(wake_pings(), before + c.pings_sent);

        ASSERT_EQ(com_connect(&link_), 0) << "the lock was released";
        com_disconnect(&link_);
        EXPECT_EQ(wake_pings(), before + c.pings_sent + 2) << "equal settings with 0: pings again";
        EXPECT_EQ(link_.state->initialized, 1);
    }
}

TEST_F(Connect, HangUpDuringTheWakeUp)
{
    // The simulator hangs up on the first wake-up ping and brings a new line
    // up 50 ms later: the second ping cannot be sent. On a loaded machine the
    // hang-up may come before the first ping's drain returns, and then that
    // send fails already.
    stop_simulator(&sim_);
    ASSERT_TRUE(
        start_simulator(&sim_, std::string(meter_scenario) + "fault hangup request=1 reopen=50\n"));
    init(2400, 1, 'e');
    {
        LogCapture log;
        EXPECT_EQ(com_connect(&link_), 15);
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(lines == std::vector<std::string>{"<4>Failed to send ping frame #2"} ||
                    lines == std::vector<std::string>{"<4>Failed to send ping frame #1"})
            << testing::PrintToString(lines);
    }
    EXPECT_EQ(link_.state->initialized, 0);
    // The new line is up once the simulator notes it (bounded only for a
    // simulator that never brings it up).
    auto reopened = [&] {
        for (const std::string &line : transcript_lines(sim_))
            if (line.rfind("REOPEN", 0) == 0)
                return true;
        return false;
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !reopened() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(reopened());
    ASSERT_EQ(com_connect(&link_), 0);
    com_disconnect(&link_);
    EXPECT_EQ(link_.state->initialized, 1);
}

TEST_F(Connect, SerialFilter)
{
    init();
    struct Case {
        const char *label;
        int kind; // 0 absent, 1 a file holding "1", 2 a directory, 3 a device refusing writes
        int expected;
        std::vector<std::string> lines;
    } cases[] = {
        {"absent: noted, the line opens",
         0,
         0,
         {"<3>File '/sys/devices/platform/78b1000.uart/filter' not found, ignoring error."}},
        {"present: switched off", 1, 0, {}},
        {"not openable",
         2,
         15,
         {std::string("<4>Failed to open file: /sys/devices/platform/78b1000.uart/filter (") +
              strerror(EISDIR) + ")",
          "<4>Failed to disable vir serial filter"}},
        {"not writable",
         3,
         15,
         {"<4>Failed write to file", "<4>Failed to disable vir serial filter"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(com_filter_path);
        rmdir(com_filter_path);
        if (c.kind == 1) {
            std::ofstream(com_filter_path) << "1";
        } else if (c.kind == 2) {
            ASSERT_EQ(mkdir(com_filter_path, 0755), 0);
        } else if (c.kind == 3) {
            ASSERT_EQ(symlink("/dev/full", com_filter_path), 0);
        }
        LogCapture log;
        const int rc = com_connect(&link_);
        if (rc == 0)
            com_disconnect(&link_);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(link_.handle->fd, -1);
        if (c.kind == 1) {
            EXPECT_EQ(read_file(com_filter_path), "0");
        }
        EXPECT_TRUE(lock_is_free(&link_));
    }
}

TEST_F(Connect, EachFailureClosesTheLineAndReleasesTheLock)
{
    init(2400, 1, 'e');
    ASSERT_EQ(com_connect(&link_), 0); // wake the bus once, so rows reach the step they fail
    com_disconnect(&link_);
    std::ofstream(com_filter_path) << "1";

    const std::string io = strerror(EIO);
    struct Case {
        const char *label;
        const char *fault;
        int after;
        bool after_baudrate;
        std::vector<std::string> lines;
    } cases[] = {
        {"open failed", "mbus_connect", 0, false, {"<3>Failed to connect: "}},
        {"speed refused",
         "mbus_serial_set_baudrate",
         0,
         false,
         {"<4>Failed to set baudrate to 2400"}},
        {"parity: attributes not read",
         "tcgetattr",
         0,
         true,
         {"<4>Failed to GET termios attributes " + io, "<4>Failed to set parity to e"}},
        {"parity: attributes not written",
         "tcsetattr",
         0,
         true,
         {"<4>Failed to SET termios attributes " + io, "<4>Failed to set parity to e"}},
        // The second read: the pty drops PARENB, and the read that checks
        // such a refused write is not counted (support.cpp).
        {"stop bits: attributes not read",
         "tcgetattr",
         1,
         true,
         {"<4>Failed to GET termios attributes " + io, "<4>Failed to set MBus stop bits 1"}},
        {"stop bits: attributes not written",
         "tcsetattr",
         1,
         true,
         {"<4>Failed to SET termios attributes " + io, "<4>Failed to set MBus stop bits 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.after_baudrate)
            arm_fault_after_baudrate(c.fault, c.after);
        else
            platform_fault_set(c.fault, c.after, 1);
        std::vector<std::string> lines;
        {
            LogCapture log;
            EXPECT_EQ(com_connect(&link_), 15);
            lines = log.lines();
        }
        platform_fault_clear();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        EXPECT_EQ(link_.handle->fd, -1);
        EXPECT_EQ(read_file(com_filter_path), "0") << "the filter was switched off first";
        EXPECT_TRUE(lock_is_free(&link_));
        std::ofstream(com_filter_path) << "1";
    }
}

TEST_F(Connect, OnlyADroppedParityFlagPasses)
{
    // The pty drops PARENB and glibc calls that EINVAL: every connect above
    // with parity e or o shows that this passes. A refusal of more than the
    // parity flag still fails.
    struct Case {
        const char *label;
        int stopbits, parity;
        int after;
        std::vector<std::string> lines;
    } cases[] = {
        {"parity o refused whole",
         1,
         'o',
         0,
         {std::string("<4>Failed to SET termios attributes ") + strerror(EINVAL),
          "<4>Failed to set parity to o"}},
        {"two stop bits refused",
         2,
         'e',
         1,
         {std::string("<4>Failed to SET termios attributes ") + strerror(EINVAL),
          "<4>Failed to set MBus stop bits 2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        init(2400, c.stopbits, c.parity);
        arm_fault_after_baudrate("tcsetattr.einval", c.after);
        LogCapture log;
        EXPECT_EQ(com_connect(&link_), 15);
        platform_fault_clear();
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(link_.handle->fd, -1);
    }
}

TEST_F(Connect, LockNotTaken)
{
    init();
    std::ofstream(com_filter_path) << "1";
    LogCapture log;
    fail_next_mutex_lock();
    EXPECT_EQ(com_connect(&link_), 15);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<3>Failed to lock global mutex"});
    EXPECT_EQ(read_file(com_filter_path), "1") << "nothing else was done";
    EXPECT_EQ(link_.handle->fd, -1);
}

TEST_F(Connect, DisconnectReleasesOnlyAnOpenLine)
{
    init();
    struct Case {
        const char *label;
        bool open;
        bool failed_connect; // a com_connect that failed and released the lock itself
        int unlocks;
    } cases[] = {
        {"open line: closed, lock released, pause", true, false, 1},
        {"closed line: nothing released, still the pause", false, false, 0},
        {"after a failed connect: nothing released twice, still the pause", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.open) {
            ASSERT_EQ(com_connect(&link_), 0);
        }
        if (c.failed_connect) {
            platform_fault_set("mbus_connect", 0, 1);
            LogCapture failed;
            EXPECT_EQ(com_connect(&link_), 15);
            platform_fault_clear();
        }
        LogCapture log;
        count_mutex_calls(true);
        com_disconnect(&link_);
        count_mutex_calls(false);
        EXPECT_EQ(mutex_unlocks_counted(), c.unlocks);
        EXPECT_EQ(link_.handle->fd, -1);
        EXPECT_TRUE(log.lines().empty());

        if (c.open) {
            ASSERT_EQ(com_connect(&link_), 0);
        }
        record_calls(true);
        com_disconnect(&link_);
        record_calls(false);
        EXPECT_EQ(count_recorded("usleep:2000"), 1);
        EXPECT_TRUE(lock_is_free(&link_));
    }
}
