// The frame receiver on a real pseudo-terminal whose other side the test
// plays: read sizes, the 100 ms polls, the timeout from the last byte, the
// results and the log lines.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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

// A free function cannot reach the fixture, so capture_hook records into these two file-level
// vectors. Entry i of one belongs to entry i of the other. They outlive each test, which is why
// SetUp empties them.
std::vector<Bytes> hook_calls;
std::vector<int> hook_sources;

// Copies the bytes, so a check made after the receive has returned does not depend on the caller's
// buffer.
void capture_hook(unsigned char src, const char *bytes, size_t len)
{
    hook_sources.push_back(src);
    hook_calls.emplace_back(reinterpret_cast<const unsigned char *>(bytes),
                            reinterpret_cast<const unsigned char *>(bytes) + len);
}

Bytes join_bytes(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// RSP_UD with the fixed header and 18 data bytes (L = 21): 68 L L 68 08 05 72 ... CS 16.
Bytes long_frame()
{
    // These 25 bytes end where the checksum goes. The 21 bytes from index 4 to 24 are what L
    // counts, and with the checksum and the 16 the frame is 27 bytes long.
    Bytes f = {0x68, 0x15, 0x15, 0x68, 0x08, 0x05, 0x72, 0x78, 0x56, 0x34, 0x12, 0x2D, 0x2C,
               0x01, 0x07, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x13, 0x42, 0x00, 0x00, 0x00};
    unsigned sum = 0;
    // The sum starts behind the second 68 and covers the L bytes only. Here it is 0x256, and the
    // cast keeps the low byte, 0x56.
    for (size_t i = 4; i < f.size(); i++)
        sum += f[i];
    f.push_back(static_cast<unsigned char>(sum));
    f.push_back(0x16);
    return f;
}

class Receiver : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(open_test_line(&line_));
        // The path is never opened by these tests: the terminal's slave side is put straight into
        // the handle, and com_recv_frame is called without a connect.
        handle_ = mbus_context_serial("/dev/null");
        ASSERT_NE(handle_, nullptr);
        handle_->fd = line_.slave;
        mbus_register_recv_event(handle_, capture_hook);
        hook_calls.clear();
        hook_sources.clear();
        // Level 0 lets the receiver's "<0>" read lines through, which most tests here compare word
        // for word. Tests about errors raise the level themselves, and TearDown sets it to 3.
        set_log_level(0);
        platform_fault_clear();
    }
    void TearDown() override
    {
        // The clock step, the injected faults and the call recording are not part of the fixture
        // object, so they are reset here or they would reach into the next test.
        set_wall_clock_step(0);
        platform_fault_clear();
        record_calls(false);
        // googletest runs TearDown even when an ASSERT in SetUp has failed, so the handle may
        // still be null here.
        if (handle_ != nullptr) {
            handle_->fd = -1; // the line is the test's own
            mbus_context_free(handle_);
        }
        close_test_line(&line_);
        set_log_level(3);
    }
    void set_timeout(int ms)
    {
        ASSERT_EQ(mbus_context_set_option(handle_, MBUS_OPTION_RECV_TIMEOUT, ms), 0);
    }

    TestLine line_;
    mbus_handle *handle_ = nullptr;
    mbus_frame frame_{};
};

// The read requests a receive must make for `frame` when every byte is there
// at once: 1, then what the parser says is missing.
std::vector<std::string> expected_reads(const Bytes &frame)
{
    // Replays the receive without a line: len is the number of bytes already taken, want the next
    // request. As everything asked for is there, "Got", "remaining" and the request are the same
    // number in each round.
    std::vector<std::string> lines;
    size_t len = 0;
    int want = 1;
    while (true) {
        lines.push_back("<0>Attempt to read " + std::to_string(want) +
                        " bytes [len = " + std::to_string(len) + "]");
        lines.push_back("<0>Got " + std::to_string(want) + " byte [remaining " +
                        std::to_string(want) + ", len " + std::to_string(len) + "]");
        len += static_cast<size_t>(want);
        mbus_frame f{};
        // A positive result is the count of bytes still missing and becomes the next request. Zero
        // means the frame is complete, a negative value that it is refused, and both end the list.
        want = mbus_parse(&f, frame.data(), len);
        if (want <= 0)
            break;
    }
    return lines;
}

} // namespace

TEST_F(Receiver, SingleAcknowledgement)
{
    set_timeout(2000);
    // The byte is in the terminal before the receive starts, so the 2000 ms timeout is not waited
    // out.
    ASSERT_TRUE(write_bytes(line_.master, {0xE5}));
    LogCapture log;
    EXPECT_EQ(com_recv_frame(handle_, &frame_), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"<0>Attempt to read 1 bytes [len = 0]",
                                                     "<0>Got 1 byte [remaining 1, len 0]"}));
    EXPECT_EQ(mbus_frame_type(&frame_), MBUS_FRAME_TYPE_ACK);
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0], Bytes{0xE5});
    EXPECT_EQ(hook_sources[0], 1);
}

TEST_F(Receiver, LongFrameInTheParsersCounts)
{
    set_timeout(500);
    const Bytes frame = long_frame();
    // The whole frame must be waiting before the receive begins. Were it still trickling in, a
    // read could return less than it asked for and the lines would differ from expected_reads.
    ASSERT_TRUE(write_bytes(line_.master, frame));
    LogCapture log;
    EXPECT_EQ(com_recv_frame(handle_, &frame_), 0);
    EXPECT_EQ(log.lines(), expected_reads(frame));
    EXPECT_EQ(mbus_frame_type(&frame_), MBUS_FRAME_TYPE_LONG);
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0], frame);
}

TEST_F(Receiver, PacedBytesNeverOverRead)
{
    // One byte at a time, as from a slow line: every request is what the
    // parser says is missing for the bytes so far, and no read takes more.
    set_timeout(500);
    Bytes frame = long_frame();
    Bytes stream = frame;
    // Serves as bait: a read asking for one byte too many would swallow it, and the second receive
    // below would find nothing.
    stream.push_back(0xE5); // a second frame behind it
    std::thread meter([&] {
        for (unsigned char b : stream) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            write_bytes(line_.master, {b});
        }
    });
    LogCapture log;
    // The result is kept and checked only after the join. Leaving the test with the thread still
    // joinable would end the whole process.
    const int rc = com_recv_frame(handle_, &frame_);
    meter.join();
    EXPECT_EQ(rc, 0);
    size_t len = 0;
    int attempts = 0;
    // Walks the log in order and rebuilds the receiver's state: len grows by each "Got" line, so
    // each "Attempt" can be checked against the parser's answer for exactly that many bytes.
    for (const std::string &l : log.lines()) {
        int want = 0, got = 0, rem = 0;
        size_t at = 0, before = 0;
        if (sscanf(l.c_str(), "<0>Attempt to read %d bytes [len = %zu]", &want, &at) == 2) {
            attempts++;
            EXPECT_EQ(at, len) << l;
            mbus_frame f{};
            // The parser is not asked about an empty buffer; the opening request is fixed at one
            // byte.
            EXPECT_EQ(want, len == 0 ? 1 : mbus_parse(&f, frame.data(), len)) << l;
        } else if (sscanf(l.c_str(), "<0>Got %d byte [remaining %d, len %zu]", &got, &rem,
                          &before) == 3) {
            EXPECT_LE(got, rem) << l;
            EXPECT_EQ(before, len) << l;
            len += static_cast<size_t>(got);
        } else {
            ADD_FAILURE() << "unexpected line " << l;
        }
    }
    EXPECT_EQ(len, frame.size());
    // Only a lower bound, because on a busy machine several bytes can gather between two reads and
    // be taken by one request.
    EXPECT_GE(attempts, 5);
    // The acknowledgement behind the frame is still in the line's input.
    mbus_frame next{};
    EXPECT_EQ(com_recv_frame(handle_, &next), 0);
    EXPECT_EQ(mbus_frame_type(&next), MBUS_FRAME_TYPE_ACK);
}

TEST_F(Receiver, SecondFrameLeftForTheNextReceive)
{
    set_timeout(300);
    ASSERT_TRUE(write_bytes(line_.master, {0xE5, 0xE5}));
    EXPECT_EQ(com_recv_frame(handle_, &frame_), 0);
    mbus_frame second{};
    EXPECT_EQ(com_recv_frame(handle_, &second), 0);
    EXPECT_EQ(mbus_frame_type(&second), MBUS_FRAME_TYPE_ACK);
    mbus_frame third{};
    // Proves that the line is empty after two receives. The timeout adds no hook call, so the
    // count below stays at 2.
    EXPECT_EQ(com_recv_frame(handle_, &third), -3);
    EXPECT_EQ(hook_calls.size(), 2u);
}

// Silence ends at the first 100 ms poll after which it has lasted the whole
// timeout: the poll before that one still saw less. Timed by when each poll
// returned, so a loaded machine shifts the boundaries but not the rule.
TEST_F(Receiver, SilenceEndsAtPollBoundaries)
{
    // For a 250 ms timeout the polls end at about 100, 200 and 300 ms. At 200 the silence is still
    // too short, at 300 it is long enough, hence three polls. With timeout 0 the first poll is
    // still waited out.
    struct Case {
        const char *label;
        int timeout_ms;
        int polls; // on an idle machine
    } cases[] = {
        {"timeout 0: one poll", 0, 1},
        {"timeout 250: three polls", 250, 3},
        {"timeout 2000: twenty polls", 2000, 20},
    };
    using std::chrono::milliseconds;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        set_timeout(c.timeout_ms);
        LogCapture log;
        record_calls(true);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(com_recv_frame(handle_, &frame_), -3);
        record_calls(false);
        const auto ends = recorded_poll_ends();
        // Must be fatal: with no recorded poll, the size minus 1 used as an index below would wrap
        // round.
        ASSERT_FALSE(ends.empty());
        auto ms = [&](size_t i) {
            return std::chrono::duration_cast<milliseconds>(ends[i] - start).count();
        };
        EXPECT_GE(ms(ends.size() - 1), c.timeout_ms);
        if (ends.size() > 1) {
            // The receiver starts its own count slightly after this test takes its start time, so
            // a poll that it saw end just short of the timeout may look a little later here. The 5
            // ms cover that gap.
            EXPECT_LT(ms(ends.size() - 2), c.timeout_ms + 5) << "it waited a poll too long";
        }
        for (size_t i = 0; i < ends.size(); i++)
            EXPECT_GE(ms(i), static_cast<long>(100 * (i + 1)) - 1) << "polls of 100 ms";
        // An upper bound and not an equality: polls that return late on a loaded machine reach the
        // timeout in fewer rounds.
        EXPECT_LE(static_cast<int>(ends.size()), c.polls);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(hook_calls.empty());
    }
}

TEST_F(Receiver, WallClockStepDoesNotChangeTheWait)
{
    // A clock set forward by an hour during the wait (time synchronisation at
    // boot) once ended the receive at the next silent poll; one set back
    // stretched it by the step, with the line and its lock held.
    struct Case {
        const char *label;
        long step_s;
    } cases[] = {{"clock set forward", 3600}, {"clock set back by 3 s", -3}};
    set_timeout(250);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        set_wall_clock_step(0);
        std::thread stepper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Strikes at 50 ms, while the first 100 ms poll is still running, so the step falls
            // between the start of the wait and the first check of the elapsed time.
            set_wall_clock_step(c.step_s);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(com_recv_frame(handle_, &frame_), -3);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        stepper.join();
        // Both limits matter. A wait cut short by the forward step would end at the first poll,
        // near 100 ms and below 250; one stretched by the 3 s step back would pass 2000.
        EXPECT_GE(ms, 250);
        EXPECT_LT(ms, 2000);
    }
}

TEST_F(Receiver, AnswerAfterTheFirstPoll)
{
    set_timeout(1000);
    std::thread meter([&] {
        // 160 ms falls into the second poll, so the first one ends in silence. That silent poll
        // must leave no trace in the log: a read is attempted only once there is data.
        std::this_thread::sleep_for(std::chrono::milliseconds(160));
        write_bytes(line_.master, {0xE5});
    });
    LogCapture log;
    const int rc = com_recv_frame(handle_, &frame_);
    meter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"<0>Attempt to read 1 bytes [len = 0]",
                                                     "<0>Got 1 byte [remaining 1, len 0]"}));
}

TEST_F(Receiver, TimeoutCountsFromTheLastByte)
{
    // Bytes every 150 ms keep a 250 ms timeout from striking; half a frame
    // followed by silence then times out (-3), and the hook is not called.
    set_timeout(250);
    const Bytes frame = long_frame();
    std::thread meter([&] {
        // The bytes go out at about 0, 150, 300, 450, 600 and 750 ms. Each gap is shorter than the
        // timeout, so only the silence after the sixth byte can end the receive.
        for (size_t i = 0; i < 6; i++) {
            write_bytes(line_.master, {frame[i]});
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    auto start = std::chrono::steady_clock::now();
    const int rc = com_recv_frame(handle_, &frame_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    meter.join();
    EXPECT_EQ(rc, -3);
    // The last byte comes after five pauses, at 750 ms, and 250 ms of silence follow, so at least
    // 1000 ms pass. A timeout counted from the start would end long before that.
    EXPECT_GE(ms, 5 * 150 + 250);
    EXPECT_TRUE(hook_calls.empty());
}

TEST_F(Receiver, Failures)
{
    // Refused input (-2) is still handed to the hook with the bytes read so far, while a timeout
    // (-3) or a failed poll (-1) calls no hook and logs nothing at this level. The checksum row
    // carries 44 where 40 + 05 gives 45.
    struct Case {
        const char *label;
        Bytes input;
        const char *fault;
        int expected;
        std::vector<std::string> lines; // at level 3 and above
        size_t hook_bytes;              // 0: hook not called
    } cases[] = {
        {"a first byte that starts no frame",
         {0x42},
         nullptr,
         -2,
         {"<3>M-Bus layer failed to receive complete data"},
         1},
        {"a bad checksum",
         {0x10, 0x40, 0x05, 0x44, 0x16},
         nullptr,
         -2,
         {"<3>M-Bus layer failed to receive complete data"},
         5},
        {"half a frame then silence", {0x68, 0x0B, 0x0B, 0x68, 0x53}, nullptr, -3, {}, 0},
        {"poll fails", {0xE5}, "poll", -1, {}, 0},
    };
    set_log_level(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        set_timeout(100);
        // Bytes left unread by an earlier row would be taken as the start of this row's frame. The
        // flush has to come before the write, or it would discard the row's own input.
        tcflush(line_.slave, TCIOFLUSH);
        hook_calls.clear();
        ASSERT_TRUE(write_bytes(line_.master, c.input));
        if (c.fault != nullptr)
            platform_fault_set(c.fault, 0, 1);
        com_log_repeats_end(); // each row's line is the first of its kind
        LogCapture log;
        mbus_frame f{};
        EXPECT_EQ(com_recv_frame(handle_, &f), c.expected);
        platform_fault_clear();
        EXPECT_EQ(log.lines(), c.lines);
        if (c.hook_bytes == 0) {
            EXPECT_TRUE(hook_calls.empty());
        } else {
            ASSERT_EQ(hook_calls.size(), 1u);
            EXPECT_EQ(hook_calls[0].size(), c.hook_bytes);
        }
    }
}

TEST_F(Receiver, ZeroByteReadContinues)
{
    set_timeout(500);
    ASSERT_TRUE(write_bytes(line_.master, {0xE5}));
    // The empty read neither counts as data nor ends the receive: the second attempt in the log
    // asks for the same single byte at the same length 0, and then gets it.
    platform_fault_set("read.zero", 0, 1);
    LogCapture log;
    EXPECT_EQ(com_recv_frame(handle_, &frame_), 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "<0>Attempt to read 1 bytes [len = 0]", "<0>Got 0 byte [remaining 1, len 0]",
                  "<2>Zero bytes read, continuing (remaining = 1, len = 0, bytes_read = 0)",
                  "<0>Attempt to read 1 bytes [len = 0]", "<0>Got 1 byte [remaining 1, len 0]"}));
}

TEST_F(Receiver, HangUpEndsWithError)
{
    set_timeout(2000);
    std::thread meter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        close(line_.master);
        // Marks the descriptor as gone, so that TearDown does not close a number that may by then
        // belong to another file.
        line_.master = -1;
    });
    LogCapture log;
    const int rc = com_recv_frame(handle_, &frame_);
    meter.join();
    // The hang-up is told apart from silence: -1 instead of -3, long before the 2000 ms are over.
    // The empty log, taken at level 0, shows that no read was tried.
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(hook_calls.empty());
}

TEST_F(Receiver, ReadFailure)
{
    // A directory polls as readable and refuses every read.
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    handle_->fd = dir;
    set_timeout(100);
    LogCapture log;
    EXPECT_EQ(com_recv_frame(handle_, &frame_), -1);
    // The handle gets its terminal back before the directory is closed, so it never holds a closed
    // descriptor.
    handle_->fd = line_.slave;
    close(dir);
    // At level 0 the log also holds the "<0>" attempt line, so only the error levels are compared.
    // Asking for "<3>" too shows that no such line is added.
    EXPECT_EQ(log.lines_matching({"<4>", "<3>"}),
              (std::vector<std::string>{
                  std::string("<4>Failed to read: ") + strerror(EISDIR),
                  "<4>Aborting recv frame (remaining = 1, len = 0, bytes_read = -1)"}));
}

TEST_F(Receiver, MissingArguments)
{
    set_log_level(3);
    LogCapture log;
    EXPECT_EQ(com_recv_frame(nullptr, &frame_), -1);
    EXPECT_EQ(com_recv_frame(handle_, nullptr), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"<3>Handle or frame is NULL",
                                                     "<3>Handle or frame is NULL"}));
}

TEST_F(Receiver, NoReadLinesAboveDebugLevel)
{
    // One level above the read lines is enough to silence them, and a successful receive has
    // nothing to say at level 1 or higher.
    set_log_level(1);
    set_timeout(300);
    ASSERT_TRUE(write_bytes(line_.master, long_frame()));
    LogCapture log;
    EXPECT_EQ(com_recv_frame(handle_, &frame_), 0);
    EXPECT_TRUE(log.lines().empty());
}

// Through the library against the simulator sending at line speed: the
// answer arrives byte by byte, and every read asks exactly for what the
// parser still misses. The trace hooks show both frames.
TEST(ReceiverOnTheBus, PacedAnswerReadInTheParsersCounts)
{
    REQUIRE_SANDBOX();
    // A shared memory object lasts until it is unlinked, so state from an earlier run is removed
    // before com_init.
    shm_unlink("/mbus_connection_state");
    Simulator sim;
    ASSERT_TRUE(start_simulator(&sim, "meter primary=5 secondary=12345678A5110107\n", {"-p"}));
    set_log_level(0);
    MbusLink link{};
    ASSERT_EQ(com_init(&link, 2400, 1, 'e', 200), 0);
    ASSERT_EQ(com_connect(&link), 0);

    mbus_frame request{};
    request.type = MBUS_FRAME_TYPE_SHORT;
    request.control = MBUS_CONTROL_MASK_REQ_UD2;
    request.address = 5;
    LogCapture log;
    ASSERT_EQ(mbus_send_frame(link.handle, &request), 0);
    mbus_frame reply{};
    const int rc = mbus_recv_frame(link.handle, &reply);
    // The link and the simulator are shut down before the checks, which then work on the saved
    // result, reply and log alone. A failing check leaves neither of them running.
    com_disconnect(&link);
    com_deinit(&link);
    stop_simulator(&sim);
    set_log_level(3);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mbus_frame_type(&reply), MBUS_FRAME_TYPE_LONG);
    EXPECT_EQ(reply.address, 5);

    const std::vector<std::string> lines = log.lines_matching({"<0>"});
    ASSERT_GE(lines.size(), 2u);
    // The checksum 80 is 7B + 05, control and address of the request built above.
    EXPECT_EQ(lines.front(), "<0>SEND: 10 7B 05 80 16");
    const std::string &recv = lines.back();
    ASSERT_EQ(recv.rfind("<0>RECV:", 0), 0u);
    Bytes frame;
    // The prefix takes 8 characters and each byte is a space and two hex digits, so i stands on
    // the space and moves by 3. For "<0>RECV: E5" the loop reads E5 at 9 and stops at i = 11.
    for (size_t i = 8; i + 2 < recv.size() + 1; i += 3)
        frame.push_back(static_cast<unsigned char>(std::stoul(recv.substr(i + 1, 2), nullptr, 16)));

    // The same replay as in PacedBytesNeverOverRead, here against the frame rebuilt from the trace
    // line. The send and receive traces match neither pattern and are passed over.
    size_t len = 0;
    int single_bytes = 0;
    for (const std::string &l : lines) {
        int want = 0, got = 0, rem = 0;
        size_t at = 0, before = 0;
        if (sscanf(l.c_str(), "<0>Attempt to read %d bytes [len = %zu]", &want, &at) == 2) {
            mbus_frame f{};
            EXPECT_EQ(want, len == 0 ? 1 : mbus_parse(&f, frame.data(), len)) << l;
        } else if (sscanf(l.c_str(), "<0>Got %d byte [remaining %d, len %zu]", &got, &rem,
                          &before) == 3) {
            EXPECT_LE(got, rem) << l;
            len += static_cast<size_t>(got);
            single_bytes += got == 1;
        }
    }
    EXPECT_EQ(len, frame.size());
    // More than half, not all, since a late read may find several bytes waiting.
    EXPECT_GT(single_bytes, static_cast<int>(frame.size()) / 2) << "paced bytes come one by one";
}

// Many level converters return the master's bytes: the first frame after a
// send that equals it byte for byte is dropped, once, and what follows is
// the answer. Anything else is a frame like any other.
TEST_F(Receiver, EchoOfTheFrameJustSentIsDropped)
{
    // Both are well-formed short frames, 40 + 05 = 45 and 40 + 06 = 46, so the comparison with the
    // sent bytes alone decides which one is dropped.
    const Bytes ping = {0x10, 0x40, 0x05, 0x45, 0x16};
    const Bytes other = {0x10, 0x40, 0x06, 0x46, 0x16};
    const std::string dropped = "<0>Dropped the echo of the request";
    struct Case {
        const char *label;
        bool sent; // the ping was noted as sent
        Bytes input;
        int expected;
        int type;
        std::vector<Bytes> hooked;
        int drops;
    } cases[] = {
        {"echo, then the answer",
         true,
         join_bytes({ping, {0xE5}}),
         0,
         MBUS_FRAME_TYPE_ACK,
         {ping, {0xE5}},
         1},
        {"echo, then silence: a timeout counted from the echo", true, ping, -3, 0, {ping}, 1},
        {"echo twice: only the first copy is the echo",
         true,
         join_bytes({ping, ping}),
         0,
         MBUS_FRAME_TYPE_SHORT,
         {ping, ping},
         1},
        {"another frame than the one sent is kept",
         true,
         other,
         0,
         MBUS_FRAME_TYPE_SHORT,
         {other},
         0},
        {"nothing sent: nothing is an echo", false, ping, 0, MBUS_FRAME_TYPE_SHORT, {ping}, 0},
    };
    set_timeout(100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        tcflush(line_.slave, TCIOFLUSH);
        hook_calls.clear();
        // Each row sets the note anew, because a note left by the row before would decide what
        // counts as an echo here. A null pointer with length 0 stands for nothing sent.
        if (c.sent)
            com_note_send(1, reinterpret_cast<const char *>(ping.data()), ping.size());
        else
            com_note_send(1, nullptr, 0);
        ASSERT_TRUE(write_bytes(line_.master, c.input));
        LogCapture log;
        mbus_frame f{};
        EXPECT_EQ(com_recv_frame(handle_, &f), c.expected);
        // After a timeout there is no frame to look at, so the 0 in the silence row's type column
        // is not compared.
        if (c.expected == 0) {
            EXPECT_EQ(mbus_frame_type(&f), c.type);
        }
        EXPECT_EQ(hook_calls, c.hooked) << "the trace shows the echo too";
        EXPECT_EQ(log.lines_matching({dropped}).size(), static_cast<size_t>(c.drops));
    }
    // Leaves no send noted for the tests that follow, whichever row comes last in the table.
    com_note_send(1, nullptr, 0);
}
