// The scan-control state machine (Idle, Running, Stopping) without a bus: the
// worker is replaced through the thread-creation seam by a stand-in that runs
// until it is released or cancelled and then does the real end steps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <zel_logger.h>

#include "contract/result_code.h"
#include "scanner/scanner.h"
#include "support/log_capture.h"
#include "support/stand_in_worker.h"

namespace
{

using namespace std::chrono_literals;

// The signal mask the worker started with (sampled by its first step).
std::atomic<bool> worker_blocks_int{false};
std::atomic<bool> worker_blocks_term{false};

void *mask_probe_worker(void *arg)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    worker_blocks_int = sigismember(&mask, SIGINT) == 1;
    worker_blocks_term = sigismember(&mask, SIGTERM) == 1;
    return fake_worker(arg);
}

int create_mask_probe(pthread_t *thread, const pthread_attr_t *attr, void *(*)(void *), void *arg)
{
    workers_run++;
    return pthread_create(thread, attr, mask_probe_worker, arg);
}

int create_fails(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

class ScanControlTest : public ::testing::Test
{
  protected:
    ScanService service;

    void SetUp() override
    {
        logger_init(0, LOGGER_OUTPUT_STDERR, "scan_control_test");
        memset(static_cast<void *>(&service), 0, sizeof(service));
        release_worker = false;
        workers_run = 0;
        scan_create_thread = create_fake;
    }
    void TearDown() override
    {
        release_worker = true;
        service_deinit(&service);
        scan_create_thread = pthread_create;
    }
};

TEST_F(ScanControlTest, IdleReportsNothingAndRefusesStop)
{
    EXPECT_EQ(scan_get_type(&service), 0);
    EXPECT_EQ(scan_get_progress(&service), 0.0);
    EXPECT_EQ(scan_request_stop(&service), RESULT_SCAN_NOT_ACTIVE);
    EXPECT_FALSE(service.control.cancel.load());
}

TEST_F(ScanControlTest, StartWhileRunningChangesNothing)
{
    ASSERT_EQ(scan_start_primary(&service, 3, 9), RESULT_OK);
    EXPECT_EQ(scan_get_type(&service), SCAN_TYPE_PRIMARY);
    EXPECT_EQ(service.first_address, 3);
    EXPECT_EQ(service.last_address, 9);

    EXPECT_EQ(scan_start_primary(&service, 0, 250), RESULT_SCAN_IN_PROGRESS);
    EXPECT_EQ(scan_start_secondary(&service, "FFFFFFFFFFFFFFFF"), RESULT_SCAN_IN_PROGRESS);
    EXPECT_EQ(service.first_address, 3);
    EXPECT_EQ(service.last_address, 9);
    EXPECT_EQ(service.mask[0], '\0');
    EXPECT_EQ(scan_get_type(&service), SCAN_TYPE_PRIMARY);
    EXPECT_EQ(workers_run.load(), 1);
}

TEST_F(ScanControlTest, ProgressIsWidenedFromFloat)
{
    ASSERT_EQ(scan_start_secondary(&service, "FFFFFFFFFFFFFFFF"), RESULT_OK);
    service.control.progress.store(0.5f);
    EXPECT_EQ(scan_get_progress(&service), 0.5);
    service.control.progress.store(0.1f);
    EXPECT_EQ(scan_get_progress(&service), static_cast<double>(0.1f));
    EXPECT_EQ(scan_get_progress(&service) * 100.0, 10.000000149011612);
}

TEST_F(ScanControlTest, StopMakesTheScanLookEndedAndASecondStopFails)
{
    ASSERT_EQ(scan_start_primary(&service, 1, 5), RESULT_OK);
    service.control.progress.store(0.4f);
    EXPECT_EQ(scan_request_stop(&service), RESULT_OK);
    // Stopping: the worker may still run, but nothing is reported.
    EXPECT_EQ(scan_get_type(&service), 0);
    EXPECT_EQ(scan_get_progress(&service), 0.0);
    EXPECT_EQ(scan_request_stop(&service), RESULT_SCAN_NOT_ACTIVE);
}

TEST_F(ScanControlTest, StartWhileStoppingJoinsTheFinishingWorker)
{
    ASSERT_EQ(scan_start_primary(&service, 1, 5), RESULT_OK);
    ASSERT_EQ(scan_request_stop(&service), RESULT_OK);
    // The old worker still sleeps after seeing the stop; the start waits for it.
    ASSERT_EQ(scan_start_secondary(&service, "0123456789ABCDEF"), RESULT_OK);
    EXPECT_EQ(workers_run.load(), 2);
    EXPECT_FALSE(saw_cancel_at_start.load()) << "the new scan must not inherit the stop";
    EXPECT_FALSE(service.control.cancel.load());
    EXPECT_EQ(scan_get_type(&service), SCAN_TYPE_SECONDARY);
    EXPECT_STREQ(service.mask, "0123456789ABCDEF");
}

TEST_F(ScanControlTest, EndedWorkerLeavesIdleAndIsJoinedByTheNextStart)
{
    ASSERT_EQ(scan_start_primary(&service, 1, 5), RESULT_OK);
    service.control.progress.store(1.0f);
    service.last_activity.store(0);
    finish_fake_worker(&service);
    EXPECT_EQ(scan_get_type(&service), 0);
    EXPECT_EQ(scan_get_progress(&service), 0.0);
    EXPECT_FALSE(service.control.cancel.load());
    EXPECT_GE(service.last_activity.load(), monotonic_seconds() - 1) << "end of scan is activity";
    EXPECT_TRUE(service.worker_started) << "the worker never clears its own handle";

    ASSERT_EQ(scan_start_primary(&service, 2, 2), RESULT_OK);
    EXPECT_EQ(workers_run.load(), 2);
}

TEST_F(ScanControlTest, StopAfterTheScanEndedIsRefused)
{
    ASSERT_EQ(scan_start_primary(&service, 1, 5), RESULT_OK);
    finish_fake_worker(&service);
    EXPECT_EQ(scan_request_stop(&service), RESULT_SCAN_NOT_ACTIVE);
}

TEST_F(ScanControlTest, WorkerThatCannotBeCreatedLeavesIdle)
{
    struct Row {
        const char *label;
        bool secondary;
        const char *log;
    } rows[] = {
        {"primary", false, "<4>Failed to create primary scan thread\n"},
        {"secondary", true, "<4>Failed to create secondary scan thread\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        scan_create_thread = create_fails;
        LogCapture capture;
        int rc = row.secondary ? scan_start_secondary(&service, "FFFFFFFFFFFFFFFF")
                               : scan_start_primary(&service, 1, 5);
        EXPECT_EQ(capture.text(), row.log);
        EXPECT_EQ(rc, RESULT_APPLICATION_ERROR);
        EXPECT_EQ(scan_get_type(&service), 0);
        EXPECT_EQ(service.scan_type.load(), 0);
        EXPECT_FALSE(service.worker_started);
        EXPECT_EQ(scan_request_stop(&service), RESULT_SCAN_NOT_ACTIVE);

        scan_create_thread = create_fake;
        EXPECT_EQ(row.secondary ? scan_start_secondary(&service, "FFFFFFFFFFFFFFFF")
                                : scan_start_primary(&service, 1, 5),
                  RESULT_OK);
        finish_fake_worker(&service);
    }
}

// SIGINT and SIGTERM must reach the main thread, whose event loop ends on
// them; in the worker they would break its wait for an answer (EINTR).
TEST_F(ScanControlTest, WorkerLeavesTheStopSignalsToTheMainThread)
{
    struct Row {
        const char *label;
        bool secondary;
        bool caller_blocks_term; // the caller's own mask must come back as it was
    } rows[] = {
        {"primary start", false, false},
        {"secondary start", true, false},
        {"a caller that blocked SIGTERM itself keeps it blocked", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        sigset_t before;
        sigemptyset(&before);
        if (row.caller_blocks_term)
            sigaddset(&before, SIGTERM);
        sigset_t saved;
        pthread_sigmask(SIG_SETMASK, &before, &saved);
        worker_blocks_int = false;
        worker_blocks_term = false;
        scan_create_thread = create_mask_probe;

        ASSERT_EQ(row.secondary ? scan_start_secondary(&service, "FFFFFFFFFFFFFFFF")
                                : scan_start_primary(&service, 1, 5),
                  RESULT_OK);
        sigset_t after;
        pthread_sigmask(SIG_SETMASK, &saved, &after);
        finish_fake_worker(&service);
        EXPECT_TRUE(worker_blocks_int.load());
        EXPECT_TRUE(worker_blocks_term.load());
        EXPECT_EQ(sigismember(&after, SIGINT), 0) << "the main thread must still take SIGINT";
        EXPECT_EQ(sigismember(&after, SIGTERM), row.caller_blocks_term ? 1 : 0);
    }
}

TEST_F(ScanControlTest, MaskIsCutTo31Characters)
{
    const std::string mask(40, 'F');
    ASSERT_EQ(scan_start_secondary(&service, mask.c_str()), RESULT_OK);
    EXPECT_EQ(std::string(service.mask), mask.substr(0, 31));
}

TEST_F(ScanControlTest, InactiveAfterTheTimeoutUnlessAScanIsReported)
{
    struct Row {
        const char *label;
        int idle_seconds;
        int state; // 0 idle, 1 running, 2 stopping
        bool inactive;
    } rows[] = {
        {"idle, one second short", 1, 0, false}, {"idle, timeout reached", 2, 0, true},
        {"idle, long past", 100, 0, true},       {"running, long past", 100, 1, false},
        {"stopping, long past", 100, 2, true},   {"stopping, not yet", 0, 2, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        if (row.state != 0) {
            ASSERT_EQ(scan_start_primary(&service, 1, 5), RESULT_OK);
        }
        if (row.state == 2) {
            ASSERT_EQ(scan_request_stop(&service), RESULT_OK);
        }
        service.inactivity_timeout = 2;
        service.last_activity.store(monotonic_seconds() - row.idle_seconds);
        EXPECT_EQ(service_is_inactive(&service), row.inactive);
        release_worker = true;
        service_deinit(&service);
        release_worker = false;
    }
}

TEST_F(ScanControlTest, DeinitStopsAndJoinsARunningWorker)
{
    ASSERT_EQ(scan_start_primary(&service, 1, 5), RESULT_OK);
    service_deinit(&service);
    EXPECT_FALSE(service.worker_started);
    EXPECT_EQ(service.scan_type.load(), 0) << "the worker ended before the join returned";
    EXPECT_FALSE(service.control.cancel.load());
    service_deinit(&service); // a second call finds nothing to do
}

// The idle test reads the last activity and then the scan state; a scan that
// ends in between must not leave it judging by the activity from before the
// scan, which would stop the service right at the end of a long scan. Races
// the test against the worker's end steps many times: it must never report
// idle, since either the scan still runs or its end was just recorded.
TEST(ScanService, ScanEndingDuringTheIdleTestIsNotIdle)
{
    static ScanService service;
    memset(static_cast<void *>(&service), 0, sizeof(service));
    service.inactivity_timeout = 2;
    std::atomic<int> round{0};
    std::atomic<int> finished{0};
    constexpr int rounds = 20000;
    std::thread worker([&] {
        for (int r = 1; r <= rounds; r++) {
            while (round.load() != r)
                std::this_thread::yield();
            scan_finish(&service);
            finished.store(r);
        }
    });
    int idle = 0;
    for (int r = 1; r <= rounds; r++) {
        service.last_activity.store(monotonic_seconds() - 100);
        service.scan_type.store(SCAN_TYPE_PRIMARY);
        round.store(r);
        // Yields between tests: on a single free core the worker gets its
        // turn at once instead of at the end of this thread's time slice.
        while (finished.load() != r) {
            idle += service_is_inactive(&service) ? 1 : 0;
            std::this_thread::yield();
        }
        idle += service_is_inactive(&service) ? 1 : 0;
    }
    worker.join();
    EXPECT_EQ(idle, 0) << "idle tests that saw the ended scan with the activity from before it";
}

TEST(ScanService, DeinitOfAZeroedRecordDoesNothing)
{
    static ScanService service;
    memset(static_cast<void *>(&service), 0, sizeof(service));
    service_deinit(&service);
    service_deinit(&service);
    EXPECT_EQ(service.ctx.sock.fd, 0);
    EXPECT_FALSE(service.worker_started);
}

TEST(ScanService, MonotonicSecondsAreWholeSecondsOfTheRawClock)
{
    struct timespec before {
    };
    clock_gettime(CLOCK_MONOTONIC_RAW, &before);
    int64_t now = monotonic_seconds();
    struct timespec after {
    };
    clock_gettime(CLOCK_MONOTONIC_RAW, &after);
    EXPECT_GE(now, before.tv_sec);
    EXPECT_LE(now, after.tv_sec);
}

} // namespace
