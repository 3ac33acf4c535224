// mbus-scan against the real service, inside the sandbox: ubusd, mbus-sim
// with three meters (two of them sharing primary address 2) on /dev/mbus,
// and zido_dava reading a configuration with a response timeout of 0 s.
// With RARU_CLIENT_BIN_DIR the clients (mbus-scan and the ubus tool) are
// taken from there: in a cross build, the host's own, so that a daemon and a
// service of the other byte order answer them.
#include "harness.h"
#include "process.h"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace
{

// mbus-scan and the ubus tool: the build's own, or those of RARU_CLIENT_BIN_DIR.
std::string client(const char *name)
{
    const char *dir = std::getenv("RARU_CLIENT_BIN_DIR");
    if (dir && *dir)
        return std::string(dir) + "/" + name;
    // The ubus tool of the libraries in use (OpenWrt's against its libraries).
    const char *tool = std::getenv("RARU_UBUS_CLI");
    if (std::string_view(name) == "ubus" && tool && *tool)
        return tool;
    return bin(name);
}

RunResult scan(std::vector<std::string> args)
{
    args.insert(args.begin(), client("mbus-scan"));
    return run_process(args, 60);
}

void write_config(const char *extra)
{
    std::ofstream cfg("/etc/config/raru_verive");
    cfg << "config raru_verive 'main'\n\toption parity 'e'\n\toption timeout '0'\n" << extra;
}

bool wait_until(const std::vector<std::string> &argv)
{
    for (int i = 0; i < 250; i++) {
        if (run_process(argv, 5).status == 0)
            return true;
        usleep(20000);
    }
    return false;
}

} // namespace

TEST(MbusScanService, PrimaryScanReportsMetersAndTheCollision)
{
    RunResult r = scan({"--json", "--interval", "20", "primary", "0", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = parse_json(r.out);
    EXPECT_EQ(j["reply"]["error"], 0);
    EXPECT_EQ(j["outcome"], "ended");
    ASSERT_EQ(j["devices"].size(), 2u) << r.out;
    EXPECT_EQ(j["devices"][0]["primary_address"], 1);
    EXPECT_EQ(j["devices"][0]["collision"], false);
    EXPECT_EQ(j["devices"][0]["secondary_address"], "");
    EXPECT_EQ(j["devices"][1]["primary_address"], 2);
    EXPECT_EQ(j["devices"][1]["collision"], true);
}

TEST(MbusScanService, SecondaryScanNamesEachMeter)
{
    RunResult r = scan({"--json", "--interval", "20", "secondary"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = parse_json(r.out);
    ASSERT_EQ(j["devices"].size(), 3u) << r.out;
    struct Row {
        int primary;
        const char *secondary, *manufacturer, *medium;
    };
    const Row rows[] = {
        {1, "11111111C5140107", "EFE", "water"},
        {2, "222222222D2C1B04", "KAM", "heat (outlet)"},
        {2, "23000001B5151002", "EMU", "electricity"},
    };
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(rows[i].secondary);
        EXPECT_EQ(j["devices"][i]["primary_address"], rows[i].primary);
        EXPECT_EQ(j["devices"][i]["secondary_address"], rows[i].secondary);
        EXPECT_EQ(j["devices"][i]["manufacturer"], rows[i].manufacturer);
        EXPECT_EQ(j["devices"][i]["medium"], rows[i].medium);
        EXPECT_EQ(j["devices"][i]["collision"], false);
    }
    // list reads the same rows again, from the file.
    RunResult l = scan({"list"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("23000001B5151002  23000001  EMU"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("3 rows\n"), std::string::npos) << l.out;
}

// mbus-scan follows the service's notifications: with a polling interval of
// a minute (the process is given no longer) it sees every tenth and the end
// of the scan as they happen, and prints what polling prints. Where the bus
// refuses the subscription it polls, with the same output. A complete scan
// ends at 100 %, also when its end comes before the last progress is heard
// or read.
TEST(MbusScanService, FollowsTheScanByItsNotificationsAndPollsWhereRefused)
{
    RunResult followed = scan({"--interval", "60000", "primary", "0", "9"});
    ASSERT_EQ(followed.status, 0) << followed.err;
    for (const char *line : {" 10%", " 50%", "100%", "Scan ended after 0:0"})
        EXPECT_NE(followed.out.find(line), std::string::npos) << line << "\n" << followed.out;
    RunResult json_followed = scan({"--json", "--interval", "60000", "secondary"});
    ASSERT_EQ(json_followed.status, 0) << json_followed.err;

    if (RARU_REAL_OPENWRT)
        GTEST_SKIP() << "OpenWrt's libubus has no fault switches";
    const std::string faults = std::string(std::getenv("RARU_BIN_DIR") ? std::getenv("RARU_BIN_DIR")
                                                                       : "build/bin") +
                               "/../tests/bin/mbus-scan-faults";
    for (const char *refused : {"ubus_subscribe", "ubus_register_subscriber"}) {
        SCOPED_TRACE(refused);
        setenv("PLATFORM_FAULTS", refused, 1);
        // Polled every 2 s, the scan of about 1 s is mostly seen only at its
        // start and after its end.
        RunResult polled = run_process({faults, "--interval", "2000", "primary", "0", "9"}, 60);
        RunResult json_polled =
            run_process({faults, "--json", "--interval", "20", "secondary"}, 60);
        unsetenv("PLATFORM_FAULTS");
        ASSERT_EQ(polled.status, 0) << polled.err;
        // The status after the end says 0 % and no scan; the complete scan
        // is shown at 100 % all the same, as when followed.
        EXPECT_NE(polled.out.find("100%"), std::string::npos) << polled.out;
        // The elapsed time is the only difference a line may show.
        auto table = [](const std::string &out) { return out.substr(out.find("\nFound devices")); };
        EXPECT_EQ(table(polled.out), table(followed.out));
        ASSERT_EQ(json_polled.status, 0) << json_polled.err;
        nlohmann::json a = parse_json(json_followed.out), b = parse_json(json_polled.out);
        for (const char *key : {"scan", "mask", "reply", "outcome", "database"})
            EXPECT_EQ(a[key], b[key]) << key;
        ASSERT_EQ(a["devices"].size(), b["devices"].size());
        for (size_t i = 0; i < a["devices"].size(); i++) {
            a["devices"][i].erase("id");
            b["devices"][i].erase("id");
        }
        EXPECT_EQ(a["devices"], b["devices"]);
        EXPECT_EQ(a["last_scan"]["outcome"], b["last_scan"]["outcome"]);
    }
}

// On a terminal while following: the bar is drawn, and Ctrl-C reaches
// mbus-scan between two notifications, asks, and stops the scan.
TEST(MbusScanService, OnATerminalCtrlCStopsAFollowedScan)
{
    PtyProcess p;
    ASSERT_TRUE(pty_start(p, {client("mbus-scan"), "--interval", "60000", "primary"}));
    ASSERT_TRUE(pty_wait_for(p, "elapsed")) << p.screen;
    EXPECT_NE(p.screen.find("\r["), std::string::npos) << p.screen;
    pty_type(p, "\x03");
    ASSERT_TRUE(pty_wait_for(p, "Stop the scan? [y/N] ")) << p.screen;
    pty_type(p, "y\n");
    EXPECT_EQ(pty_finish(p, 30), 130) << p.screen;
    EXPECT_NE(p.screen.find("Scan stopped after"), std::string::npos) << p.screen;
    EXPECT_NE(p.screen.find("Found devices"), std::string::npos) << p.screen;
    RunResult st = scan({"status"});
    EXPECT_EQ(st.out, "No scan is running.\n");
}

TEST(MbusScanService, IdleServiceAnswersStatusAndStop)
{
    RunResult st = scan({"status"});
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(st.out, "No scan is running.\n");
    RunResult stop = scan({"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err, "mbus-scan: no scan is running (the service says: Scanning process is "
                        "not currently active)\n");
}

TEST(MbusScanService, RefusedConfigurationIsAFailureNotAResult)
{
    ASSERT_EQ(scan({"primary", "0", "2", "--interval", "20"}).status, 0);
    write_config("\toption baudrate '1000'\n");
    RunResult r = scan({"primary", "0", "2", "--interval", "20"});
    write_config("");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mbus-scan: the scan did not run: found_devices still holds the rows of "
                         "an earlier scan"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Found devices"), std::string::npos) << r.out;
}

// The ubus tool's own view of the object: the method signatures, a start and
// the status while and after it runs.
TEST(MbusScanService, UbusToolCallsTheService)
{
    const std::string ubus = client("ubus");
    RunResult list = run_process({ubus, "-v", "list", "raru_verive.scan"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\"start_primary\":{\"addr_start\":\"Integer\",\"addr_stop\":\"Integer\"}"),
              std::string::npos)
        << list.out;
    RunResult start = run_process(
        {ubus, "call", "raru_verive.scan", "start_primary", R"({"addr_start":0,"addr_stop":5})"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out, "{\n\t\"error\": 0,\n\t\"data\": \"OK\"\n}\n");
    std::string status;
    for (int i = 0; i < 500; i++) {
        status = run_process({ubus, "call", "raru_verive.scan", "status"}).out;
        if (status.find("\"scan_type\": 0,") != std::string::npos)
            break;
        EXPECT_NE(status.find("\"scan_type\": 1,"), std::string::npos) << status;
        usleep(20000);
    }
    EXPECT_EQ(harness::without_last_scan(status),
              "{\n\t\"scan_type\": 0,\n\t\"scan_progress\": 0.000000\n}\n");
    RunResult l = scan({"--json", "list"});
    ASSERT_EQ(l.status, 0) << l.err;
    nlohmann::json j = parse_json(l.out);
    ASSERT_EQ(j["devices"].size(), 2u) << l.out;
    EXPECT_EQ(j["devices"][1]["primary_address"], 2);
    EXPECT_EQ(j["devices"][1]["collision"], true);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("RARU_SANDBOX")) {
        std::fprintf(stderr, "run me inside tools/sandbox\n");
        return 77;
    }
    write_config("");
    {
        std::ofstream scenario(scratch("bus.scenario"));
        scenario << "meter primary=1 id=11111111 man=EFE version=01 medium=07\n"
                    "meter primary=2 id=22222222 man=KAM version=1B medium=04\n"
                    "meter primary=2 id=23000001 man=EMU version=10 medium=02\n";
    }
    // The bus daemon the build's tests use (OpenWrt's with its libraries).
    const char *ubusd_path = std::getenv("RARU_UBUSD");
    pid_t ubusd = start_process({ubusd_path && *ubusd_path ? ubusd_path : bin("ubusd")});
    pid_t sim = start_process({bin("mbus-sim"), scratch("bus.scenario")});
    pid_t service = -1;
    int rc = 1;
    // The daemon answers the ubus tool once it listens (its socket file
    // exists from before); the simulator links /dev/mbus once its line is up.
    if (!wait_until({client("ubus"), "list"}) ||
        !wait_until({"/bin/sh", "-c", "test -L /dev/mbus"})) {
        std::fprintf(stderr, "ubusd or mbus-sim did not come up\n");
    } else {
        service = start_process({bin("zido_dava"), "-t", "60"});
        if (!wait_until({client("mbus-scan"), "status"}))
            std::fprintf(stderr, "zido_dava did not come up\n");
        else
            rc = RUN_ALL_TESTS();
    }
    end_process(service);
    end_process(sim);
    end_process(ubusd);
    return rc;
}
