/*
 * Brings up the bus daemon, the simulator and the service as child processes, and observes them
 * through files and bus calls. SetUp() starts ubusd; a test then starts the simulator and the
 * service and triggers scans. The service's log shows progress, and the simulator's transcript
 * shows which frames reached the line. Waiting is done by polling against a bound, so a hung
 * process becomes a test failure.
 */
#include "scan_fixture.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

using namespace harness;
using namespace std::chrono_literals;

void ScanFixture::SetUp()
{
    // Everything below writes the gateway's fixed paths: only in the sandbox.
    if (!getenv("RARU_SANDBOX"))
        GTEST_SKIP() << "runs only inside tools/sandbox";
    ubusd = start_ubusd();
    ASSERT_GT(ubusd.pid, 0);
    transcript = scratch("transcript");
    // The board's serial-filter control file, as on a gateway.
    write_file("/sys/devices/platform/78b1000.uart/filter", "");
}

// gtest runs this even after a skip or a fatal failure in SetUp(), hence the pid checks. The
// service goes first, while its bus and its line still exist, and has to exit with 0.
void ScanFixture::TearDown()
{
    if (service.pid > 0) {
        EXPECT_EQ(stop(service, SIGTERM), 0);
    }
    if (sim.pid > 0)
        stop(sim, SIGTERM);
    if (ubusd.pid > 0)
        stop(ubusd, SIGTERM);
}

void ScanFixture::start_sim(const std::string &scenario)
{
    std::string path = scratch("scenario");
    write_file(path, scenario);
    // `transcript` is set in SetUp(); the simulator writes there what probed_masks() and pings()
    // read later.
    sim = spawn({bin("mbus-sim"), "-t", transcript, path});
    ASSERT_TRUE(wait_for_text(sim.out_path, "ready", 10s)) << read_file(sim.err_path);
}

void ScanFixture::write_config(const LineConfig &c)
{
    write_file("/etc/config/raru_verive", "config raru_verive 'main'\n"
                                          "\toption flash_db '" +
                                              c.flash_db +
                                              "'\n"
                                              "\toption baudrate '" +
                                              c.baudrate +
                                              "'\n"
                                              "\toption parity '" +
                                              c.parity +
                                              "'\n"
                                              "\toption stopbits '" +
                                              c.stopbits +
                                              "'\n"
                                              "\toption timeout '" +
                                              c.timeout + "'\n");
}

void ScanFixture::start_service(int timeout, const std::vector<std::string> &env)
{
    // Only the test variant of the service has the fault switches.
    bool faults = false;
    // One PLATFORM_FAULTS= entry anywhere in `env` selects the test variant.
    for (const auto &e : env)
        faults = faults || e.rfind("PLATFORM_FAULTS=", 0) == 0;
    service = spawn({service_bin(faults), "-d", "0", "-t", std::to_string(timeout)}, env);
    ASSERT_TRUE(wait_for_text(service.err_path, "Started successfully", 10s)) << log();
}

std::vector<std::string> ScanFixture::log_since(size_t from, int level) const
{
    std::string text = log();
    // An offset past the end gives an empty text; substr() would throw std::out_of_range.
    return log_lines(from < text.size() ? text.substr(from) : "", level);
}

// Rereads the whole file on each round. Take `from` as the log's size before the action, or a line
// of an earlier scan satisfies the wait at once.
bool ScanFixture::wait_log(const std::string &needle, size_t from, int seconds) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::string text = log();
        if (text.size() > from && text.find(needle, from) != std::string::npos)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

void ScanFixture::start_primary(int first, int last)
{
    Output r = call("start_primary", "{\"addr_start\":" + std::to_string(first) +
                                         ",\"addr_stop\":" + std::to_string(last) + "}");
    // A failed ASSERT leaves only this helper, not the calling test; the test goes on unless it
    // checks HasFatalFailure().
    ASSERT_EQ(r.out, result_reply(0, "OK")) << r.err;
}

void ScanFixture::start_secondary(const std::string &mask)
{
    Output r = call("start_secondary", "{\"mask\":\"" + mask + "\"}");
    ASSERT_EQ(r.out, result_reply(0, "OK")) << r.err;
}

void ScanFixture::wait_scan_end(size_t from, const std::string &end)
{
    ASSERT_TRUE(wait_log(end, from)) << log();
    // The log line alone is not enough: status may still show the scan for a moment. 500 rounds of
    // 10 ms allow at least 5 s for it to go idle.
    for (int i = 0; i < 500; i++) {
        if (status() == status_reply(0, "0.000000"))
            return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "status never reported the end";
}

std::string ScanFixture::status() const
{
    return without_last_scan(call("status").out);
}

std::vector<FoundRow> ScanFixture::found_rows(const std::string &db) const
{
    std::vector<FoundRow> out = read_found_rows(db);
    // EXPECT, not ASSERT: a NULL text is reported, and the rows are still returned.
    for (const FoundRow &row : out)
        EXPECT_TRUE(row.text) << "never NULL";
    return out;
}

// Selection: long frame 68 L L 68 C FD 52 followed by the 8 address bytes
// (identification LSB first, manufacturer, version, medium).
std::vector<std::string> ScanFixture::probed_masks() const
{
    static const std::regex selection(
        R"(RX 68 .. .. 68 .. FD 52 (..) (..) (..) (..) (..) (..) (..) (..))");
    std::vector<std::string> out;
    for (const auto &line : lines(read_file(transcript))) {
        std::smatch m;
        // The identification is turned round to read as a mask: the bytes 01 56 34 12 C5 14 00 07
        // become "12345601C5140007". The last four bytes keep their order.
        if (std::regex_search(line, m, selection))
            out.push_back(m.str(4) + m.str(3) + m.str(2) + m.str(1) + m.str(5) + m.str(6) +
                          m.str(7) + m.str(8));
    }
    return out;
}

int ScanFixture::probes() const
{
    return static_cast<int>(probed_masks().size());
}

int ScanFixture::pings(int address) const
{
    // Matches short frames with control byte 40, 50, 60 or 70: "RX 10 40 05 45 16" is a ping to
    // address 5.
    static const std::regex ping(R"(RX 10 [4-7]0 (..) )");
    int n = 0;
    for (const auto &line : lines(read_file(transcript))) {
        std::smatch m;
        if (!std::regex_search(line, m, ping))
            continue;
        int a = static_cast<int>(std::strtol(m.str(1).c_str(), nullptr, 16));
        // A negative `address` counts every ping except those to 253 (FD), the address that
        // selections by secondary address use.
        if (address < 0 ? a != 253 : a == address)
            n++;
    }
    return n;
}
