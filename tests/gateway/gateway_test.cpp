// The service as a small gateway runs it: after a boot /var/run is an empty
// tmpfs (this test's sandbox has no /var/run/raru_verive), and the log is a
// ring in RAM that a line full of garbage must not flood at the default level.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "scan_fixture.h"
#include "support/project_binary.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char *const garbage_line = "<3>M-Bus layer failed to receive complete data";

// A service whose log lines are taken as they are written, each with the
// moment it arrived: its standard error is a FIFO read by a thread.
class StampedService
{
  public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    bool start(const std::vector<std::string> &args)
    {
        fifo_ = scratch("log-fifo");
        if (mkfifo(fifo_.c_str(), 0600) != 0)
            return false;
        fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        std::vector<std::string> argv = {service_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> words = project_binary::command(argv);
        std::vector<char *> c_args = project_binary::c_argv(words);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, fifo_.c_str(), O_WRONLY, 0);
        int rc = posix_spawn(&proc.pid, c_args[0], &actions, nullptr, c_args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return false;
        fcntl(fd_, F_SETFL, 0); // the writer is there: block from now on
        reader_ = std::thread([this] { read_lines(); });
        return true;
    }

    // Waits for the service's end (stop or exit) and for its last line.
    void finish()
    {
        if (proc.pid > 0)
            stop(proc, SIGTERM);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    ~StampedService() { finish(); }

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

    // Waits up to `limit` until `count` lines start with `prefix`.
    bool wait_for(const std::string &prefix, size_t count, std::chrono::seconds limit)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            size_t n = 0;
            for (const Line &l : lines())
                n += l.text.rfind(prefix, 0) == 0;
            if (n >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Proc proc;

  private:
    void read_lines()
    {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            Clock::time_point at = Clock::now();
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> hold(lock_);
                lines_.push_back({at, pending.substr(0, nl)});
                pending.erase(0, nl + 1);
            }
        }
    }

    std::string fifo_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<Line> lines_;
};

bool wait_for_scan_object()
{
    for (int i = 0; i < 1000; i++) {
        if (call("status").status == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool wait_for_no_scan()
{
    for (int i = 0; i < 1000; i++) {
        if (without_last_scan(call("status").out) == status_reply(0, "0.000000"))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Each test starts as after a boot, whatever an earlier one left.
class Gateway : public ScanFixture
{
  protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(run({"/bin/rm", "-rf", "/var/run/raru_verive"}).status, 0);
    }
};

// The first search after a boot works: the service makes its folder on the
// empty tmpfs, root's, for the client's group and nobody else.
TEST_F(Gateway, TheFirstSearchAfterABootWorks)
{
    struct stat st;
    ASSERT_NE(lstat("/var/run/raru_verive", &st), 0) << "the sandbox is no fresh boot";
    start_sim("meter primary=1\nmeter primary=3\n");
    LineConfig config;
    config.timeout = "0"; // silence costs one 100 ms poll
    write_config(config);
    start_service();
    start_primary(0, 4);
    wait_scan_end(0, "Ended primary scan");
    EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{1, "", 0}, {3, "", 0}}));
    EXPECT_EQ(log_lines(log(), 4), std::vector<std::string>{});
    ASSERT_EQ(lstat("/var/run/raru_verive", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 594u);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(stat("/var/run/raru_verive/mbus_db", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_gid, 594u);
}

// A database path that links elsewhere is refused, once, and what it links to
// stays as it was; the service goes on serving.
TEST_F(Gateway, APlantedLinkIsRefused)
{
    ASSERT_EQ(mkdir("/var/run/raru_verive", 0755), 0);
    write_file("/tmp/planted", "");
    chmod("/tmp/planted", 0755);
    ASSERT_EQ(symlink("/tmp/planted", "/var/run/raru_verive/mbus_db"), 0);
    start_sim("meter primary=1\n");
    write_config();
    start_service();
    start_primary(0, 2);
    wait_scan_end(0, "Failed to initialize database");
    EXPECT_EQ(log_lines(log(), 4),
              (std::vector<std::string>{"Failed to open database file "
                                        "'/var/run/raru_verive/mbus_db': it is a symbolic link, "
                                        "which is not followed",
                                        "Failed to create database file",
                                        "Failed to initialize database"}));
    struct stat st;
    ASSERT_EQ(stat("/tmp/planted", &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_gid, 0u);
    const std::string status = call("status").out;
    EXPECT_EQ(without_last_scan(status), status_reply(0, "0.000000"));
    EXPECT_NE(status.find("\"reason\": \"the database /var/run/raru_verive/mbus_db is a symbolic "
                          "link\""),
              std::string::npos)
        << status;
}

// Garbage every 10 ms at the default level: the first line as it is, then a
// summary with a count at most every 5 s, and never more than 3 lines in any
// second, for as long as the scan runs.
TEST_F(Gateway, GarbageOnTheLineCostsAFewLogLines)
{
    start_sim("meter primary=1\nmeter primary=2\nnoise interval=10 seed=3\n");
    LineConfig config;
    config.timeout = "0";
    write_config(config);
    StampedService svc;
    ASSERT_TRUE(svc.start({"-t", "60"}));
    ASSERT_TRUE(wait_for_scan_object());
    const Clock::time_point began = Clock::now();
    start_primary(0, 250);
    // A summary: the repeats were counted. The scan may end by itself first,
    // since a line that never falls quiet is too noisy to scan.
    const std::string summary = std::string(garbage_line) + ": ";
    ASSERT_TRUE(svc.wait_for(summary, 1, 60s)) << "no summary";
    const std::string stop = call("stop").out;
    EXPECT_TRUE(stop == result_reply(0, "OK") ||
                stop == result_reply(6, "Scanning process is not currently active"))
        << stop;
    ASSERT_TRUE(wait_for_no_scan());
    const Clock::time_point ended = Clock::now();
    svc.finish();

    std::vector<StampedService::Line> lines = svc.lines();
    ASSERT_FALSE(lines.empty());
    std::vector<Clock::time_point> during;
    unsigned long counted = 0;
    bool first_seen = false;
    for (const auto &l : lines) {
        if (l.at >= began && l.at <= ended)
            during.push_back(l.at);
        if (l.text == garbage_line) {
            first_seen = true;
            continue;
        }
        unsigned long n = 0;
        int seconds = 0;
        if (std::sscanf(l.text.c_str(),
                        "<3>M-Bus layer failed to receive complete data: %lu more times in the "
                        "last %d s",
                        &n, &seconds) == 2) {
            // A summary covers the time since the line before it: at least
            // the interval while repeats keep coming, longer at the scan's end.
            EXPECT_GE(seconds, 1) << l.text;
            counted += n;
        } else if (l.text.rfind("<3>Line too noisy to scan: ", 0) == 0) {
            // The scan's own end on such a line: one line.
        } else {
            ADD_FAILURE() << "unexpected line at the default level: " << l.text;
        }
    }
    EXPECT_TRUE(first_seen) << "the first line is written as it is";
    EXPECT_GT(counted, 100u) << "the repeats are counted";
    // Lines in any window of one second.
    size_t most = 0;
    for (size_t i = 0, j = 0; i < during.size(); i++) {
        while (during[i] - during[j] >= 1s)
            j++;
        most = std::max(most, i - j + 1);
    }
    EXPECT_LE(most, 3u);
    const double seconds = std::chrono::duration<double>(ended - began).count();
    RecordProperty("scan_seconds", static_cast<int>(seconds));
    RecordProperty("log_lines", static_cast<int>(during.size()));
    RecordProperty("repeats_counted", static_cast<int>(counted));
    std::printf("garbage every 10 ms: %zu log lines in %.1f s (%.2f per second, at most %zu in "
                "one second), %lu repeats summarised\n",
                during.size(), seconds, during.size() / seconds, most, counted);
}

} // namespace
