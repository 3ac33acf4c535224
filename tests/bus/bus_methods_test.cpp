// The methods of raru_verive.scan on the real binaries: ubusd, zido_dava and
// the ubus tool, inside the sandbox. Checks the exact replies the tool prints,
// the service's log lines for each request, and which requests count as
// activity for the inactivity stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;

// The common tail of the address errors; the rows put the name of the argument in front, as in
// "Stop address: ".
const std::string bad_address = "Failed to parse device address";
const std::string missing = "Missing required arguments";

// One request and what it must bring. Code 0 marks an accepted start, for which `log` is not
// compared.
struct ReplyRow {
    const char *label;
    std::string json;
    int code;
    std::string text;
    std::vector<std::string> log; // lines logged by the handler, in order
};

// Gives each test a fresh ubusd. The service is started by the test itself, because the timeout it
// needs differs. Its stderr goes to a file, which is where the log checks read from.
class BusMethods : public ::testing::Test
{
  protected:
    Proc ubusd;
    Proc service;

    void SetUp() override
    {
        ubusd = start_ubusd();
        ASSERT_GT(ubusd.pid, 0);
    }
    void TearDown() override
    {
        // A test that has already waited for the service's exit sets the pid to -1, and there is
        // nothing left to stop. Otherwise SIGTERM must lead to exit code 0, with the bus still up.
        if (service.pid > 0) {
            EXPECT_EQ(stop(service, SIGTERM), 0);
        }
        stop(ubusd, SIGTERM);
    }
    void start_service(int timeout)
    {
        service = spawn({bin("zido_dava"), "-d", "0", "-t", std::to_string(timeout)});
        // Calls made before this line appears could find no raru_verive.scan on the bus.
        ASSERT_TRUE(wait_for_text(service.err_path, "Started successfully", 10s));
    }
    std::string log() { return read_file(service.err_path); }
    // Waits until no scan is reported (an accepted start ends by itself here).
    void wait_idle()
    {
        // At least 10 s in all. The last scan's record is cut from the reply because it differs
        // from scan to scan; the rest must match exactly, so the progress must be back at zero
        // too.
        for (int i = 0; i < 1000; i++) {
            if (without_last_scan(call("status").out) == status_reply(0, "0.000000"))
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "scan did not end";
    }
    // Calls `method` with each row's arguments and checks the reply and the
    // lines the handler logged; an accepted start runs out and logs neither
    // "OK" nor `quiet`.
    template <size_t N>
    void expect_replies(const char *method, const ReplyRow (&rows)[N], const std::string &quiet)
    {
        for (const ReplyRow &row : rows) {
            SCOPED_TRACE(row.label);
            // Remembers where the log ends, so that only lines written from this request on are
            // compared.
            size_t before = log().size();
            Output r = call(method, row.json);
            // The tool succeeds even for a rejected start: the rejection is carried in the reply's
            // code and text, not in the exit status.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, result_reply(row.code, row.text));
            std::vector<std::string> logged = lines(log().substr(before));
            if (row.code == 0) {
                // The scan must be over before the next row, whose start would otherwise meet a
                // running one. The log is then read again, so that lines written during the scan
                // are checked as well.
                wait_idle();
                for (const auto &line : lines(log().substr(before))) {
                    EXPECT_EQ(line.find("<0>OK"), std::string::npos) << "OK is not logged";
                    EXPECT_EQ(line.find(quiet), std::string::npos);
                }
            } else {
                // The whole list is compared, so an extra line or another order fails the row.
                EXPECT_EQ(logged, row.log);
            }
        }
    }
};

// The rows fix the order of the checks: missing or wrongly typed arguments (2) come first, then
// the range of the start, the range of the stop and their order (5). So 300 and -1 together report
// only the start, and 400 without a stop is reported as missing. Read unsigned, -1 is 4294967295
// and fails as above 250, while 4294967296 no longer fits 32 bits and counts as missing.
TEST_F(BusMethods, StartPrimaryRepliesInTheOrderOfItsChecks)
{
    start_service(60);
    // Each rejection logs two lines: the reason, which is also the reply's text, and then this
    // one.
    const std::string primary_fail = "<4>Failed to parse primary scan arguments";
    ReplyRow rows[] = {
        {"1 to 5", R"({"addr_start":1,"addr_stop":5})", 0, "OK", {}},
        {"0 to 250", R"({"addr_start":0,"addr_stop":250})", 0, "OK", {}},
        {"equal addresses", R"({"addr_start":7,"addr_stop":7})", 0, "OK", {}},
        {"start 251",
         R"({"addr_start":251,"addr_stop":5})",
         5,
         "Starting address: " + bad_address,
         {"<0>Starting address: " + bad_address, primary_fail}},
        {"start -1 read unsigned",
         R"({"addr_start":-1,"addr_stop":5})",
         5,
         "Starting address: " + bad_address,
         {"<0>Starting address: " + bad_address, primary_fail}},
        {"stop 251",
         R"({"addr_start":1,"addr_stop":251})",
         5,
         "Stop address: " + bad_address,
         {"<0>Stop address: " + bad_address, primary_fail}},
        {"both bad: only the start is reported",
         R"({"addr_start":300,"addr_stop":-1})",
         5,
         "Starting address: " + bad_address,
         {"<0>Starting address: " + bad_address, primary_fail}},
        {"start above stop",
         R"({"addr_start":10,"addr_stop":5})",
         5,
         "Starting address must be lower or equal than ending address",
         {"<0>Starting address must be lower or equal than ending address", primary_fail}},
        {"address as string",
         R"({"addr_start":"1","addr_stop":5})",
         2,
         missing,
         {"<0>" + missing, primary_fail}},
        {"address as INT64",
         R"({"addr_start":1,"addr_stop":4294967296})",
         2,
         missing,
         {"<0>" + missing, primary_fail}},
        {"address as double",
         R"({"addr_start":1.0,"addr_stop":5})",
         2,
         missing,
         {"<0>" + missing, primary_fail}},
        {"address as boolean (INT8)",
         R"({"addr_start":true,"addr_stop":5})",
         2,
         missing,
         {"<0>" + missing, primary_fail}},
        {"stop missing", R"({"addr_start":1})", 2, missing, {"<0>" + missing, primary_fail}},
        {"empty table", "{}", 2, missing, {"<0>" + missing, primary_fail}},
        {"no arguments", "", 2, missing, {"<0>" + missing, primary_fail}},
        {"missing beats a bad address",
         R"({"addr_start":400})",
         2,
         missing,
         {"<0>" + missing, primary_fail}},
    };
    // The last argument is the part of the failure line that an accepted start must not log.
    expect_replies("start_primary", rows, "primary scan arguments");
}

// A mask that is absent, empty or of another type is accepted and means all wildcards, unlike the
// primary scan's addresses, where a wrong type is an error. A string that is given must be 16
// hexadecimal digits in either case; 15, 17 or the 31 left of 32 characters are rejected with code
// 15.
TEST_F(BusMethods, StartSecondaryChecksTheMaskThroughTheLibrary)
{
    start_service(60);
    const std::string secondary_fail = "<4>Failed to parse secondary scan arguments";
    const std::string rejected = "Secondary address: " + bad_address;
    ReplyRow rows[] = {
        {"full mask", R"({"mask":"F2345678ABCD0107"})", 0, "OK", {}},
        {"lower-case hex", R"({"mask":"0123456789abcdef"})", 0, "OK", {}},
        {"empty table: all wildcards", "{}", 0, "OK", {}},
        {"no arguments: all wildcards", "", 0, "OK", {}},
        {"empty mask: all wildcards", R"({"mask":""})", 0, "OK", {}},
        {"mask as number: all wildcards", R"({"mask":5})", 0, "OK", {}},
        {"not hexadecimal",
         R"({"mask":"G2345678ABCD0107"})",
         15,
         rejected,
         {"<0>" + rejected, secondary_fail}},
        {"15 characters",
         R"({"mask":"F2345678ABCD010"})",
         15,
         rejected,
         {"<0>" + rejected, secondary_fail}},
        {"17 characters",
         R"({"mask":"F2345678ABCD01077"})",
         15,
         rejected,
         {"<0>" + rejected, secondary_fail}},
        {"32 characters, cut to 31",
         R"({"mask":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})",
         15,
         rejected,
         {"<0>" + rejected, secondary_fail}},
    };
    expect_replies("start_secondary", rows, "secondary scan arguments");
}

TEST_F(BusMethods, StopAndStatusWhileIdle)
{
    start_service(60);
    // Taken once the service is up, so its startup lines stay out of the comparison at the end.
    size_t before = log().size();
    Output status = call("status");
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(without_last_scan(status.out), status_reply(0, "0.000000"));
    Output stop_reply = call("stop");
    EXPECT_EQ(stop_reply.status, 0);
    // Stopping with no scan running is answered with a code of its own, not with OK.
    EXPECT_EQ(stop_reply.out, result_reply(6, "Scanning process is not currently active"));
    // An argument the method does not declare changes nothing in the reply.
    Output with_args = call("status", R"({"anything":1})");
    EXPECT_EQ(without_last_scan(with_args.out), status_reply(0, "0.000000"));
    EXPECT_EQ(log().substr(before), "") << "stop and status log nothing";
}

// The four methods as they always were, then the one added after them.
TEST_F(BusMethods, PublishesItsMethods)
{
    start_service(60);
    Output r = run({ubus_bin(), "-v", "list", "raru_verive.scan"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines(r.out);
    // One line for the object and one for each of its five methods.
    ASSERT_EQ(got.size(), 6u) << r.out;
    // Only the prefix is compared, because the object's id follows the @ and is given out by the
    // bus.
    EXPECT_EQ(got[0].rfind("'raru_verive.scan' @", 0), 0u);
    EXPECT_EQ(got[1], "\t\"start_primary\":{\"addr_start\":\"Integer\",\"addr_stop\":\"Integer\"}");
    EXPECT_EQ(got[2], "\t\"start_secondary\":{\"mask\":\"String\"}");
    EXPECT_EQ(got[3], "\t\"stop\":{}");
    EXPECT_EQ(got[4], "\t\"status\":{}");
    EXPECT_EQ(got[5], "\t\"found\":{\"after\":\"Integer\"}");
}

// Requests every 200 ms for longer than the timeout: starts and stops keep
// the service up even when they are rejected, status polling does not.
// (Which handler records activity is checked one by one in-process.)
TEST_F(BusMethods, OnlyStartAndStopRequestsPostponeTheInactivityStop)
{
    struct Row {
        const char *label;
        // Made in turn, one every 200 ms: method and arguments.
        std::vector<std::pair<std::string, std::string>> calls;
        // Whether the service must still be running when the requests end.
        bool keeps_alive;
    } rows[] = {
        {"rejected stops", {{"stop", ""}}, true},
        {"rejected starts of both kinds",
         {{"start_primary", R"({"addr_start":300,"addr_stop":1})"},
          {"start_secondary", R"({"mask":"G2345678ABCD0107"})"}},
         true},
        {"status polling", {{"status", ""}}, false},
        {"found polling", {{"found", ""}, {"found", R"({"after":3})"}}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // Each row has its own service with a timeout of 2 s. Requests go on for 3.5 s, so a
        // service whose timer they do not restart stops well within the loop.
        start_service(2);
        auto until = std::chrono::steady_clock::now() + 3500ms;
        bool alive = true;
        // Ends early once the service is gone, as further calls would find no object.
        for (size_t i = 0; std::chrono::steady_clock::now() < until && alive; i++) {
            // Takes the calls in rotation: with two of them, passes 0, 2 and 4 make the first and
            // passes 1 and 3 the second.
            const auto &[method, json] = row.calls[i % row.calls.size()];
            call(method, json);
            std::this_thread::sleep_for(200ms);
            alive = running(service);
        }
        EXPECT_EQ(alive, row.keeps_alive);
        // With the requests over, a service that was kept alive runs into its timeout as well, so
        // every row must end in a normal exit with the inactivity line in its log.
        EXPECT_EQ(wait_exit(service, 20s), 0);
        EXPECT_NE(log().find("<1>Program is inactive, stopping...\n"), std::string::npos);
        // The process has been waited for: TearDown must not try to stop it again.
        service.pid = -1;
    }
}

} // namespace
