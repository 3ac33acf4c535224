// The in-process fixture of the link and scan tests: the simulator with a
// scenario, a ready link with a short receive timeout, and an open, emptied
// found-device store (the whole-process one is support/scan_fixture.h).
#pragma once

#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <platform_fault.h>

#include "communication/communication.h"
#include "database/database.h"
#include "support.h"

class LinkFixture : public testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        shm_unlink("/mbus_connection_state");
        std::ofstream(com_filter_path) << "1";
        platform_fault_clear();
        set_log_level(3);
        control_.cancel.store(false);
        control_.progress.store(0.0f);
    }
    void TearDown() override
    {
        set_probe_hook(nullptr);
        set_probe_answer(nullptr);
        set_disconnect_hook(nullptr);
        set_sent_hook(nullptr);
        set_poll_hook(nullptr);
        record_calls(false);
        platform_fault_clear();
        db_deinit(&store_);
        com_deinit(&link_);
        stop_simulator(&sim_);
        set_log_level(3);
    }
    // Starts the bus and opens link and store. Silence costs one 100 ms poll.
    void start(const std::string &scenario, int baudrate = 2400)
    {
        ASSERT_TRUE(start_simulator(&sim_, scenario));
        ASSERT_EQ(com_init(&link_, baudrate, 1, 'e', 100), 0);
        ASSERT_EQ(db_init(&store_, false), 0);
        ASSERT_EQ(db_clear_found_devices(&store_), 0);
        // Wake the bus once, so the rows below see only the scan's own traffic.
        ASSERT_EQ(com_connect(&link_), 0);
        com_disconnect(&link_);
    }
    // Restarts the simulator with another scenario; link and store stay.
    void restart(const std::string &scenario)
    {
        stop_simulator(&sim_);
        ASSERT_TRUE(start_simulator(&sim_, scenario));
    }

    Simulator sim_;
    MbusLink link_{};
    FoundDeviceStore store_{};
    ScanControl control_{};
};
