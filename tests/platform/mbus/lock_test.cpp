// The device lock (option 4) between processes: held against a second
// process while connected, a bounded wait, released by disconnect. Runs
// inside tools/sandbox with mbus-sim providing /dev/mbus.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <mbus/mbus.h>

#include "support/sim_process.h"

namespace
{

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since)
{
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

mbus_handle *locking_context(long lock_timeout_ms)
{
    mbus_handle *h = mbus_context_serial("/dev/mbus");
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(mbus_context_set_option(h, MBUS_OPTION_DEVICE_LOCK, 1), 0);
    EXPECT_EQ(mbus_context_set_option(h, MBUS_OPTION_LOCK_TIMEOUT, lock_timeout_ms), 0);
    return h;
}

char wait_for(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

void say(int fd, char c)
{
    ASSERT_EQ(write(fd, &c, 1), 1);
}

TEST(MbusLock, HeldAgainstASecondProcessUntilDisconnect)
{
    if (!std::getenv("RARU_SANDBOX"))
        GTEST_SKIP() << "needs tools/sandbox for /dev/mbus";
    SimProcess sim;
    ASSERT_TRUE(sim_start(sim, "")) << sim.error;

    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The client's other process: holds the line until told, then
        // releases it a little later so that the parent's wait shows.
        mbus_handle *h = locking_context(1000);
        int rc = mbus_connect(h);
        say(to_parent[1], rc == 0 ? 'L' : 'E');
        wait_for(to_child[0]);
        usleep(200 * 1000);
        mbus_disconnect(h);
        mbus_context_free(h);
        _exit(0);
    }
    ASSERT_EQ(wait_for(to_parent[0]), 'L');

    mbus_handle *h = locking_context(300);
    auto start = Clock::now();
    EXPECT_EQ(mbus_connect(h), -1) << "the other process holds the lock";
    EXPECT_GE(elapsed_ms(start), 300) << "gave up before the bound";
    EXPECT_NE(std::string(mbus_error_str()).find("locked by another process"), std::string::npos)
        << mbus_error_str();
    EXPECT_EQ(h->fd, -1);

    mbus_handle *unlocked = mbus_context_serial("/dev/mbus");
    EXPECT_EQ(mbus_connect(unlocked), 0) << "the lock is advisory: a context without option 4 "
                                            "is not kept out";
    mbus_context_free(unlocked);

    ASSERT_EQ(mbus_context_set_option(h, MBUS_OPTION_LOCK_TIMEOUT, 5000), 0);
    say(to_child[1], 'R');
    start = Clock::now();
    EXPECT_EQ(mbus_connect(h), 0) << "the wait ends when the other process disconnects: "
                                  << mbus_error_str();
    EXPECT_GE(elapsed_ms(start), 150);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Released by disconnect: a second context of this process gets it at once.
    mbus_disconnect(h);
    mbus_handle *again = locking_context(0);
    EXPECT_EQ(mbus_connect(again), 0) << mbus_error_str();
    ASSERT_EQ(mbus_context_set_option(h, MBUS_OPTION_LOCK_TIMEOUT, 0), 0);
    EXPECT_EQ(mbus_connect(h), -1) << "and now holds it against the first";
    mbus_context_free(again);
    mbus_context_free(h);
    sim_stop(sim);
}

} // namespace
