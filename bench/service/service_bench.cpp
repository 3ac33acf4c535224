// Figures of the running service, measured from outside as a bus client
// would see them. Run inside tools/sandbox with ubusd up (and mbus-sim for
// the scans). Prints "key value" lines for bench/run.
//
//   service_bench startup ZIDO_DAVA ROUNDS     exec to object visible, ms
//   service_bench status SECONDS               status calls answered per second
//   service_bench scan primary FIRST LAST      wall time of one scan, s
//   service_bench scan secondary MASK
//   service_bench usage PID SECONDS            CPU s per wall s, resident memory
//   service_bench start primary FIRST LAST     start a scan and return
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Last: libubox's utils.h defines __constructor, a name the C++ library uses.
#include <libubus.h>

namespace
{

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The connection together with the object id found on it. bus_open must succeed before bus_find,
// and bus_find must fill id before status or start can call the service.
struct Bus {
    ubus_context ctx = {};
    uint32_t id = 0;
};

bool bus_open(Bus &b)
{
    return ubus_connect_ctx(&b.ctx, nullptr) == 0;
}

// Asks ubusd anew at each call, so it also serves as a test of whether the object is there at this
// moment.
bool bus_find(Bus &b)
{
    return ubus_lookup_id(&b.ctx, "raru_verive.scan", &b.id) == 0;
}

// The -1 stands until a reply carries scan_type, so a reply without it is not mistaken for type 0,
// which cmd_scan takes as the end of a scan.
struct Status {
    int type = -1;
    double progress = 0;
};

// Runs inside the ubus_invoke of status(), with priv pointing at the caller's Status. A field that
// is absent or of another type leaves its tb entry null, and the old value stays.
void on_status(ubus_request *req, int, blob_attr *msg)
{
    static const blobmsg_policy policy[2] = {{"scan_type", BLOBMSG_TYPE_INT32},
                                             {"scan_progress", BLOBMSG_TYPE_DOUBLE}};
    blob_attr *tb[2];
    blobmsg_parse(policy, 2, tb, blob_data(msg), blob_len(msg));
    Status *s = static_cast<Status *>(req->priv);
    if (tb[0])
        s->type = int(blobmsg_get_u32(tb[0]));
    if (tb[1])
        s->progress = blobmsg_get_double(tb[1]);
}

void on_result(ubus_request *req, int, blob_attr *msg)
{
    static const blobmsg_policy policy[1] = {{"error", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[1];
    blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg));
    if (tb[0])
        *static_cast<int *>(req->priv) = int(blobmsg_get_u32(tb[0]));
}

// Blocks until the call completes or 5000 ms pass. True means that the call succeeded, not that
// both fields were in the reply.
bool status(Bus &b, Status &s)
{
    blob_buf buf = {};
    blob_buf_init(&buf, 0);
    int rc = ubus_invoke(&b.ctx, b.id, "status", buf.head, on_status, &s, 5000);
    blob_buf_free(&buf);
    return rc == 0;
}

// Takes the words after the command: "primary" and two addresses, or any other word and a mask.
// Returns the service's own error number, or -1 when the call failed or its reply had no error
// field.
int start(Bus &b, char **argv)
{
    blob_buf buf = {};
    blob_buf_init(&buf, 0);
    const char *method = "start_secondary";
    if (std::strcmp(argv[0], "primary") == 0) {
        method = "start_primary";
        blobmsg_add_u32(&buf, "addr_start", uint32_t(std::atoi(argv[1])));
        blobmsg_add_u32(&buf, "addr_stop", uint32_t(std::atoi(argv[2])));
    } else {
        blobmsg_add_string(&buf, "mask", argv[1]);
    }
    int error = -1;
    int rc = ubus_invoke(&b.ctx, b.id, method, buf.head, on_result, &error, 30000);
    blob_buf_free(&buf);
    return rc == 0 ? error : -1;
}

int cmd_startup(const char *exe, int rounds)
{
    std::vector<double> ms;
    Bus b;
    if (!bus_open(b))
        return 1;
    // One connection serves all rounds, so connecting to the bus is not part of the figure; fork
    // and exec are.
    for (int i = 0; i < rounds; i++) {
        double t0 = now_s();
        pid_t pid = fork();
        if (pid == 0) {
            // execl returns only on failure. _exit then ends the child without flushing the stdio
            // buffers it shares a copy of with the parent.
            execl(exe, exe, "-t", "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        bool seen = false;
        // The 100 us sleep and the lookup itself bound the resolution of the figure. After 5 s the
        // left operand stops the loop and seen stays false.
        while (now_s() - t0 < 5 && !(seen = bus_find(b)))
            usleep(100);
        double t1 = now_s();
        // The child is ended and reaped before seen is judged, so a failed round does not leave it
        // running.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // Wait until the old object is gone: otherwise the next round's first lookup could find it
        // and record a time far too short.
        while (bus_find(b))
            usleep(1000);
        if (!seen) {
            std::fprintf(stderr, "service_bench: the object did not appear\n");
            return 1;
        }
        ms.push_back((t1 - t0) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("startup_rounds %d\n", rounds);
    // For an even count this is the upper of the two middle values: with 4 rounds, index 2, the
    // third smallest.
    std::printf("startup_median_ms %.2f\n", ms[ms.size() / 2]);
    std::printf("startup_min_ms %.2f\n", ms.front());
    std::printf("startup_max_ms %.2f\n", ms.back());
    ubus_shutdown(&b.ctx);
    return 0;
}

int cmd_status(double seconds)
{
    Bus b;
    if (!bus_open(b) || !bus_find(b))
        return 1;
    long calls = 0;
    double t0 = now_s(), t = t0;
    // The condition also stores the time, so after the loop t - t0 covers every counted call,
    // including one that ran past the requested end.
    while ((t = now_s()) - t0 < seconds) {
        Status s;
        if (!status(b, s))
            return 1;
        calls++;
    }
    std::printf("status_calls %ld\n", calls);
    std::printf("status_per_second %.0f\n", double(calls) / (t - t0));
    std::printf("status_mean_us %.1f\n", (t - t0) * 1e6 / double(calls));
    ubus_shutdown(&b.ctx);
    return 0;
}

int cmd_scan(char **argv, bool wait)
{
    Bus b;
    if (!bus_open(b) || !bus_find(b))
        return 1;
    // Taken before the start call, so scan_seconds includes the time the service needs to accept
    // the scan.
    double t0 = now_s();
    int error = start(b, argv);
    if (error != 0) {
        std::fprintf(stderr, "service_bench: start refused (%d)\n", error);
        return 1;
    }
    if (wait) {
        Status s;
        // Sleeps before each poll, so the end is noticed up to about 2 ms plus one status call
        // late.
        do {
            usleep(2000);
            if (!status(b, s))
                return 1;
        } while (s.type != 0);
        std::printf("scan_seconds %.3f\n", now_s() - t0);
    }
    ubus_shutdown(&b.ctx);
    return 0;
}

// CPU time in ns of every thread of pid (the scheduler's own account, finer
// than the clock ticks of /proc/PID/stat), and VmRSS in kB.
bool usage_of(pid_t pid, long long &cpu_ns, long &rss_kb)
{
    std::string dir = "/proc/" + std::to_string(pid);
    cpu_ns = 0;
    bool any = false;
    if (DIR *tasks = opendir((dir + "/task").c_str())) {
        while (dirent *e = readdir(tasks)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/task/" + e->d_name + "/schedstat");
            long long ns = 0;
            // The first number of schedstat is the time spent on a processor. A thread that ended
            // since readdir fails to open here and is skipped.
            if (in >> ns) {
                cpu_ns += ns;
                any = true;
            }
        }
        closedir(tasks);
    }
    std::ifstream status(dir + "/status");
    std::string line;
    rss_kb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            rss_kb = std::atol(line.c_str() + 6);
    // False when no thread could be read, as when the process does not exist; cmd_usage then gives
    // up without printing.
    return any;
}

// Reads the counters before and after the sleep and divides their difference by the measured wall
// time: 0.5 s of CPU over 2 s gives 0.25. Several busy threads can bring it above 1.
int cmd_usage(pid_t pid, double seconds)
{
    long long t0 = 0, t1 = 0;
    long rss0 = 0, rss1 = 0;
    if (!usage_of(pid, t0, rss0))
        return 1;
    double w0 = now_s();
    usleep(useconds_t(seconds * 1e6));
    if (!usage_of(pid, t1, rss1))
        return 1;
    double wall = now_s() - w0;
    double cpu = double(t1 - t0) / 1e9;
    std::printf("cpu_per_wall %.4f\n", cpu / wall);
    // The larger of the two samples; a peak between them is not seen.
    std::printf("rss_kb %ld\n", std::max(rss0, rss1));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "startup" && argc == 4)
        return cmd_startup(argv[2], std::atoi(argv[3]));
    if (cmd == "status" && argc == 3)
        return cmd_status(std::atof(argv[2]));
    // argv + 2 makes the scan kind element 0 for start(). The two commands differ only in whether
    // cmd_scan waits for the end.
    if ((cmd == "scan" || cmd == "start") && argc >= 4)
        return cmd_scan(argv + 2, cmd == "scan");
    if (cmd == "usage" && argc == 4)
        return cmd_usage(pid_t(std::atoi(argv[2])), std::atof(argv[3]));
    std::fprintf(stderr, "usage: see the head of bench/service_bench.cpp\n");
    return 2;
}
