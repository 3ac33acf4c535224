// The library against mbus-sim over a real pseudo-terminal at /dev/mbus:
// ping, receive, purge, probe, hooks, the receiver, line set-up and faults.
// Runs inside tools/sandbox (RARU_SANDBOX set); skipped elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <vector>

#include <mbus/mbus.h>
#include <platform_fault.h>

#include "mbus_test_util.h"
#include "support/sim_process.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort a wait. The cast
// cuts to whole milliseconds (99.9 ms gives 99), which makes the lower-bound checks below slightly
// strict rather than lenient.
long elapsed_ms(Clock::time_point since)
{
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// What the hooks saw; the hooks have no user pointer, so they share this.
std::vector<std::string> sent_frames;
std::vector<std::string> received_frames;

// Stores each frame as spaced hex text, so a test can compare it with a literal such as "10 40 05
// 45 16" and a mismatch prints readably.
void record_send(unsigned char src_type, const char *buff, size_t len)
{
    EXPECT_EQ(src_type, MBUS_HANDLE_TYPE_SERIAL);
    sent_frames.push_back(hex(reinterpret_cast<const uint8_t *>(buff), len));
}

void record_recv(unsigned char src_type, const char *buff, size_t len)
{
    EXPECT_EQ(src_type, MBUS_HANDLE_TYPE_SERIAL);
    received_frames.push_back(hex(reinterpret_cast<const uint8_t *>(buff), len));
}

// Fixture with one simulator and one library context. A test calls open() itself to choose its
// scenario; table tests that need a new scenario per row call TearDown() and then open() again, so
// both must work repeatedly within one test.
class MbusLine : public ::testing::Test
{
  protected:
    SimProcess sim;
    mbus_handle *h = nullptr;

    // A skip here keeps the test body from running, but gtest still calls TearDown, then with h
    // null. The recordings are emptied here and not in TearDown, so a test that restarts the line
    // between rows has to clear them itself.
    void SetUp() override
    {
        if (!std::getenv("RARU_SANDBOX"))
            GTEST_SKIP() << "needs tools/sandbox for /dev/mbus";
        sent_frames.clear();
        received_frames.clear();
        platform_fault_clear();
    }

    // Also called by hand before the first open() of a table test, when h is still null. Resetting
    // h afterwards keeps gtest's own final call from freeing the same context twice. The context
    // goes first, while the simulator behind its line still runs.
    void TearDown() override
    {
        mbus_context_free(h);
        h = nullptr;
        sim_stop(sim);
        platform_fault_clear();
    }

    // Starts the simulator and opens the line with a short receive timeout.
    void open(const std::string &scenario, int timeout_ms = 100, std::vector<std::string> args = {})
    {
        // The simulator has to be up first because it provides /dev/mbus, which mbus_connect
        // opens. Options are set between creating the context and connecting, so the line is in
        // use with the short timeout from its first receive.
        ASSERT_TRUE(sim_start(sim, scenario, args)) << sim.error;
        h = mbus_context_serial("/dev/mbus");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mbus_context_set_option(h, MBUS_OPTION_RECV_TIMEOUT, timeout_ms), 0);
        ASSERT_EQ(mbus_connect(h), 0) << mbus_error_str();
        ASSERT_GE(h->fd, 0);
    }

    // Pings with the purge argument 0, which leaves the answer on the line for the receive that
    // follows. With 1 the ping would take the answer itself and the receive would time out.
    // Returns the receive's result; a failed send is only recorded as a test failure.
    int ping_and_receive(int address, mbus_frame &reply)
    {
        std::memset(&reply, 0, sizeof(reply));
        EXPECT_EQ(mbus_send_ping_frame(h, address, 0), 0) << mbus_error_str();
        return mbus_recv_frame(h, &reply);
    }
};

// Two meters share primary address 0, so a ping there collides, while 5 has one meter and 7 none.
// The third meter answers 20 ms late, well inside the 100 ms receive timeout.
const char *bus_of_three = "meter primary=5 secondary=1234567824400107\n"
                           "meter primary=0 secondary=2111111149600107\n"
                           "meter primary=0 secondary=2222222249600107 delay=20\n";

// The same three situations run on both overlap models. With "frames" a collision appears as a
// valid ACK plus a further frame; with "garble" it is one invalid receive, after which the purge
// counts nothing.
TEST_F(MbusLine, PingFindsSilenceSingleAndCollisionInBothOverlapModels)
{
    struct Case {
        const char *label;
        const char *overlap;
        int address;
        int recv;  // result of the first receive
        bool more; // mbus_purge_frames found further frames
    } cases[] = {
        {"single meter, frames", "frames", 5, 0, false},
        {"silent address, frames", "frames", 7, MBUS_RECV_RESULT_TIMEOUT, false},
        {"two at 0, answers back to back", "frames", 0, 0, true},
        {"single meter, garble", "garble", 5, 0, false},
        {"silent address, garble", "garble", 7, MBUS_RECV_RESULT_TIMEOUT, false},
        {"two at 0, no valid frame", "garble", 0, MBUS_RECV_RESULT_INVALID, false},
    };
    std::string model;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Restarts the simulator only when the overlap model changes. The rows are grouped by
        // model, so six rows need two starts; the first row always starts one because model is
        // empty.
        if (model != c.overlap) {
            TearDown();
            open(std::string(bus_of_three) + "overlap " + c.overlap + "\n");
            model = c.overlap;
        }
        mbus_frame reply;
        int rc = ping_and_receive(c.address, reply);
        EXPECT_EQ(rc, c.recv);
        if (rc == 0) {
            EXPECT_EQ(mbus_frame_type(&reply), MBUS_FRAME_TYPE_ACK);
        }
        // The purge runs in each row, also where nothing more is expected. It empties the line as
        // well as counting, so leftovers of a collision cannot be taken for the answer to the next
        // row's ping.
        EXPECT_EQ(mbus_purge_frames(h) > 0, c.more);
    }
}

TEST_F(MbusLine, PurgeCountsEveryFurtherFrame)
{
    open("meter primary=0 id=11111111\nmeter primary=0 id=22222222\n"
         "meter primary=0 id=33333333 delay=30\nmeter primary=0 id=44444444 delay=60\n");
    // Four meters answer the ping at address 0. The receive takes one ACK and leaves three for the
    // purge, including those delayed by 30 and 60 ms, which are both below the 100 ms timeout. The
    // second purge returns 0 because the first one ran until the line was silent.
    mbus_frame reply;
    ASSERT_EQ(ping_and_receive(0, reply), 0);
    EXPECT_EQ(mbus_purge_frames(h), 3) << "answers that start late in the window count too";
    EXPECT_EQ(mbus_purge_frames(h), 0);
}

// The probe against meters that differ in the first ID digit. Each row runs
// on both overlap models; only how a collision looks differs between them.
TEST_F(MbusLine, ProbeClassifiesTheAnswers)
{
    // The first ID digit selects the situation: 1 matches one meter, 2 matches two, and 3 to 5
    // match one meter each with a special answer. In the last, c=38 is the response code 08 plus
    // the ACD bit 20 and the DFC bit 10, so the probe must not insist on a plain 08.
    const char *scenario = "meter primary=5 secondary=1234567824400107\n"
                           "meter primary=0 secondary=2111111149600107\n"
                           "meter primary=3 secondary=2222222249600107\n"
                           "meter primary=7 secondary=3333333324400107 read=no\n"
                           "meter primary=8 secondary=4444444424400107 ci=78\n"
                           "meter primary=9 secondary=5555555524400107 ci=76 c=38\n";
    // The result is the number of meters as far as the probe can tell: 0 for none, 1 for exactly
    // one, 2 for a collision, and -1 for an error. An error covers a bad mask as well as a
    // selected meter whose data cannot be read.
    struct Case {
        const char *label;
        const char *mask;
        int result;
        const char *secondary;
        int primary;
    } cases[] = {
        {"one meter", "1FFFFFFFFFFFFFFF", 1, "1234567824400107", 5},
        {"exact address", "1234567824400107", 1, "1234567824400107", 5},
        {"lower-case wildcards", "1fffffffffffffff", 1, "1234567824400107", 5},
        {"two meters", "2FFFFFFFFFFFFFFF", 2, "", -1},
        {"narrowed to one of them", "22FFFFFFFFFFFFFF", 1, "2222222249600107", 3},
        {"nobody", "6FFFFFFFFFFFFFFF", 0, "", -1},
        {"selected meter does not answer the read", "3FFFFFFFFFFFFFFF", -1, "", -1},
        {"answer without a long header", "4FFFFFFFFFFFFFFF", -1, "", -1},
        {"mode 2 header, ACD and DFC set", "5FFFFFFFFFFFFFFF", 1, "5555555524400107", 9},
        {"mask too short", "1FFFFFFFFFFFFFF", -1, "", -1},
        {"mask not hex", "1FFFFFFFFFFFFFFX", -1, "", -1},
    };
    for (const char *overlap : {"frames", "garble"}) {
        // The fixture holds a single simulator, so the previous one has to be stopped before the
        // next model starts. In the first round nothing is open yet.
        TearDown();
        open(std::string(scenario) + "overlap " + overlap + "\n");
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(overlap) + ": " + c.label);
            // Room for 16 hex characters and the terminating zero. Both outputs are reset per row
            // to the values that rows without a find expect, "" and -1, so a result left over from
            // an earlier row cannot pass.
            char address[17] = {};
            int primary = -1;
            int rc = mbus_probe_secondary_address(h, c.mask, address, &primary);
            EXPECT_EQ(rc, c.result) << mbus_error_str();
            EXPECT_STREQ(address, c.secondary);
            EXPECT_EQ(primary, c.primary);
            if (rc < 0) {
                EXPECT_STRNE(mbus_error_str(), "");
            }
        }
    }
}

TEST_F(MbusLine, ProbeSendsTheSelectionAndTheRead)
{
    open("meter primary=5 secondary=1234567824400107\n");
    mbus_register_send_event(h, record_send);
    char address[17] = {};
    int primary = -1;
    ASSERT_EQ(mbus_probe_secondary_address(h, "12345678FFFFFFFF", address, &primary), 1);
    ASSERT_EQ(sent_frames.size(), 2u);
    // The selection carries the ID low byte first, so 12345678 travels as 78 56 34 12, followed by
    // four wildcard bytes. The length 0B is 11: C, A and CI plus eight address bytes. The checksum
    // is the low byte of the sum from 73 to the last FF, 6D2, hence D2.
    EXPECT_EQ(sent_frames[0], "68 0B 0B 68 73 FD 52 78 56 34 12 FF FF FF FF D2 16");
    // The read goes to FD, the address of whichever meter was just selected, so it depends on the
    // selection before it. Its checksum is 7B + FD = 178, cut to 78.
    EXPECT_EQ(sent_frames[1], "10 7B FD 78 16");
}

TEST_F(MbusLine, HooksSeeTheBytesOfEveryFrame)
{
    open("meter primary=5 secondary=1234567824400107\n");
    mbus_register_send_event(h, record_send);
    mbus_register_recv_event(h, record_recv);
    EXPECT_EQ(h->recv_event, record_recv) << "the receive hook is kept in the context";

    mbus_frame reply;
    ASSERT_EQ(ping_and_receive(5, reply), 0);
    EXPECT_EQ(ping_and_receive(6, reply), MBUS_RECV_RESULT_TIMEOUT);
    // Both pings were sent, so the send hook has two entries, although address 6 has no meter and
    // yields no received frame. The checksums are 40 + 05 = 45 and 40 + 06 = 46.
    EXPECT_EQ(sent_frames, (std::vector<std::string>{"10 40 05 45 16", "10 40 06 46 16"}));
    EXPECT_EQ(received_frames, std::vector<std::string>{"E5"}) << "a timeout calls no hook";

    // Null unregisters a hook. The third ping still succeeds, yet the counts stay at the two sent
    // and one received frame from before.
    mbus_register_send_event(h, nullptr);
    mbus_register_recv_event(h, nullptr);
    ASSERT_EQ(ping_and_receive(5, reply), 0);
    EXPECT_EQ(sent_frames.size(), 2u);
    EXPECT_EQ(received_frames.size(), 1u);
}

// A registered receiver: counts its calls and passes on the library's own
// receiver's result, or a forced one.
int receiver_calls;
// 0 means that nothing is forced, so the table can force the failure results but not a success,
// which has to come from the real receiver.
int forced_result;

// Counts before looking at forced_result, so forced receives are included. It calls
// mbus_serial_recv_frame directly because mbus_recv_frame would come back to this registered
// callback and recurse without end.
int counting_receiver(mbus_handle *handle, mbus_frame *frame)
{
    receiver_calls++;
    if (forced_result != 0)
        return forced_result;
    return mbus_serial_recv_frame(handle, frame);
}

TEST_F(MbusLine, EveryReceiveGoesThroughTheRegisteredReceiver)
{
    open("meter primary=5 secondary=1234567824400107\n");
    mbus_register_recv_cb(h, counting_receiver);
    // The order of the rows matters. The ping without purge leaves its E5 on the line, and the
    // next row's purge takes it: one call for the answer, a second for the timeout that ends the
    // purge, and a result of 1. Swapped or separated, that row would find nothing to count.
    struct Case {
        const char *label;
        int forced;
        int (*step)(mbus_handle *);
        int calls;
        int result;
    } cases[] = {
        {"ping with purge: the answer, then the timeout", 0,
         [](mbus_handle *x) { return mbus_send_ping_frame(x, 5, 1); }, 2, 0},
        {"ping without purge receives nothing", 0,
         [](mbus_handle *x) { return mbus_send_ping_frame(x, 5, 0); }, 0, 0},
        {"purge takes the waiting answer", 0, mbus_purge_frames, 2, 1},
        {"receive passes an invalid frame on", MBUS_RECV_RESULT_INVALID,
         [](mbus_handle *x) {
             mbus_frame f{};
             return mbus_recv_frame(x, &f);
         },
         1, MBUS_RECV_RESULT_INVALID},
        {"receive passes an error on", MBUS_RECV_RESULT_ERROR,
         [](mbus_handle *x) {
             mbus_frame f{};
             return mbus_recv_frame(x, &f);
         },
         1, MBUS_RECV_RESULT_ERROR},
        {"silent probe: one receive", 0,
         [](mbus_handle *x) {
             char a[17];
             int p;
             return mbus_probe_secondary_address(x, "9FFFFFFFFFFFFFFF", a, &p);
         },
         1, 0},
        {"found probe: ack, end of window, read", 0,
         [](mbus_handle *x) {
             char a[17];
             int p;
             return mbus_probe_secondary_address(x, "1FFFFFFFFFFFFFFF", a, &p);
         },
         3, 1},
    };
    // Counter and forced result are globals shared with the callback, so they are set anew before
    // a step runs. The context and line are kept from row to row on purpose, since one row uses
    // what another left waiting.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        receiver_calls = 0;
        forced_result = c.forced;
        EXPECT_EQ(c.step(h), c.result);
        EXPECT_EQ(receiver_calls, c.calls);
    }
    forced_result = 0;
    mbus_register_recv_cb(h, nullptr);
    receiver_calls = 0;
    mbus_frame reply;
    EXPECT_EQ(ping_and_receive(5, reply), 0);
    EXPECT_EQ(receiver_calls, 0) << "NULL restores the library's own receiver";
}

// Probe outcomes by scripted receives; the line only takes the frames sent.
std::vector<std::pair<int, std::string>> script; // result, frame bytes
size_t script_pos;

// Hands out the script one entry per receive and answers with a timeout once it is used up, so a
// probe that goes on listening still comes to an end.
int scripted_receiver(mbus_handle *, mbus_frame *frame)
{
    if (script_pos >= script.size())
        return MBUS_RECV_RESULT_TIMEOUT;
    auto [rc, bytes] = script[script_pos++];
    // Only a success carries a frame. Its hex text goes through the library's own mbus_parse, so
    // the probe gets a properly filled frame; for the other results the frame is left untouched.
    if (rc == 0) {
        std::vector<uint8_t> wire = unhex(bytes);
        EXPECT_EQ(mbus_parse(frame, wire.data(), wire.size()), 0);
    }
    return rc;
}

TEST_F(MbusLine, ProbeOutcomesAndRetriesByScriptedReceives)
{
    open("");
    mbus_register_recv_cb(h, scripted_receiver);
    mbus_register_send_event(h, record_send);
    const int T = MBUS_RECV_RESULT_TIMEOUT, I = MBUS_RECV_RESULT_INVALID,
              E = MBUS_RECV_RESULT_ERROR;
    // A complete answer with a long header: the length 0F is 15, made of C, A and CI plus 12
    // header bytes. The ID bytes 78 56 34 12 and then 24 40 01 07 give the secondary address
    // 1234567824400107, and the second byte after the header's 68, 05, is the primary address.
    const std::string rsp = "68 0F 0F 68 08 05 72 78 56 34 12 24 40 01 07 55 00 00 00 54 16";
    // A valid answer that ends after CI 78: the length 3 covers just C, A and CI. Without a header
    // there is no secondary address to take from it, so the probe has to fail although the meter
    // did answer.
    const std::string rsp78 = "68 03 03 68 08 05 78 85 16";
    // frames_sent counts selections and reads together. In "answer to the repeated selection" the
    // first selection times out, the second gets E5, a timeout closes the window and the read gets
    // rsp: two selections and one read make 3. Collision rows end in a timeout because the probe
    // drains the line before it returns 2.
    struct Case {
        const char *label;
        long search_retry, data_retry;
        std::vector<std::pair<int, std::string>> receives;
        int result;
        size_t frames_sent;
    } cases[] = {
        {"silence", 0, 0, {{T, ""}}, 0, 1},
        {"silence, selection repeated once", 1, 0, {{T, ""}, {T, ""}}, 0, 2},
        {"answer to the repeated selection", 1, 0, {{T, ""}, {0, "E5"}, {T, ""}, {0, rsp}}, 1, 3},
        {"clean ack and read", 0, 0, {{0, "E5"}, {T, ""}, {0, rsp}}, 1, 2},
        {"ack followed by another", 0, 0, {{0, "E5"}, {0, "E5"}, {T, ""}}, 2, 1},
        {"ack followed by garbage", 0, 0, {{0, "E5"}, {I, ""}, {T, ""}}, 2, 1},
        {"bytes forming no frame", 0, 0, {{I, ""}, {T, ""}}, 2, 1},
        {"a frame that is no ack", 0, 0, {{0, "10 40 05 45 16"}, {T, ""}}, 2, 1},
        {"garbled answer to the read", 0, 0, {{0, "E5"}, {T, ""}, {I, ""}, {T, ""}}, 2, 2},
        {"no answer to the read", 0, 0, {{0, "E5"}, {T, ""}, {T, ""}}, -1, 2},
        {"read repeated once, then answered", 0, 1, {{0, "E5"}, {T, ""}, {T, ""}, {0, rsp}}, 1, 3},
        {"read answered without long header", 0, 0, {{0, "E5"}, {T, ""}, {0, rsp78}}, -1, 2},
        {"read answered by a late second ack",
         0,
         0,
         {{0, "E5"}, {T, ""}, {0, "E5"}, {T, ""}},
         2,
         2},
        {"read answered by a short frame",
         0,
         0,
         {{0, "E5"}, {T, ""}, {0, "10 08 05 0D 16"}},
         -1,
         2},
        {"line error on the selection", 0, 0, {{E, ""}}, -1, 1},
        {"line error on the read", 0, 0, {{0, "E5"}, {T, ""}, {E, ""}}, -1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Options stay in the context from row to row, so both retry counts are set each time,
        // also when they are 0. Otherwise a row would inherit the repeats of the one before.
        ASSERT_EQ(mbus_context_set_option(h, MBUS_OPTION_MAX_SEARCH_RETRY, c.search_retry), 0);
        ASSERT_EQ(mbus_context_set_option(h, MBUS_OPTION_MAX_DATA_RETRY, c.data_retry), 0);
        script = c.receives;
        script_pos = 0;
        sent_frames.clear();
        char address[17] = {};
        int primary = -1;
        int rc = mbus_probe_secondary_address(h, "1FFFFFFFFFFFFFFF", address, &primary);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(sent_frames.size(), c.frames_sent);
        // Result and frame count alone would not show a probe that returned too early, for
        // instance without draining the line after a collision. Unused script entries do.
        EXPECT_EQ(script_pos, script.size()) << "every scripted receive was taken";
        if (rc == 1) {
            EXPECT_STREQ(address, "1234567824400107");
            EXPECT_EQ(primary, 5);
        }
    }
}

TEST_F(MbusLine, ReceiveTimeoutCountsFromTheLastByte)
{
    struct Case {
        const char *label;
        int delay_ms;
        int timeout_ms;
        int result;
    } cases[] = {
        {"answer well inside the timeout", 20, 150, 0},
        {"answer after the timeout", 250, 100, MBUS_RECV_RESULT_TIMEOUT},
        {"timeout 0 sees only what is there", 200, 0, MBUS_RECV_RESULT_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        // The delay and the timeout both belong to the set-up of a row, so each row gets a fresh
        // simulator and context.
        open("meter primary=5 id=12345678 delay=" + std::to_string(c.delay_ms) + "\n",
             c.timeout_ms);
        mbus_frame reply;
        // The clock starts before the ping, so the measured time includes sending it. That can
        // only lengthen it, which is harmless because only a lower bound is checked; an upper
        // bound would depend on the load of the machine.
        auto start = Clock::now();
        EXPECT_EQ(ping_and_receive(5, reply), c.result);
        if (c.result == MBUS_RECV_RESULT_TIMEOUT) {
            EXPECT_GE(elapsed_ms(start), c.timeout_ms) << "gave up before the timeout";
        }
    }
}

TEST_F(MbusLine, LineFaultsOfTheSimulator)
{
    // The hook count tells the failures apart: bytes that form an invalid frame are still shown to
    // the hook once, whereas silence, a frame cut in half and a hang-up are not shown at all.
    struct Case {
        const char *label;
        const char *fault;
        uint8_t control; // of the request to primary 5: SND_NKE or REQ_UD2
        int result;
        size_t hook_calls;
    } cases[] = {
        {"dropped answer is silence", "fault drop answer=1", 0x40, MBUS_RECV_RESULT_TIMEOUT, 0},
        {"half a frame then silence times out", "fault half answer=1", 0x7B,
         MBUS_RECV_RESULT_TIMEOUT, 0},
        {"noise before the answer", "fault noise answer=1 bytes=FE", 0x40, MBUS_RECV_RESULT_INVALID,
         1},
        {"hang-up is an error", "fault hangup request=1", 0x40, MBUS_RECV_RESULT_ERROR, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        open(std::string("meter primary=5 id=12345678\n") + c.fault + "\n");
        // The row has a new context, so the hook must be registered again. The list is cleared
        // here because SetUp ran only once for the whole table.
        mbus_register_recv_event(h, record_recv);
        received_frames.clear();
        mbus_frame req{};
        req.type = MBUS_FRAME_TYPE_SHORT;
        req.control = c.control;
        req.address = 5;
        const bool hangup = c.result == MBUS_RECV_RESULT_ERROR;
        mbus_frame reply{};
        if (mbus_send_frame(h, &req) != 0) {
            // The simulator may hang up before the request's drain returns
            // (on a loaded machine): the send then reports it.
            EXPECT_TRUE(hangup) << mbus_error_str();
        } else {
            EXPECT_EQ(mbus_recv_frame(h, &reply), c.result);
        }
        EXPECT_EQ(received_frames.size(), c.hook_calls);
        // The next exchange is clean again; after a hang-up on the new line,
        // once the simulator has brought it up.
        mbus_disconnect(h);
        if (hangup) {
            ASSERT_TRUE(sim_wait_for(sim, "REOPEN"));
        }
        // Connecting anew also discards unread input, such as the rest of a noisy answer, so the
        // ping below meets an empty line. The faults name the first answer or request, so they do
        // not strike this second exchange.
        ASSERT_EQ(mbus_connect(h), 0) << mbus_error_str();
        EXPECT_EQ(ping_and_receive(5, reply), 0);
    }
}

TEST_F(MbusLine, ConnectSetsUpTheLineAndDropsStaleInput)
{
    open("meter primary=5 id=12345678\n");
    termios tio;
    ASSERT_EQ(tcgetattr(h->fd, &tio), 0);
    // With ICANON, ECHO and ISIG off, the terminal layer neither waits for line ends, nor sends
    // bytes back, nor turns control characters into signals. Frames are binary and may contain
    // such byte values.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw";
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B2400));
    EXPECT_EQ(fcntl(h->fd, F_GETFL) & O_NONBLOCK, 0) << "receivers rely on blocking reads";
    // Close-on-exec keeps programs started by this process from inheriting the open line.
    EXPECT_NE(fcntl(h->fd, F_GETFD) & FD_CLOEXEC, 0);

    // An answer left unread while the line was closed is gone after connect.
    ASSERT_EQ(mbus_send_ping_frame(h, 5, 0), 0);
    ASSERT_TRUE(sim_wait_for(sim, "TX")) << "the meter answered";
    // The transcript notes an answer as it starts: its bytes are on the line
    // only once they can be read.
    pollfd answer = {h->fd, POLLIN, 0};
    // The long limit is only for a loaded machine, as poll returns once a byte can be read.
    // Without this wait the disconnect could come before the answer, and the check that connect
    // drops stale input would prove nothing.
    ASSERT_EQ(poll(&answer, 1, 30000), 1) << "the answer reached the line";
    EXPECT_EQ(mbus_disconnect(h), 0);
    EXPECT_EQ(h->fd, -1);
    EXPECT_EQ(mbus_disconnect(h), 0) << "second disconnect is harmless";
    ASSERT_EQ(mbus_connect(h), 0);
    mbus_frame reply{};
    // The ACK was readable before the disconnect, so a timeout here means that connect discarded
    // it. A result of 0 would mean that an old answer can pass for the reply to a new request.
    EXPECT_EQ(mbus_recv_frame(h, &reply), MBUS_RECV_RESULT_TIMEOUT);
    EXPECT_EQ(mbus_connect(h), -1) << "already open";
}

TEST_F(MbusLine, BaudRates)
{
    open("");
    // The order matters: the refused rates come after 38400 and therefore expect B38400 to be
    // still in force. 2401 shows that a rate must match exactly and is not rounded to the nearest
    // one.
    struct Case {
        long rate;
        int result;
        speed_t speed;
    } cases[] = {
        {300, 0, B300},     {600, 0, B600},      {1200, 0, B1200},   {2400, 0, B2400},
        {4800, 0, B4800},   {9600, 0, B9600},    {19200, 0, B19200}, {38400, 0, B38400},
        {110, -1, B38400},  {57600, -1, B38400}, {0, -1, B38400},    {-2400, -1, B38400},
        {2401, -1, B38400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(mbus_serial_set_baudrate(h, c.rate), c.result);
        termios tio;
        ASSERT_EQ(tcgetattr(h->fd, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.speed) << "a refused rate leaves the line as it was";
    }
}

TEST_F(MbusLine, FaultSwitchesFailEachCall)
{
    open("meter primary=5 id=12345678\n");
    char address[17];
    int primary;
    mbus_frame frame{};
    frame.type = MBUS_FRAME_TYPE_ACK;
    // Maps a function's name, which is also the name of its fault switch, to a call with valid
    // arguments. The last case is mbus_connect: it disconnects first, because connecting an open
    // handle returns -1 by itself and would hide whether the switch worked.
    auto run = [&](const std::string &call) -> int {
        if (call == "mbus_serial_set_baudrate")
            return mbus_serial_set_baudrate(h, 2400);
        if (call == "mbus_send_ping_frame")
            return mbus_send_ping_frame(h, 5, 0);
        if (call == "mbus_recv_frame")
            return mbus_recv_frame(h, &frame);
        if (call == "mbus_send_frame")
            return mbus_send_frame(h, &frame);
        if (call == "mbus_probe_secondary_address")
            return mbus_probe_secondary_address(h, "FFFFFFFFFFFFFFFF", address, &primary);
        if (call == "mbus_serial_recv_frame")
            return mbus_serial_recv_frame(h, &frame);
        if (call == "mbus_context_set_option")
            return mbus_context_set_option(h, MBUS_OPTION_RECV_TIMEOUT, 100);
        mbus_disconnect(h);
        return mbus_connect(h);
    };
    // mbus_connect stands last because its injected failure leaves the handle closed, while the
    // other calls run on the open line.
    for (const char *call : {"mbus_serial_set_baudrate", "mbus_send_ping_frame", "mbus_recv_frame",
                             "mbus_send_frame", "mbus_probe_secondary_address",
                             "mbus_serial_recv_frame", "mbus_context_set_option", "mbus_connect"}) {
        SCOPED_TRACE(call);
        platform_fault_set(call, 0, 1);
        EXPECT_EQ(run(call), -1);
        // A result of -1 alone could come from a real line error. The text shows that the failure
        // was the injected one.
        EXPECT_NE(std::string(mbus_error_str()).find("injected"), std::string::npos);
        platform_fault_clear();
    }
    // Checked apart from the list because it reports failure by a null pointer and not by -1.
    platform_fault_set("mbus_context_serial", 0, 1);
    EXPECT_EQ(mbus_context_serial("/dev/mbus"), nullptr);
    platform_fault_clear();
}

TEST_F(MbusLine, PacedAnswersTakeTheirTimeOnTheLine)
{
    // 300 baud: 11 bits per byte make the one-byte ACK take 36.7 ms and the
    // five-byte request another 183 ms before the answer window opens.
    open("meter primary=5 id=12345678\npace on\n", 500);
    // The rate is changed after open() because connecting brings the line up at 2400 baud. The
    // receive timeout of 500 ms passed to open() leaves room for the roughly 220 ms that the paced
    // exchange takes.
    ASSERT_EQ(mbus_serial_set_baudrate(h, 300), 0);
    mbus_frame reply;
    auto start = Clock::now();
    ASSERT_EQ(ping_and_receive(5, reply), 0);
    // Integer division rounds both parts down: 55000 / 300 = 183 and 11000 / 300 = 36, so the
    // bound is 219 ms, just under the exact 220.
    EXPECT_GE(elapsed_ms(start), 5 * 11 * 1000 / 300 + 11 * 1000 / 300);
}

} // namespace
