// Failures of the worker's setup end in an orderly cleanup: nothing touched
// after the failing step, the previous rows kept, the service still serving,
// and the next start runs normally.
#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "scan_fixture.h"

namespace
{

using namespace harness;

// Runs scans against a simulator with two meters and judges each by its traces: the service's log,
// the number of pings and the rows in the database. SetUp writes a working configuration and
// starts the simulator, while each test starts the service itself, so that it can prepare files,
// configuration or environment first. The log keeps growing, so a mark taken before a start
// confines later searches to that run.
class Worker : public ScanFixture
{
  protected:
    LineConfig good;
    void SetUp() override
    {
        ScanFixture::SetUp();
        // A skip in the base's SetUp returns from that function alone; without this check the
        // set-up below would still run.
        if (IsSkipped())
            return;
        // std::string(...): GCC 12 at -O3 warns falsely (-Wrestrict) on = "literal".
        good.timeout = std::string("0");
        write_config(good);
        start_sim("meter primary=1\nmeter primary=2\n");
    }
    // A normal scan of 1..2 from byte `mark` of the log.
    void scan_ok(size_t mark)
    {
        start_primary(1, 2);
        wait_scan_end(mark, "Ended primary scan");
        EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{1, "", 0}, {2, "", 0}}));
    }
};

TEST_F(Worker, SetupFailuresCleanUpAndTheNextStartWorks)
{
    struct Row {
        const char *label;
        std::function<void()> breakit;
        std::function<void()> repair;
        std::vector<std::string> errors; // level-4 lines of the failed run
    } rows[] = {
        {"invalid baud rate",
         [&] {
             // Works on a copy, so that good stays intact for the repair step and for the rows
             // after it.
             LineConfig bad = good;
             bad.baudrate = "1234";
             write_config(bad);
         },
         [&] { write_config(good); },
         {"Baudrate is invalid", "Failed to read uci configuration"}},
        {"invalid parity",
         [&] {
             LineConfig bad = good;
             bad.parity = std::string("x");
             write_config(bad);
         },
         [&] { write_config(good); },
         {"Parity value is invalid", "Failed to read uci configuration"}},
        // (A missing folder is made: /var/run is empty after every boot.)
        {"database folder is a link elsewhere",
         [&] {
             // rmdir removes only an empty folder, so the database file goes first; then the name
             // is free for the link.
             unlink("/var/run/raru_verive/mbus_db");
             rmdir("/var/run/raru_verive");
             mkdir("/tmp/elsewhere", 0755);
             symlink("/tmp/elsewhere", "/var/run/raru_verive");
         },
         [&] {
             unlink("/var/run/raru_verive");
             mkdir("/var/run/raru_verive", 0755);
         },
         {"Failed to use database folder '/var/run/raru_verive': it is a symbolic link, which is "
          "not followed",
          "Failed to create database file", "Failed to initialize database"}},
    };
    start_service();
    // Fills the database with rows 1 and 2, which the failed starts below must leave as they are.
    scan_ok(0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        row.breakit();
        int pinged = pings();
        size_t mark = log().size();
        start_primary(1, 1);
        // The last expected error is the one to wait for: once it is logged, the lines before it
        // are there too, and the exact comparison below cannot run too early.
        ASSERT_TRUE(wait_log(row.errors.back(), mark)) << log();
        wait_scan_end(mark, row.errors.back());
        EXPECT_EQ(log_lines(log().substr(mark), 4), row.errors);
        EXPECT_EQ(log().find("Starting primary scan", mark), std::string::npos);
        EXPECT_EQ(pings(), pinged) << "the line was not opened";
        struct stat st;
        // The symbolic link row deleted the database file itself, so the rows are compared just
        // where a file is still present.
        if (stat("/var/run/raru_verive/mbus_db", &st) == 0) {
            EXPECT_EQ(found_rows(), (std::vector<FoundRow>{{1, "", 0}, {2, "", 0}}))
                << "the previous rows stay";
        }
        row.repair();
        scan_ok(log().size());
    }
    EXPECT_TRUE(running(service));
}

TEST_F(Worker, LinkSetupFailureCleansUp)
{
    start_service(60, {"PLATFORM_FAULTS=mbus_context_serial@0*1"});
    start_primary(1, 2);
    wait_scan_end(0, "Failed to initialize M-Bus serial device");
    std::vector<std::string> errors = log_lines(log(), 4);
    // An assertion that ends the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Failed to initialize M-Bus serial device");
    EXPECT_EQ(pings(), 0);
    // The same service process must now scan normally, so a failed link setup may not leave
    // anything behind that blocks the next start.
    scan_ok(log().size());
}

TEST_F(Worker, FlashStorageChoosesTheOtherDatabase)
{
    LineConfig flash = good;
    flash.flash_db = std::string("1");
    write_config(flash);
    unlink("/var/run/raru_verive/mbus_db"); // left by the other tests of this sandbox
    start_service();
    start_primary(1, 2);
    wait_scan_end(0, "Ended primary scan");
    const std::string path = "/usr/local/share/raru_verive/mbus_db";
    EXPECT_EQ(found_rows(path), (std::vector<FoundRow>{{1, "", 0}, {2, "", 0}}));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    EXPECT_EQ(st.st_gid, 594u);
    // The old file was unlinked before the start, so its absence now shows that this run made no
    // database there.
    EXPECT_NE(stat("/var/run/raru_verive/mbus_db", &st), 0);
}

} // namespace
