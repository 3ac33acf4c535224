// How every scan ends, seen from outside: ubusd, zido_dava, mbus-sim and
// mbus-scan in the sandbox, a real SQLite file. An ordinary scan is
// complete; no line, a line locked by another process, a line lost in
// mid-scan, a full disk and an unreadable configuration each end as failed
// with the reason, in status, in mbus-scan (exit status and final line) and
// in the table beside the finds; a stop ends as stopped.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "scan_fixture.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string db_path = "/var/run/raru_verive/mbus_db";
const std::string no_such_file =
    std::string("(Failed to open '/dev/mbus': ") + strerror(ENOENT) + ")";

class Outcome : public QuickLineFixture
{
  protected:
    // The last scan of status once it has ended (a stop may still finish).
    json ended_last_scan() const
    {
        json last;
        for (int i = 0; i < 1500; i++) {
            json status = json::parse(call("status").out, nullptr, false);
            last = status.is_object() ? status.value("last_scan", json()) : json();
            if (last.is_object() && last.value("outcome", "") != "running")
                return last;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no end in status: " << last;
        return last;
    }
    // mbus-scan with the arguments, polling fast.
    static Output mbus_scan(std::vector<std::string> args)
    {
        args.insert(args.begin(), {bin("mbus-scan"), "--interval", "20"});
        return run(args);
    }
    // outcome|reason|found|not_stored of the row kept beside the finds.
    static std::string stored_outcome()
    {
        sqlite3 *db = nullptr;
        std::string out;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "SELECT outcome || '|' || reason || '|' || found || '|' || "
                               "not_stored FROM scan_outcome WHERE id = 1",
                               -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            out = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }
    static std::string last_line(const std::string &text)
    {
        std::vector<std::string> all = lines(text);
        return all.empty() ? "" : all.back();
    }

    // The line in words that ends a search, whatever unresolved parts are
    // listed under it.
    static std::string verdict_line(const std::string &text)
    {
        for (const std::string &line : lines(text))
            if (line.rfind("Search ", 0) == 0)
                return line;
        return "";
    }
};

TEST_F(Outcome, AnOrdinaryScanIsComplete)
{
    start_sim("meter primary=1\nmeter primary=2\n");
    start_service();
    Output r = mbus_scan({"--json", "primary", "0", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_EQ(j["outcome"], "ended");
    EXPECT_EQ(j["last_scan"]["outcome"], "complete");
    EXPECT_EQ(j["last_scan"]["found"], 2);
    EXPECT_EQ(r.err.find("Search"), std::string::npos) << "no final line for a complete search";
    json last = ended_last_scan();
    EXPECT_EQ(last["type"], 1);
    EXPECT_EQ(last["reason"], "");
    EXPECT_EQ(last["addr_start"], 0);
    EXPECT_EQ(last["addr_stop"], 5);
    EXPECT_GE(last["ended"], last["started"]);
    EXPECT_EQ(stored_outcome(), "complete||2|0");
}

// Each failure with its words; both scans where the line is the cause.
TEST_F(Outcome, FailuresEndAsFailedWithTheReason)
{
    struct Row {
        const char *label;
        std::string scenario; // empty: no simulator, no line
        std::function<void()> arrange;
        std::function<void()> repair;
        std::vector<std::string> scan; // mbus-scan's arguments
        std::string reason;            // a prefix
        int found;
    } rows[] = {
        {"no line, primary scan",
         "",
         [] {},
         [] {},
         {"primary", "0", "5"},
         "no M-Bus line at /dev/mbus " + no_such_file,
         0},
        {"no line, secondary scan",
         "",
         [] {},
         [] {},
         {"secondary"},
         "no M-Bus line at /dev/mbus " + no_such_file,
         0},
        {"a line lost in mid-scan",
         "meter primary=1\nmeter primary=2\nmeter primary=3\n"
         "meter primary=4\nfault hangup answer=3 reopen=60000\n",
         [] {},
         [] {},
         {"primary", "0", "5"},
         "the M-Bus line at /dev/mbus was lost during the scan " + no_such_file,
         2},
        {"an unreadable configuration",
         "meter primary=1\n",
         [] {
             write_file("/etc/config/raru_verive",
                        "config raru_verive 'main'\n\toption timeout '0\n");
         },
         [this] {
             LineConfig config;
             config.timeout = std::string("0");
             write_config(config);
         },
         {"primary", "0", "5"},
         "the configuration package raru_verive could not be read (Parse error",
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        unlink("/dev/mbus");
        if (!row.scenario.empty())
            start_sim(row.scenario);
        start_service();
        row.arrange();
        Output r = mbus_scan(row.scan);
        row.repair();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(verdict_line(r.err).rfind("Search failed: " + row.reason, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("No devices found"), std::string::npos) << r.out;
        // The table read later says so too: no bare "No devices found.".
        Output listed = mbus_scan({"list"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(verdict_line(listed.err).rfind("Search failed: " + row.reason, 0), 0u)
            << listed.out << listed.err;
        json last = ended_last_scan();
        EXPECT_EQ(last["outcome"], "failed");
        EXPECT_EQ(last["reason"].get<std::string>().rfind(row.reason, 0), 0u) << last;
        EXPECT_EQ(last["found"], row.found);
        if (row.found > 0) {
            EXPECT_EQ(found_rows().size(), static_cast<size_t>(row.found));
        }
        EXPECT_EQ(stop(service, SIGTERM), 0);
        if (sim.pid > 0)
            stop(sim, SIGTERM);
        service = Proc{};
        sim = Proc{};
    }
}

// Another process holds the device lock for the whole scan: the scan waits
// the library's 10 s for it, then fails and says who holds the line.
TEST_F(Outcome, ALockedLineFails)
{
    start_sim("meter primary=1\n");
    start_service();
    const int held = open("/dev/mbus", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Output r = mbus_scan({"primary", "0", "5"});
    close(held);
    EXPECT_EQ(r.status, 1);
    const std::string reason = "the M-Bus line at /dev/mbus is locked by another process (Device "
                               "'/dev/mbus' is locked by another process (waited 10000 ms))";
    EXPECT_EQ(last_line(r.err), "Search failed: " + reason + ".") << r.err;
    EXPECT_EQ(ended_last_scan()["reason"], reason);
    EXPECT_EQ(stored_outcome(), "failed|" + reason + "|0|0");
    EXPECT_EQ(pings(), 0) << "nothing was sent";
}

// The database's folder is a small file system that fills up while the scan
// runs: the finds after it are lost, counted and said; the outcome cannot be
// written there either, so once the service has gone the plugin says that its
// end was not recorded.
// Another process of the client holds the database past the busy timeout:
// the scan cannot empty the table and fails; the table keeps the rows of the
// last scan together with that scan's outcome.
TEST_F(Outcome, ADatabaseHeldByAnotherProcessFails)
{
    start_sim("meter primary=1\nmeter primary=2\n");
    start_service();
    ASSERT_EQ(mbus_scan({"primary", "0", "5"}).status, 0);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Output r = mbus_scan({"primary", "0", "5"});
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(r.status, 1);
    const std::string reason = "found_devices could not be emptied: database is locked";
    EXPECT_EQ(last_line(r.err), "Search failed: " + reason + ".") << r.err;
    EXPECT_NE(r.err.find("found_devices still holds the rows of an earlier scan"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Found devices"), std::string::npos) << "no old rows as finds";
    EXPECT_EQ(ended_last_scan()["reason"], reason);
    EXPECT_EQ(stored_outcome(), "complete||2|0") << "the last scan's rows and outcome together";
}

// A small file system over the database's folder for one test, and the
// filler that makes it full; both gone again at the end, whatever happened.
struct SmallDisk {
    const std::string filler = "/var/run/raru_verive/filler";
    bool mounted = mount("tmpfs", "/var/run/raru_verive", "tmpfs", 0,
                         "size=64k,mode=2770,gid=594") == 0;
    void fill() const
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    ~SmallDisk()
    {
        unlink(filler.c_str());
        if (mounted)
            umount("/var/run/raru_verive");
    }
};

TEST_F(Outcome, AFullDiskFailsWithTheFindsNotStored)
{
    SmallDisk disk;
    ASSERT_TRUE(disk.mounted) << strerror(errno);
    std::string bus;
    for (int a = 1; a <= 6; a++)
        bus += "meter primary=" + std::to_string(a) + (a == 4 ? " delay=700" : "") + "\n";
    start_sim(bus);
    LineConfig config; // a response timeout of 1 s, longer than the delay
    write_config(config);
    start_service(60);
    Proc scan = spawn({bin("mbus-scan"), "--interval", "20", "primary", "1", "6"});
    // The ping to 4 comes after the find of 3 was stored; its answer is late.
    ASSERT_TRUE(wait_for_text(transcript, "RX 10 40 04 44 16", 20s));
    disk.fill();
    EXPECT_EQ(wait_exit(scan, 30s), 1);
    const std::string reason = "3 of 6 finds could not be stored (database or disk is full)";
    EXPECT_EQ(last_line(read_file(scan.err_path)), "Search failed: " + reason + ".");
    json last = ended_last_scan();
    EXPECT_EQ(last["outcome"], "failed");
    EXPECT_EQ(last["reason"], reason);
    EXPECT_EQ(last["found"], 3);
    EXPECT_EQ(last["not_stored"], 3);
    EXPECT_EQ(found_rows().size(), 3u);
    EXPECT_NE(log().find("<4>Failed to store the scan outcome: database or disk is full"),
              std::string::npos);

    EXPECT_EQ(stop(service, SIGTERM), 0);
    service = Proc{};
    Output found = run({bin("mbus-scan"), "rpcd", "call", "found"});
    json kept = json::parse(found.out, nullptr, false);
    EXPECT_EQ(kept["last_scan"]["outcome"], "failed") << found.out;
    EXPECT_EQ(kept["last_scan"]["reason"],
              "the service ended without recording how the scan ended (it was stopped abruptly, "
              "or the database could not be written)");
}

TEST_F(Outcome, AStopEndsAsStopped)
{
    start_sim("meter primary=1\nmeter primary=2\n");
    LineConfig config; // 1 s per silent address: the scan lasts
    write_config(config);
    start_service();
    Proc scan = spawn({bin("mbus-scan"), "--interval", "20", "primary", "0", "250"});
    ASSERT_TRUE(wait_for_text(transcript, "RX 10 40 03 43 16", 20s)) << "past the meters";
    Output stop_call = run({bin("mbus-scan"), "stop"});
    EXPECT_EQ(stop_call.status, 0) << stop_call.err;
    EXPECT_EQ(wait_exit(scan, 20s), 4);
    EXPECT_EQ(last_line(read_file(scan.out_path)), "Search stopped: a stop was requested.");
    json last = ended_last_scan();
    EXPECT_EQ(last["outcome"], "stopped");
    EXPECT_EQ(last["found"], 2);
    EXPECT_EQ(stored_outcome(), "stopped|a stop was requested|2|0");

    // The service's own shutdown stops a scan too, and says so.
    const size_t mark = log().size();
    start_primary(0, 250);
    ASSERT_TRUE(wait_log("Found a M-Bus device at address 2", mark));
    EXPECT_EQ(stop(service, SIGTERM), 0);
    service = Proc{};
    EXPECT_EQ(stored_outcome(), "stopped|the service was shut down during the scan|2|0");
}

} // namespace
