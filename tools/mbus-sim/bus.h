// The meters' side of the bus: what the scenario's meters answer to one
// request of the master, how overlapping answers combine, and which faults
// change the answer. Pure logic without I/O, on the simulator's only thread.
#pragma once

#include <string>
#include <vector>

#include <mbus/mbus.h>

#include "scenario.h"

struct SimOutput {
    int delay_ms = 0; // from the end of the request
    std::vector<uint8_t> bytes;
};

struct SimReaction {
    std::vector<SimOutput> outputs; // in the order they go on the line
    bool hangup = false;
    int reopen_ms = 0;
    std::vector<std::string> notes; // for the transcript: faults applied
};

struct SimBus {
    Scenario scenario;
    int requests = 0; // frames received from the master so far
    int answers = 0;  // requests that at least one meter answered
};

// Counts the request, lets every meter react (selection state included),
// combines the answers by the overlap model and applies the faults due.
SimReaction bus_react(SimBus &bus, const mbus_frame &request);

// True when a selection of the 8 bytes `mask` (wire order) selects `meter`.
bool bus_meter_matches(const SimMeter &meter, const uint8_t mask[8]);

// The RSP_UD that `meter` sends to REQ_UD2 (its access number not advanced).
std::vector<uint8_t> bus_rsp_ud(const SimMeter &meter);

// The next noise byte from `state` (seeded with SimNoise::seed): random, but
// never E5, 10 or 68, so that each byte on its own starts no frame.
uint8_t bus_noise_byte(uint32_t &state);
