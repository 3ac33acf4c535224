// mbus-scan as a whole process, inside the sandbox: a real ubusd on the bus
// socket, a fake scan service registered through libubus (fake_service.h),
// and the client run with pipes or on a pseudo-terminal.
#include "fake_service.h"
#include "process.h"
#include "support/project_binary.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Last: libubox's utils.h defines __constructor, a name the C++ library uses.
#include <libubus.h>

namespace
{

// Runs mbus-scan as a child process and checks its output, its exit status and the calls that
// reached the service. The service is this same binary started again with --fake-service, which
// main hands over to fake_service_main. A test usually starts the fake, runs the client to its end
// with scan, and then reads the fake's log through calls. The database paths, the configuration
// file, the log and the bus object are shared by all tests, so SetUp clears the files, and one
// fake must be off the bus before the next starts.
const char *const volatile_db = "/var/run/raru_verive/mbus_db";
const char *const flash_db = "/usr/local/share/raru_verive/mbus_db";

// Keeps at most one fake service at a time and cleans up around each test.
class MbusScan : public ::testing::Test
{
  protected:
    // Process id of the running fake, -1 for none. Tests that end the fake themselves and start no
    // other set it back to -1, so that TearDown does not end the same id a second time.
    pid_t fake = -1;
    std::string log = scratch("fake-calls.log");

    // A leftover database would hide the "no database yet" case, and a leftover configuration
    // could point the client at the flash copy. The results of unlink are ignored, since a missing
    // file is the wanted state.
    void SetUp() override
    {
        unlink(log.c_str());
        unlink(volatile_db);
        unlink(flash_db);
        unlink("/etc/config/raru_verive");
    }

    void TearDown() override
    {
        end_process(fake);
        fake = -1;
        // Without this wait the next test could find the old object still on the bus, take it for
        // its own fake, and then lose it halfway.
        EXPECT_TRUE(wait_for_object(false));
    }

    // The extra words go after the defaults, and tests rely on the later one counting:
    // "duration_ms=60000" replaces the 1200 given here. The db path is handed to the fake
    // directly, whereas the client works it out from the configuration, so a test has to keep the
    // two in step.
    void start_fake(std::vector<std::string> extra = {}, const char *db = volatile_db)
    {
        std::vector<std::string> argv = {project_binary::self(), "--fake-service", std::string("db=") + db,
                                         "log=" + log, "duration_ms=1200"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The process exists before its object does. A client started in between would report that
        // the service is not running, hence the wait.
        fake = start_process(argv);
        ASSERT_TRUE(wait_for_object(true)) << "fake service did not appear on the bus";
    }

    // Runs the client to its end, so output and exit status are complete on return. Tests that
    // must act during a scan use a thread, a pseudo-terminal or their own fork instead.
    RunResult scan(std::vector<std::string> args)
    {
        args.insert(args.begin(), bin("mbus-scan"));
        return run_process(args);
    }

    // Reads the file afresh on each call, so it can be polled while the fake is still writing.
    std::string calls() { return read_file(log); }
};

// Counts the places where what begins. The search resumes one character further on, so overlapping
// matches count too: "aa" occurs twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST_F(MbusScan, PrimaryScanShowsProgressLinesAndTheTable)
{
    start_fake();
    // With 1200 ms for the scan, one tenth takes 120 ms. Polling every 20 ms therefore sees each
    // tenth several times, and the client has to drop the repeats itself.
    RunResult r = scan({"primary", "1", "5", "--interval", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole log is compared, which also shows that the client's status polls leave no line in
    // it.
    EXPECT_EQ(calls(), "start_primary 1 5\n");
    EXPECT_NE(r.out.find("Primary scan of addresses 1 to 5 started (OK).\n"), std::string::npos)
        << r.out;
    // Not a terminal: plain lines, one per tenth, rising, no bar drawing.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    std::istringstream lines(r.out);
    std::string line;
    int last = 0, progress_lines = 0;
    while (std::getline(lines, line)) {
        // The percentage is padded to three characters, so '%' always stands at index 3, as in "
        // 50%  0:10 elapsed". The length test keeps the index within the line.
        if (line.size() > 4 && line[3] == '%' && line.find("elapsed") != std::string::npos) {
            int pct = std::stoi(line.substr(0, 3));
            // Since last starts at 0, the first line must show at least 10%, and each later one a
            // higher tenth. After 20% a line with 29% would fail, while 31% or 45% passes: skipped
            // tenths are allowed.
            EXPECT_GE(pct / 10, last + 1) << line;
            last = pct / 10;
            progress_lines++;
        }
    }
    // Ten lines are possible. Asking for five leaves room for polls that come late on a busy
    // machine.
    EXPECT_GE(progress_lines, 5) << r.out;
    // The cut-off "0:0" matches any duration below ten seconds, so the test does not depend on
    // exact timing.
    EXPECT_NE(r.out.find("Scan ended after 0:0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Found devices (/var/run/raru_verive/mbus_db):\n"
                         "PRIMARY  SECONDARY  IDENT  MAN  VERSION  MEDIUM  COLLISION\n"
                         "      1  -          -      -          -  -       no\n"
                         "      0  -          -      -          -  -       yes\n"),
              std::string::npos)
        << r.out;
}

TEST_F(MbusScan, SecondaryScanAsJson)
{
    start_fake();
    RunResult r = scan({"--json", "secondary", "12FFFFFFFFFFFFFF", "--interval", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), "start_secondary 12FFFFFFFFFFFFFF\n");
    // All of stdout goes to the parser, so a single progress line mixed into it would make this
    // fail.
    nlohmann::json j = parse_json(r.out);
    EXPECT_EQ(j["scan"], "secondary");
    EXPECT_EQ(j["mask"], "12FFFFFFFFFFFFFF");
    EXPECT_EQ(j["reply"], nlohmann::json({{"error", 0}, {"data", "OK"}}));
    EXPECT_EQ(j["outcome"], "ended");
    // The fake's scan takes 1.2 s; the lower bound of 1.0 leaves a margin for how the client
    // measures it.
    EXPECT_GE(j["elapsed_seconds"].get<double>(), 1.0);
    EXPECT_EQ(j["database"], volatile_db);
    ASSERT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][0]["primary_address"], 3);
    EXPECT_EQ(j["devices"][0]["secondary_address"], "12345601C5140007");
    EXPECT_EQ(j["devices"][0]["identification"], "12345601");
    EXPECT_EQ(j["devices"][0]["manufacturer"], "EFE");
    EXPECT_EQ(j["devices"][0]["medium"], "water");
    EXPECT_EQ(j["devices"][1]["manufacturer"], "EMU");
    EXPECT_EQ(j["devices"][1]["medium"], "electricity");
    EXPECT_EQ(j["devices"][1]["version"], 16);
    EXPECT_EQ(j["devices"][1]["collision"], false);
    // The progress went to stderr, stdout holds the document alone.
    EXPECT_NE(r.err.find("Secondary scan under mask 12FFFFFFFFFFFFFF started (OK)."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("% "), std::string::npos) << r.err;
}

TEST_F(MbusScan, StatusStopAndListSubcommands)
{
    // A scan of 60 s that is already running cannot end by itself during this test, so the later
    // "no scan is running" can come from the stop alone.
    start_fake({"busy=1", "duration_ms=60000"});
    RunResult st = scan({"status"});
    EXPECT_EQ(st.status, 0);
    // Tests the beginning of the line, because the progress after it depends on the moment of the
    // call.
    EXPECT_EQ(st.out.rfind("A primary scan is running: ", 0), 0u) << st.out;

    RunResult js = scan({"status", "--json"});
    nlohmann::json j = parse_json(js.out);
    EXPECT_EQ(j["scan_type"], 1);
    EXPECT_EQ(j["scan"], "primary");
    EXPECT_TRUE(j["scan_progress"].is_number_float());

    RunResult stop = scan({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "Stop requested (OK): the scan ends after the probe under way.\n");

    // The first stop has ended the scan, so the service refuses this one. In JSON mode its reply
    // still goes to stdout as it came, the explanation goes to stderr, and the exit status is 1.
    RunResult again = scan({"stop", "--json"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(parse_json(again.out),
              nlohmann::json({{"error", 6}, {"data", "Scanning process is not currently active"}}));
    EXPECT_EQ(again.err, "mbus-scan: no scan is running (the service says: Scanning process is "
                         "not currently active)\n");

    RunResult idle = scan({"status"});
    EXPECT_EQ(idle.out, "No scan is running.\n");
    // The refused stop is logged as well: the client passes the request on and leaves the decision
    // to the service.
    EXPECT_EQ(calls(), "stop\nstop\n");
}

TEST_F(MbusScan, ListReadsTheDatabaseTheConfigurationNames)
{
    // flash_db set: the flash copy is the one to read, and it is opened
    // read-only (the file's bytes stay as they were).
    {
        // The inner block closes the stream, so the option is on disk before any client reads the
        // file.
        std::ofstream cfg("/etc/config/raru_verive");
        cfg << "config main 'main'\n\toption flash_db '1'\n";
    }
    start_fake({}, flash_db);
    ASSERT_EQ(scan({"primary", "0", "0", "--interval", "20"}).status, 0);
    // Taken after the scan has written its rows, so whatever differs later would come from the
    // list command.
    std::string before = read_file(flash_db);
    RunResult r = scan({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PRIMARY  SECONDARY  IDENT  MAN  VERSION  MEDIUM  COLLISION\n"
                     "      1  -          -      -          -  -       no\n"
                     "      0  -          -      -          -  -       yes\n"
                     "2 rows, 1 collision (more than one device answered at that primary "
                     "address)\n");
    EXPECT_EQ(read_file(flash_db), before);
    RunResult js = scan({"list", "--json"});
    nlohmann::json j = parse_json(js.out);
    EXPECT_EQ(j["database"], flash_db);
    EXPECT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][1]["collision"], true);
    struct stat sb;
    // SetUp removed this file, so if it exists now, something opened the wrong path and created
    // it.
    EXPECT_NE(stat(volatile_db, &sb), 0) << "the volatile copy must not be created";
}

TEST_F(MbusScan, FailuresSayWhatToDo)
{
    // The fake member tells whether a service is started, and fake_args are its extra words.
    // Status 2 stands for a mistake on the command line, 1 for a failure while carrying out the
    // command.
    struct Row {
        const char *label;
        bool fake;
        std::vector<std::string> fake_args;
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    // The texts are the whole of stderr, except in the row about the service leaving. 251 is
    // refused by the client's own check. The mask FFFFFFFFFFFFFFEF has sixteen hexadecimal digits,
    // so it passes that check and is refused by the service, which covers the other path.
    const Row rows[] = {
        {"bus daemon not running",
         false,
         {},
         {"-s", "/var/run/ubus/none.sock", "status"},
         1,
         "mbus-scan: cannot connect to the bus daemon at /var/run/ubus/none.sock: is ubusd "
         "running? (start it, or name its socket with -s SOCKET)\n"},
        {"service not running",
         false,
         {},
         {"primary"},
         1,
         "mbus-scan: the scan service is not running: no object raru_verive.scan on the bus. "
         "Start zido_dava (it exits by itself after its inactivity timeout, 15 s by default)\n"},
        {"scan already running",
         true,
         {"busy=1", "duration_ms=60000"},
         {"primary", "0", "10"},
         1,
         "mbus-scan: a scan is already running (the service says: Scan is in progress): watch it "
         "with 'mbus-scan status' or end it with 'mbus-scan stop'\n"},
        {"address out of range",
         true,
         {},
         {"primary", "0", "251"},
         2,
         "mbus-scan: the last address 251 is out of range: primary addresses are 0 to 250\n"
         "Run 'mbus-scan --help' for the commands and options.\n"},
        {"mask refused by the service",
         true,
         {},
         {"secondary", "FFFFFFFFFFFFFFEF"},
         1,
         "mbus-scan: the service rejected the mask (the service says: Secondary address: Failed "
         "to parse device address): give 16 hexadecimal characters, F being a wildcard\n"},
        // OpenWrt's daemon never answers a call that reached a service which
        // then left, so the call may also end by its own timeout.
        {"service leaves during the scan",
         true,
         {"vanish=1"},
         {"-t", "5", "primary"},
         1,
         "the scan service left the bus during raru_verive.scan status (it exits by itself when "
         "idle): start zido_dava again\n"},
        {"no database yet",
         false,
         {},
         {"list"},
         1,
         "mbus-scan: there is no database at /var/run/raru_verive/mbus_db yet: run a scan first "
         "(mbus-scan primary or mbus-scan secondary)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        // A fake from an earlier row may have left a database, and the last row needs there to be
        // none.
        unlink(volatile_db);
        if (r.fake)
            start_fake(r.fake_args);
        RunResult res = scan(r.args);
        EXPECT_EQ(res.status, r.status);
        // The row is picked out by its label, so the two texts must be changed together.
        if (std::string(r.label) == "service leaves during the scan") {
            // Lost object, lost peer or a call left unanswered, depending on
            // which the daemon sees first.
            EXPECT_NE(res.err.find("mbus-scan: "), std::string::npos) << res.err;
            EXPECT_NE(res.err.find("status"), std::string::npos) << res.err;
        } else {
            EXPECT_EQ(res.err, r.err);
        }
        end_process(fake);
        fake = -1;
        // Later rows may need a bus without the service. Carrying on with the old object still
        // there would make them fail for the wrong reason, so the test stops here.
        ASSERT_TRUE(wait_for_object(false));
    }
}

TEST_F(MbusScan, AScanThatNeverBeganIsNotReportedAsFinds)
{
    // An earlier scan left two rows; the next one is accepted but ends before
    // the service empties the table.
    start_fake();
    // This scan supplies the old rows. The new fake below works on the same database file, because
    // nothing removes it in between.
    ASSERT_EQ(scan({"primary", "0", "0", "--interval", "20"}).status, 0);
    end_process(fake);
    ASSERT_TRUE(wait_for_object(false));
    start_fake({"fail=1"});
    const char *stale = "mbus-scan: the scan did not run: found_devices still holds the rows of "
                        "an earlier scan, so the service ended it before emptying the table (a "
                        "configuration or database failure); see its log (syslog, ident "
                        "zido_dava)\n";
    RunResult r = scan({"primary"});
    EXPECT_EQ(r.status, 1);
    // The accepted start alone must not count as success: the client has to notice that the rows
    // are the old ones, say so, and leave the table out.
    EXPECT_EQ(r.err, stale);
    EXPECT_EQ(r.out.find("Found devices"), std::string::npos) << r.out;
    RunResult js = scan({"--json", "secondary"});
    EXPECT_EQ(js.status, 1);
    nlohmann::json j = parse_json(js.out);
    EXPECT_EQ(j["outcome"], "failed");
    // The devices are null rather than an empty list, which would read as a scan that found
    // nothing.
    EXPECT_TRUE(j["devices"].is_null());

    // No database at all, before and after.
    unlink(volatile_db);
    RunResult none = scan({"primary"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "mbus-scan: the scan left no database at /var/run/raru_verive/mbus_db: "
                        "the service ended it before opening one (a configuration or database "
                        "failure); see its log (syslog, ident zido_dava)\n");
}

// The service's record of how the scan ended decides the exit status and the
// last line; the finds are shown as before, a table or the JSON document,
// which carries the record as "last_scan".
TEST_F(MbusScan, TheServicesOutcomeDecidesTheExitStatusAndTheLastLine)
{
    // The end of the table is the same in all cases, since the fake's rows are fixed. What follows
    // it is the client's closing line.
    const std::string table_end = "      0  -          -      -          -  -       yes\n"
                                  "2 rows, 1 collision (more than one device answered at that "
                                  "primary address)\n";
    // The end member is what the fake is told to report, and json_outcome what the client makes of
    // it: "complete" becomes "ended". The exit status separates the cases: 0 complete, 3
    // incomplete, 1 failed, 4 stopped by someone else. The last case also passes end=complete,
    // because a stop overrides it in the fake.
    struct Case {
        const char *label;
        const char *end;
        bool stop; // another client stops the scan
        int status;
        std::string out_tail, err_tail;
        const char *json_outcome;
    } cases[] = {
        {"complete", "complete", false, 0, table_end, "", "ended"},
        {"incomplete", "incomplete", false, 3,
         table_end +
             "\nSearch incomplete: 1 part of the address space could not be resolved: "
             "12345601FFFFFFFF (answer without a long header).\n"
             "  unresolved 12345601FFFFFFFF: answer without a long header\n",
         "", "incomplete"},
        {"failed", "failed", false, 1, table_end,
         "Search failed: no M-Bus line at /dev/mbus (fake).\n", "failed"},
        {"stopped by another client", "complete", true, 4,
         table_end + "\nSearch stopped: a stop was requested.\n", "", "stopped"},
    };
    // The size is compared first, since the subtraction would wrap around for a text shorter than
    // the tail. An empty tail matches any text, which is why an empty err_tail gets its own check
    // below.
    auto ends_with = [](const std::string &text, const std::string &tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(),
                                                          tail) == 0;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The thread below waits for "start_primary" in this log. A line left from an earlier case
        // would let it send the stop too early.
        unlink(log.c_str());
        start_fake({std::string("end=") + c.end});
        // The other client stops the scan once the fake has started it.
        std::thread stopper;
        // Without a stop the thread object stays empty and is not joinable, hence the test before
        // the join.
        if (c.stop)
            stopper = std::thread([this] {
                // Waits up to 5 s (500 times 10 ms) for the start to appear in the log. A stop
                // sent before that would be refused because no scan is running.
                for (int i = 0; i < 500 && calls().find("start_primary") == std::string::npos; i++)
                    usleep(10000);
                run_process({bin("mbus-scan"), "stop"});
            });
        RunResult r = scan({"primary", "0", "5", "--interval", "20"});
        // The thread uses this fixture and must be finished before the fake is ended. Destroying a
        // thread that is still joinable would also terminate the test program.
        if (stopper.joinable())
            stopper.join();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(ends_with(r.out, c.out_tail)) << r.out;
        EXPECT_TRUE(ends_with(r.err, c.err_tail)) << r.err;
        if (c.err_tail.empty()) {
            EXPECT_EQ(r.err, "");
        }

        // The stop case is left out, as nobody would stop this second scan and it would end as
        // complete.
        if (!c.stop) {
            RunResult js = scan({"--json", "primary", "0", "5", "--interval", "20"});
            EXPECT_EQ(js.status, c.status);
            nlohmann::json j = parse_json(js.out);
            EXPECT_EQ(j["outcome"], c.json_outcome);
            EXPECT_EQ(j["last_scan"]["outcome"], c.end);
            EXPECT_EQ(j["last_scan"]["addr_stop"], 5);
            EXPECT_EQ(j["devices"].size(), 2u) << "the rows of this scan, also when it failed";
            // In JSON mode the closing line moves to stderr. Cutting table_end off out_tail leaves
            // just that line: for "incomplete" the text from "\nSearch incomplete" on, for
            // "complete" nothing, which matches anything.
            EXPECT_TRUE(ends_with(js.err, c.err_tail.empty() ? c.out_tail.substr(table_end.size())
                                                             : c.err_tail))
                << js.err;
        }
        end_process(fake);
        fake = -1;
        ASSERT_TRUE(wait_for_object(false));
    }
}

// The plugin's found gives the record too: the running service's, else the
// one kept beside the finds; a record still "running" with no service to
// end it is a scan whose end was never recorded.
TEST_F(MbusScan, FoundCarriesTheLastScan)
{
    start_fake({"end=incomplete"});
    // No mask is given, so the default of sixteen F is what the record must show further down.
    ASSERT_EQ(scan({"secondary", "--interval", "20"}).status, 3);
    RunResult r = scan({"rpcd", "call", "found"});
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json j = parse_json(r.out);
    EXPECT_EQ(j["last_scan"]["outcome"], "incomplete");
    EXPECT_EQ(j["last_scan"]["mask"], "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(j["last_scan"]["unresolved"][0]["what"], "12345601FFFFFFFF");
    end_process(fake);
    fake = -1;
    ASSERT_TRUE(wait_for_object(false));

    struct Case {
        // A null row means that no scan_outcome table exists, and a null last means that the reply
        // must have no "last_scan" member. Otherwise the record is compared whole, so an extra
        // member fails too. Columns that are NULL leave out their member: the primary record has
        // no mask, the secondary one no address range. A NULL end time, however, is given as 0.
        const char *label;
        const char *row; // VALUES of scan_outcome; none: no table
        nlohmann::json last;
    } cases[] = {
        {"no record kept", nullptr, nullptr},
        {"a complete scan kept",
         "(1, 1, 'complete', '', 2, 0, 1798000000, 1798000009, 0, 250, NULL, 0, '[]')",
         {{"type", 1}, {"outcome", "complete"}, {"reason", ""}, {"found", 2}, {"not_stored", 0},
          {"started", 1798000000}, {"ended", 1798000009}, {"addr_start", 0}, {"addr_stop", 250},
          {"unresolved_count", 0}, {"unresolved", nlohmann::json::array()}}},
        {"a scan whose end was never recorded",
         "(1, 2, 'running', '', 0, 0, 1798000000, NULL, NULL, NULL, 'FFFFFFFFFFFFFFFF', 0, '[]')",
         {{"type", 2}, {"outcome", "failed"},
          {"reason", "the service ended without recording how the scan ended (it was stopped "
                     "abruptly, or the database could not be written)"},
          {"found", 0}, {"not_stored", 0}, {"started", 1798000000}, {"ended", 0},
          {"mask", "FFFFFFFFFFFFFFFF"}, {"unresolved_count", 0},
          {"unresolved", nlohmann::json::array()}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        sqlite3 *db = nullptr;
        // Opens the database the scan above left behind. The fake has ended by now, so the client
        // finds no service to ask and must read the record from here.
        ASSERT_EQ(sqlite3_open(volatile_db, &db), SQLITE_OK);
        // Removes the table made by the fake or by the previous case, so that CREATE TABLE below
        // succeeds and the first case has none.
        sqlite3_exec(db, "DROP TABLE IF EXISTS scan_outcome", nullptr, nullptr, nullptr);
        if (c.row) {
            // The VALUES in the rows carry no column names, so their thirteen entries must keep
            // the order of this list.
            const std::string sql =
                std::string("CREATE TABLE scan_outcome (id INTEGER PRIMARY KEY,type INT,"
                            "outcome TEXT,reason TEXT,found INT,not_stored INT,started INT,"
                            "ended INT,addr_start INT,addr_stop INT,mask TEXT,"
                            "unresolved_count INT,unresolved TEXT); INSERT INTO scan_outcome "
                            "VALUES ") +
                c.row;
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        // Closed before the client runs, so that no handle of the test is open on the file while
        // the client reads it.
        sqlite3_close(db);
        RunResult found = scan({"rpcd", "call", "found"});
        EXPECT_EQ(found.status, 0) << found.err;
        nlohmann::json got = parse_json(found.out);
        if (c.last.is_null())
            EXPECT_FALSE(got.contains("last_scan")) << found.out;
        else
            EXPECT_EQ(got["last_scan"], c.last);
    }
}

TEST_F(MbusScan, TerminalShowsABarAndCtrlCAsksOnce)
{
    // Answer "n": the watch goes on to the end of the scan.
    start_fake({"duration_ms=3000"});
    PtyProcess p;
    ASSERT_TRUE(pty_start(p, {bin("mbus-scan"), "primary", "--interval", "20"}));
    // The first progress display shows that the client is watching the scan. Ctrl-C typed before
    // that would test a different moment.
    ASSERT_TRUE(pty_wait_for(p, "elapsed")) << p.screen;
    // A carriage return followed by the bar's bracket is the redraw in place, which the pipe test
    // above requires to be absent.
    EXPECT_NE(p.screen.find("\r["), std::string::npos) << p.screen;
    // Byte 3 is what Ctrl-C sends; the terminal turns it into SIGINT. The 3 s scan leaves time for
    // the prompt and the answer before it ends by itself.
    pty_type(p, "\x03");
    ASSERT_TRUE(pty_wait_for(p, "Stop the scan? [y/N] ")) << p.screen;
    pty_type(p, "n\n");
    ASSERT_TRUE(pty_wait_for(p, "The scan goes on")) << p.screen;
    // After "n" the interrupt leaves no trace in the exit status: the scan ends normally with 0.
    EXPECT_EQ(pty_finish(p), 0) << p.screen;
    EXPECT_NE(p.screen.find("Scan ended after"), std::string::npos) << p.screen;
    EXPECT_EQ(count(p.screen, "Stop the scan?"), 1u);
    EXPECT_EQ(calls(), "start_primary 0 250\n");
}

TEST_F(MbusScan, CtrlCStopsTheScanWhenAskedTo)
{
    // The two rows reach the same end, one through the prompt and the other without it.
    struct Row {
        const char *label;
        std::vector<std::string> extra;
        const char *answer; // typed after the prompt, or nullptr when none is expected
    };
    const Row rows[] = {
        {"answer yes", {}, "y\n"},
        {"--stop-on-interrupt", {"--stop-on-interrupt"}, nullptr},
    };
    // A response timeout of 0 s keeps the wait for the probe under way short.
    {
        std::ofstream cfg("/etc/config/raru_verive");
        cfg << "config main 'main'\n\toption timeout '0'\n";
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        // The log is compared whole below, so the calls of the previous row must be gone.
        unlink(log.c_str());
        // With 60 s on the clock, the scan can end in time only through the stop.
        start_fake({"duration_ms=60000"});
        std::vector<std::string> argv = {bin("mbus-scan"), "primary", "--interval", "20"};
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        PtyProcess p;
        ASSERT_TRUE(pty_start(p, argv));
        ASSERT_TRUE(pty_wait_for(p, "elapsed")) << p.screen;
        pty_type(p, "\x03");
        if (r.answer) {
            ASSERT_TRUE(pty_wait_for(p, "Stop the scan? [y/N] ")) << p.screen;
            pty_type(p, r.answer);
        }
        // 130 is 128 plus 2, the number of SIGINT, the usual status for a program ended by Ctrl-C.
        EXPECT_EQ(pty_finish(p), 130) << p.screen;
        // Holds in both directions: the prompt must appear when an answer is given, and must not
        // appear with --stop-on-interrupt.
        EXPECT_EQ(r.answer != nullptr, p.screen.find("Stop the scan?") != std::string::npos);
        EXPECT_NE(p.screen.find("Scan stopped after"), std::string::npos) << p.screen;
        // The rows found until the stop are shown.
        EXPECT_NE(p.screen.find("Found devices"), std::string::npos) << p.screen;
        // Exactly one stop reaches the service, however the user asked for it.
        EXPECT_EQ(calls(), "start_primary 0 250\nstop\n");
        end_process(fake);
        fake = -1;
        ASSERT_TRUE(wait_for_object(false));
    }
}

TEST_F(MbusScan, InterruptWithoutATerminalLeavesTheScanRunning)
{
    start_fake({"duration_ms=60000"});
    // The child is started by hand here, because scan returns only after the client has ended, and
    // this test needs its process id to send a signal while it runs. The pointers in a refer to
    // the strings in argv, which must live until execv.
    std::vector<std::string> argv =
        project_binary::command({bin("mbus-scan"), "primary", "--interval", "20"});
    std::vector<char *> a = project_binary::c_argv(argv);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // Both streams share the pipe, so the text holds the start line and the parting message
        // wherever the client writes them.
        dup2(out[1], 2);
        close(out[0]);
        execv(a[0], a.data());
        // Reached only if execv fails. _exit leaves the child without running the exit handlers or
        // flushing the stdio buffers copied from the test program.
        _exit(127);
    }
    // The parent has to give up its writing end. While it is open, the read loop below would never
    // see the end of the pipe.
    close(out[1]);
    std::string text;
    char buf[4096];
    // Wait for the start line, then interrupt.
    while (text.find("started") == std::string::npos) {
        // One read may return part of a line, so the pieces are collected and the loop looks for
        // the word in all of them. If the client ends early, read returns 0 and the loop stops
        // instead of hanging.
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    // Gives the client a moment to get from printing the start line to watching the scan.
    usleep(100000);
    kill(pid, SIGINT);
    ssize_t n;
    // Reads to the end of the pipe before waitpid, so the client cannot block on a full pipe while
    // the test waits for it.
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_EQ(WEXITSTATUS(wstatus), 130) << text;
    EXPECT_NE(text.find("Leaving the scan running in the service: watch it with 'mbus-scan "
                        "status', end it with 'mbus-scan stop' (or use --stop-on-interrupt)."),
              std::string::npos)
        << text;
    // No stop in the log: with no terminal to ask on, the interrupt ends the client but not the
    // scan, as the status call below confirms.
    EXPECT_EQ(calls(), "start_primary 0 250\n");
    RunResult st = scan({"status"});
    EXPECT_EQ(st.out.rfind("A primary scan is running", 0), 0u) << st.out;
}

int main(int argc, char **argv)
{
    // Must come before GoogleTest sees the arguments, as the child is a service and runs no tests.
    // Skipping two entries leaves the key=value words that start_fake put after the option.
    if (argc > 1 && std::string(argv[1]) == "--fake-service")
        return fake_service_main(argc - 2, argv + 2);
    ::testing::InitGoogleTest(&argc, argv);
    return run_tests_on_bus();
}
