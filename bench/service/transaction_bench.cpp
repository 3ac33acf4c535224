// Cost of one bus transaction of the service beyond the bus itself: the line
// opened and closed as the scans do it (link lock, serial-filter file, open,
// speed, two termios updates, close, 2 ms pause), with and without one ping
// and its answer, against an unpaced simulator on /dev/mbus. Run inside
// tools/sandbox with mbus-sim already linked at /dev/mbus. Prints
// "key value" lines (microseconds) for bench/run.
#include "communication/communication.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace
{

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void report(const char *name, std::vector<int64_t> ns)
{
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return double(ns[size_t(q * double(ns.size() - 1))]) / 1000.0; };
    std::printf("%s_count %zu\n", name, ns.size());
    std::printf("%s_median_us %.1f\n", name, at(0.5));
    std::printf("%s_p10_us %.1f\n", name, at(0.1));
    std::printf("%s_p90_us %.1f\n", name, at(0.9));
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    int address = argc > 2 ? std::atoi(argv[2]) : 1; // a meter of the scenario
    MbusLink link{};
    if (com_init(&link, 2400, 1, 'e', 0) != 0) {
        std::fprintf(stderr, "transaction_bench: link setup failed\n");
        return 1;
    }
    // The first open wakes the bus; it is not what is measured.
    if (com_connect(&link) != 0) {
        std::fprintf(stderr, "transaction_bench: the line did not open\n");
        com_deinit(&link);
        return 1;
    }
    com_disconnect(&link);

    std::vector<int64_t> open_close, open_close_no_pause, ping;
    for (int i = 0; i < rounds; i++) {
        int64_t t0 = now_ns();
        if (com_connect(&link) != 0)
            break;
        int64_t t1 = now_ns();
        com_disconnect(&link);
        int64_t t2 = now_ns();
        open_close.push_back(t2 - t0);
        // The pause is the last step of the close: what the close costs
        // without it is measured apart below.
        open_close_no_pause.push_back(t1 - t0);
    }
    std::vector<int64_t> close_only;
    for (int i = 0; i < rounds; i++) {
        if (com_connect(&link) != 0)
            break;
        int64_t t0 = now_ns();
        com_disconnect(&link);
        close_only.push_back(now_ns() - t0);
    }
    int answered = 0;
    for (int i = 0; i < rounds / 4; i++) {
        int64_t t0 = now_ns();
        if (com_connect(&link) != 0)
            break;
        mbus_frame reply;
        std::memset(&reply, 0, sizeof(reply));
        if (mbus_send_ping_frame(link.handle, address, 0) == 0 &&
            mbus_recv_frame(link.handle, &reply) == 0 && mbus_frame_type(&reply) == 1)
            answered++;
        com_disconnect(&link);
        ping.push_back(now_ns() - t0);
    }
    com_deinit(&link);
    report("open_close", open_close);
    report("open_only", open_close_no_pause);
    report("close_with_pause", close_only);
    report("ping_transaction", ping);
    std::printf("ping_answered %d\n", answered);
    return 0;
}
