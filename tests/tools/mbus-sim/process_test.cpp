// mbus-sim as a process: command line, ready line, transcript, hang-up and
// reopen, clean exit on SIGTERM. Runs inside tools/sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <mbus/mbus.h>

#include "support/sim_process.h"

namespace
{

// Runs mbus-sim with `args` to its end; its exit status and stderr.
int run_to_end(std::vector<std::string> args, std::string &err)
{
    // The vector is taken by value, so putting the binary in front of it leaves the caller's list,
    // such as a row of the case table, as it was.
    args.insert(args.begin(), sim_binary());
    int errfd = -1;
    pid_t pid = sim_spawn(args, 2, errfd);
    if (pid < 0)
        return -1;
    err.clear();
    char buf[256];
    // Reads to end of file before waiting for the child: a child that fills the pipe would block
    // in its write, and a wait placed first would then never return.
    for (ssize_t n; (n = read(errfd, buf, sizeof(buf))) > 0;)
        err.append(buf, size_t(n));
    close(errfd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A run killed by a signal has no exit status and gives -1, which matches none of the statuses
    // the tests expect, so a crash cannot pass for a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Skipping in SetUp keeps the test body from running, so without RARU_SANDBOX no test here starts
// a simulator or touches /dev/mbus.
class SimProcessTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!std::getenv("RARU_SANDBOX"))
            GTEST_SKIP() << "needs tools/sandbox for /dev/mbus";
    }
};

TEST_F(SimProcessTest, CommandLineErrors)
{
    std::string bad = sim_scratch("bad-scenario");
    std::ofstream(bad) << "meter primary=1\nmeter primary=300\n";
    std::string plain = sim_scratch("plain-file");
    std::ofstream(plain) << "not a link";
    std::string good = sim_scratch("good-scenario");
    std::ofstream(good) << "meter primary=1\n";
    // `message` is only a part of the expected stderr text. Status 2 goes with a wrong command
    // line, 1 with a well-formed one whose files or link cannot be used.
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {"no scenario", {}, 2, "usage: mbus-sim"},
        {"two scenarios", {good, good}, 2, "usage: mbus-sim"},
        {"unknown option", {"-x", good}, 2, "usage: mbus-sim"},
        {"missing scenario file", {"/nonexistent/scenario"}, 1, "cannot read /nonexistent"},
        {"bad scenario", {bad}, 1, "line 2: bad value '300' for primary"},
        {"link path is a plain file", {"-l", plain, good}, 1, "exists and is not a link"},
        {"link in a missing directory",
         {"-l", "/nonexistent/dir/mbus", good},
         1,
         "cannot link /nonexistent/dir/mbus"},
        {"transcript not writable", {"-t", "/nonexistent/dir/t", good}, 1, "cannot write"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string err;
        EXPECT_EQ(run_to_end(c.args, err), c.status);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    struct stat st;
    // lstat does not follow links, so a link put in place of the file would show up here as a
    // link; stat would report the link's target instead.
    ASSERT_EQ(lstat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the plain file is left alone";
    std::string err;
    EXPECT_EQ(run_to_end({"--help"}, err), 0);
}

// Opens the line as a master would: raw, so nothing is echoed.
int open_line(const char *path)
{
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios tio;
    tcgetattr(fd, &tio);
    // Raw mode also ends line buffering: otherwise a lone E5 would stay unreadable until a newline
    // came.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// Sends `request` and collects bytes until `expect` have arrived, the line stays silent for
// `timeout_ms`, or it hangs up. The timeout starts anew for each wait, so a slow answer may take
// longer in total. One read takes up to 64 bytes, so the result can be longer than `expect`; an
// empty result means that nothing came.
std::vector<uint8_t> exchange(int fd, std::vector<uint8_t> request, size_t expect, int timeout_ms)
{
    EXPECT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::vector<uint8_t> got;
    while (got.size() < expect) {
        pollfd p = {fd, POLLIN, 0};
        // A hang-up without data wakes poll with POLLHUP but no POLLIN, and ends the exchange at
        // once instead of after the timeout.
        if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
            break;
        uint8_t buf[64];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST_F(SimProcessTest, ReadyTranscriptAndCleanExit)
{
    SimProcess sim;
    ASSERT_TRUE(sim_start(sim, "meter primary=5 id=12345678\n")) << sim.error;
    EXPECT_EQ(sim.ready, "ready /dev/mbus");
    char target[64] = {};
    // readlink adds no terminator: the zeroed buffer and the one byte held back guarantee it.
    ASSERT_GT(readlink("/dev/mbus", target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;

    int fd = open_line("/dev/mbus");
    ASSERT_GE(fd, 0);
    // The fourth byte is the checksum, the sum of the two before it: 40 + 05 = 45. For address 6
    // it becomes 46.
    EXPECT_EQ(exchange(fd, {0x10, 0x40, 0x05, 0x45, 0x16}, 1, 1000), std::vector<uint8_t>{0xE5});
    EXPECT_TRUE(exchange(fd, {0x10, 0x40, 0x06, 0x46, 0x16}, 1, 100).empty());
    // Bytes that form no frame, then a frame split across two writes.
    EXPECT_TRUE(exchange(fd, {0x33}, 1, 50).empty());
    // The silence after the first half shows that a partial frame is not answered. The transcript
    // below has both halves as a single RX line.
    EXPECT_TRUE(exchange(fd, {0x10, 0x40}, 1, 20).empty());
    EXPECT_EQ(exchange(fd, {0x05, 0x45, 0x16}, 1, 1000), std::vector<uint8_t>{0xE5});
    close(fd);
    // Closing the master's side does not end the simulated line.
    fd = open_line("/dev/mbus");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, {0x10, 0x40, 0x05, 0x45, 0x16}, 1, 1000), std::vector<uint8_t>{0xE5});
    close(fd);

    EXPECT_EQ(sim_stop(sim), 0) << "SIGTERM ends it cleanly";
    struct stat st;
    EXPECT_NE(lstat("/dev/mbus", &st), 0) << "the link is removed";
    // Read after the process has ended, so the simulator can add no more lines.
    std::vector<std::string> t = sim_transcript(sim);
    EXPECT_EQ(
        t, (std::vector<std::string>{"RX 10 40 05 45 16", "TX E5", "RX 10 40 06 46 16", "RX? 33",
                                     "RX 10 40 05 45 16", "TX E5", "RX 10 40 05 45 16", "TX E5"}));
}

TEST_F(SimProcessTest, PacedAnswerArrivesWholeAndIsNotedOnce)
{
    SimProcess sim;
    ASSERT_TRUE(sim_start(sim, "meter primary=5 id=12345678\n", {"-p"})) << sim.error;
    int fd = open_line("/dev/mbus");
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    // The answer's length follows from its length field: 15 hex is 21 bytes, plus 4 header bytes,
    // checksum and stop byte, 27 in all.
    std::vector<uint8_t> answer = exchange(fd, {0x10, 0x7B, 0x05, 0x80, 0x16}, 27, 1000);
    // The clock started before the request was written, so the time on the line of both directions
    // counts. The bound below is 32 * 11 = 352 bits, or 146 ms at 2400 baud after rounding down.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    close(fd);
    ASSERT_EQ(answer.size(), 27u);
    mbus_frame f{};
    // mbus_parse returns 0 only for a complete frame; a positive result would be the number of
    // bytes still lacking.
    EXPECT_EQ(mbus_parse(&f, answer.data(), answer.size()), 0);
    // 2400 baud: 5 request bytes and 27 answer bytes of 11 bits each.
    EXPECT_GE(ms, (5 + 27) * 11 * 1000 / 2400);
    EXPECT_EQ(sim_stop(sim), 0);
    std::vector<std::string> t = sim_transcript(sim);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], "RX 10 7B 05 80 16");
    EXPECT_EQ(t[1].rfind("TX 68 15 15 68 08 05 72", 0), 0u) << t[1];
}

// An echoing line returns every byte of the master before any answer, at
// line speed too; the transcript tells echo and answer apart.
TEST_F(SimProcessTest, EchoingLineReturnsTheRequestFirst)
{
    const std::vector<uint8_t> ping5 = {0x10, 0x40, 0x05, 0x45, 0x16};
    const std::vector<uint8_t> ping6 = {0x10, 0x40, 0x06, 0x46, 0x16};
    for (bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "at once");
        // A new simulator for each pass, so the transcript compared at the end holds this pass
        // only.
        SimProcess sim;
        std::vector<std::string> args;
        if (paced)
            args.push_back("-p");
        ASSERT_TRUE(sim_start(sim, "echo on\nmeter primary=5\n", args)) << sim.error;
        int fd = open_line("/dev/mbus");
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> answered = ping5;
        answered.push_back(0xE5);
        EXPECT_EQ(exchange(fd, ping5, 6, 1000), answered);
        // The exchange returns once the five echoed bytes are in, so it would miss a later answer;
        // the transcript, with no TX after this request, rules that out.
        EXPECT_EQ(exchange(fd, ping6, 5, 1000), ping6) << "no meter: the echo alone";
        EXPECT_EQ(exchange(fd, {0x33}, 1, 1000), std::vector<uint8_t>{0x33})
            << "bytes that form no frame come back too";
        close(fd);
        EXPECT_EQ(sim_stop(sim), 0);
        EXPECT_EQ(sim_transcript(sim),
                  (std::vector<std::string>{"ECHO 10 40 05 45 16", "RX 10 40 05 45 16", "TX E5",
                                            "ECHO 10 40 06 46 16", "RX 10 40 06 46 16", "ECHO 33",
                                            "RX? 33"}));
    }
}

// A noisy line sends random bytes that start no frame, the same for the
// same seed, from the configured request on.
TEST_F(SimProcessTest, NoisyLineSendsSeededGarbage)
{
    // Uses EXPECT throughout because an ASSERT macro returns without a value, which a function
    // returning the bytes cannot do.
    auto noise_of = [](const std::string &scenario, size_t count) {
        SimProcess sim;
        EXPECT_TRUE(sim_start(sim, scenario)) << sim.error;
        int fd = open_line("/dev/mbus");
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> got = exchange(fd, {0x10, 0x40, 0x09, 0x49, 0x16}, count, 1000);
        close(fd);
        // A late read may take more noise than asked for; the seeded sequence
        // is compared over its first `count` bytes.
        if (got.size() > count)
            got.resize(count);
        EXPECT_EQ(sim_stop(sim), 0);
        std::vector<std::string> noted;
        for (const std::string &line : sim_transcript(sim))
            if (line.rfind("NOISE ", 0) == 0)
                noted.push_back(line.substr(6));
        EXPECT_GE(noted.size(), count) << "every byte sent is in the transcript";
        return got;
    };
    // Started by the first request (the ping to 9, which nobody answers).
    const std::vector<uint8_t> a = noise_of("noise interval=3 seed=11 request=1\n", 40);
    // Checked first, because two empty results would also compare equal and make the test of
    // reproducibility meaningless.
    ASSERT_EQ(a.size(), 40u);
    for (uint8_t b : a) {
        EXPECT_NE(b, MBUS_FRAME_ACK_START);
        EXPECT_NE(b, MBUS_FRAME_SHORT_START);
        EXPECT_NE(b, MBUS_FRAME_LONG_START);
    }
    EXPECT_EQ(noise_of("noise interval=3 seed=11 request=1\n", 40), a) << "reproducible";
    // Another seed must give other bytes; a fixed sequence that ignored the seed would pass the
    // comparison before this one.
    EXPECT_NE(noise_of("noise interval=3 seed=12 request=1\n", 40), a);
}

TEST_F(SimProcessTest, HangUpAndReopen)
{
    SimProcess sim;
    ASSERT_TRUE(sim_start(sim, "meter primary=5 id=12345678\nfault hangup request=2 reopen=100\n"))
        << sim.error;
    int fd = open_line("/dev/mbus");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, {0x10, 0x40, 0x05, 0x45, 0x16}, 1, 1000), std::vector<uint8_t>{0xE5});
    // The second request triggers the configured hang-up instead of an answer. The pings after the
    // reopen are answered again, so the fault strikes once.
    EXPECT_TRUE(exchange(fd, {0x10, 0x40, 0x05, 0x45, 0x16}, 1, 1000).empty());
    pollfd p = {fd, POLLIN, 0};
    // No waiting is needed: a hang-up is a lasting state, and poll reports POLLHUP even though
    // only POLLIN was asked for.
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_NE(p.revents & POLLHUP, 0) << "the master sees the hang-up";
    // The old descriptor stays tied to the line that hung up, so the master has to close it and
    // open the link again.
    close(fd);
    ASSERT_TRUE(sim_wait_for(sim, "REOPEN", 1));
    fd = open_line("/dev/mbus");
    ASSERT_GE(fd, 0) << "a new line after the reopen delay";
    EXPECT_EQ(exchange(fd, {0x10, 0x40, 0x05, 0x45, 0x16}, 1, 1000), std::vector<uint8_t>{0xE5});

    // SIGUSR1 hangs up at once and reopens right away.
    kill(sim.pid, SIGUSR1);
    // Filled in again because the reopened line may have another descriptor number. This poll may
    // wait, since the signal takes effect at some time after kill returns.
    p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    close(fd);
    ASSERT_TRUE(sim_wait_for(sim, "REOPEN", 2));
    fd = open_line("/dev/mbus");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, {0x10, 0x40, 0x05, 0x45, 0x16}, 1, 1000), std::vector<uint8_t>{0xE5});
    close(fd);
    EXPECT_EQ(sim_stop(sim), 0);
}

} // namespace
