// A whole gateway in the sandbox for one test: ubusd, mbus-sim on /dev/mbus
// with a scenario, the configuration file, zido_dava, and readers for the
// found_devices rows, the simulator's transcript and the service's log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "found_rows.h"
#include "harness.h"

// Line settings of the configuration file.
struct LineConfig {
    std::string baudrate = "2400";
    std::string parity = "e";
    std::string stopbits = "1";
    std::string timeout = "1";
    std::string flash_db = "0";
};

class ScanFixture : public ::testing::Test
{
  protected:
    harness::Proc ubusd;
    harness::Proc sim;
    harness::Proc service;
    std::string transcript;

    void SetUp() override;
    void TearDown() override;

    // Starts mbus-sim with the scenario text and waits until /dev/mbus is up.
    void start_sim(const std::string &scenario);
    void write_config(const LineConfig &config = {});
    // Starts zido_dava at debug level with the timeout and extra environment.
    void start_service(int timeout = 60, const std::vector<std::string> &env = {});

    std::string log() const { return harness::read_file(service.err_path); }
    // Log lines at `level` since byte `from` of the log, prefix removed.
    std::vector<std::string> log_since(size_t from, int level) const;
    // Waits until the log holds `needle` (at or after byte `from`).
    bool wait_log(const std::string &needle, size_t from = 0, int seconds = 30) const;

    // Starts a scan and checks that the reply is OK.
    void start_primary(int first, int last);
    void start_secondary(const std::string &mask);
    // Waits until the worker has ended: the log shows `end` after `from`,
    // and status reports no scan.
    void wait_scan_end(size_t from, const std::string &end);
    // Status as printed by the tool, without the last scan's outcome.
    std::string status() const;

    // Rows of found_devices in key order (the database on volatile storage).
    std::vector<FoundRow> found_rows(const std::string &db = "/var/run/raru_verive/mbus_db") const;
    // Number of selections by secondary address, and of pings to `address`
    // (-1: to any address but 253), that the simulator received.
    int probes() const;
    int pings(int address = -1) const;
    // The probed masks, in order.
    std::vector<std::string> probed_masks() const;
};

// A ScanFixture on a line with a response timeout of 0 s: a silent address
// or an empty probe then costs one 100 ms poll instead of a second.
class QuickLineFixture : public ScanFixture
{
  protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        if (IsSkipped())
            return;
        LineConfig config;
        config.timeout = std::string("0"); // GCC 12 -O3: a false -Wrestrict on = "literal"
        write_config(config);
    }
};
