/*
 * Runs a thread that only waits in place of a scan, so tests decide when it ends. create_fake()
 * records the start and launches fake_worker(), which reports its end through scan_finish().
 */
#include "stand_in_worker.h"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

std::atomic<bool> release_worker{false};
std::atomic<int> workers_run{0};
std::atomic<bool> saw_cancel_at_start{false};

void *fake_worker(void *arg)
{
    auto *service = static_cast<ScanService *>(arg);
    while (!release_worker.load() && !service->control.cancel.load())
        std::this_thread::sleep_for(1ms);
    // Still finishing after the stop: a start in Stopping has to wait for this.
    std::this_thread::sleep_for(20ms);
    scan_finish(service);
    return nullptr;
}

int create_fake(pthread_t *thread, const pthread_attr_t *attr, void *(*)(void *), void *arg)
{
    // Both records are made before the thread exists, so they describe the moment of creation.
    workers_run++;
    saw_cancel_at_start = static_cast<ScanService *>(arg)->control.cancel.load();
    return pthread_create(thread, attr, fake_worker, arg);
}

void finish_fake_worker(ScanService *service)
{
    release_worker = true;
    for (int i = 0; i < 5000 && service->scan_type.load() != 0; i++)
        std::this_thread::sleep_for(1ms);
    release_worker = false;
}
