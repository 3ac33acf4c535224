// The simulated bus as a scenario file describes it: meters, how overlapping
// answers look, line speed and pacing, and the faults to inject. Parsed once
// at start-up on the simulator's only thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SimMeter {
    int primary = 0;
    uint8_t id[4] = {0, 0, 0, 0};     // identification number, BCD, wire order (LSB first)
    uint8_t manufacturer[2] = {0, 0}; // wire order
    uint8_t version = 0;
    uint8_t medium = 0;
    int delay_ms = 0;         // from the end of the request to the start of the answer
    bool field_match = false; // false: F nibbles are wild everywhere; true: whole fields only
    bool answers_read = true; // false: acknowledges a selection but never answers REQ_UD2
    uint8_t rsp_control = 0x08;
    uint8_t rsp_ci = 0x72;
    // Exact bytes instead of the built answers (a real meter's telegram, L up
    // to FF, any C or A field): `rsp` to REQ_UD2, `ack` to a selection or a
    // ping. Empty: the RSP_UD built from the fields above, and E5.
    std::vector<uint8_t> rsp_raw;
    std::vector<uint8_t> ack_raw;
    bool selected = false; // runtime: selected by secondary address
    uint8_t access = 0;    // runtime: access number, counts readouts
};

enum class SimOverlap {
    Frames, // every answer complete, back to back
    Garble, // one stretch of bytes that forms no valid frame
};

enum class SimFaultKind { Drop, Noise, Half, Hangup, Late };
enum class SimTrigger { Answer, Request };

struct SimFault {
    SimFaultKind kind = SimFaultKind::Drop;
    SimTrigger on = SimTrigger::Answer;
    int at = 1;                          // 1-based number of the answer or request that triggers it
    int count = 1;                       // how many consecutive answers or requests it hits
    std::vector<uint8_t> bytes = {0xFC}; // noise
    int reopen_ms = 0;                   // hangup: time until the new line appears
    int late_ms = 200;                   // late: how much later than its delay the answer comes
};

// Random bytes on the line, whatever the master and the meters do.
struct SimNoise {
    int interval_ms = 0;  // one byte every interval; 0: a quiet line
    uint32_t seed = 1;    // the same seed gives the same bytes
    int from_request = 0; // the noise starts with this request (0: at once)
};

struct Scenario {
    std::vector<SimMeter> meters;
    SimOverlap overlap = SimOverlap::Frames;
    uint8_t collision_byte = 0xFC; // first byte of a garbled answer
    bool pace = false;
    int baudrate = 2400; // for pacing when the line's own speed cannot be read
    bool echo = false;   // every byte of the master comes back to it first
    SimNoise noise;
    std::vector<SimFault> faults;
};

// Parses the text format described in README.md. On failure returns false and
// sets `error` to "line N: what".
bool scenario_parse(std::string_view text, Scenario &out, std::string &error);

// The secondary address of a meter as 16 upper-case hex characters.
std::string scenario_secondary(const SimMeter &meter);
