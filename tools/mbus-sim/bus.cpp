// Behaviour of the simulated meters and of the line between them.
#include "bus.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace
{

// Compares two BCD digits at once; a mask digit of F matches any digit. Mask 1F accepts 12 and 19
// but not 21.
bool nibble_match(uint8_t mask, uint8_t value)
{
    bool hi = (mask >> 4) == 0xF || (mask >> 4) == (value >> 4);
    bool lo = (mask & 0xF) == 0xF || (mask & 0xF) == (value & 0xF);
    return hi && lo;
}

const std::vector<uint8_t> ack = {MBUS_FRAME_ACK_START};

// What a meter sends to a selection or a ping.
const std::vector<uint8_t> &meter_ack(const SimMeter &m)
{
    return m.ack_raw.empty() ? ack : m.ack_raw;
}

struct Answer {
    int delay_ms;
    std::vector<uint8_t> bytes;
};

// Picks the reaction by frame type and function code, and changes selection and access numbers on
// the way. Each meter that answers adds its own entry, so two entries mean a collision, which
// combine resolves. Any other request gets no entry, that is, silence.
std::vector<Answer> meters_react(Scenario &s, const mbus_frame &req)
{
    std::vector<Answer> out;
    unsigned function = req.control & 0x0F;
    int addr = req.address;
    bool is_short = req.type == MBUS_FRAME_TYPE_SHORT;
    bool is_long = req.type == MBUS_FRAME_TYPE_LONG;
    // The network layer address reaches the meters that an earlier selection left selected; the
    // replying broadcast reaches all of them.
    auto addressed = [&](const SimMeter &m) {
        return addr == MBUS_ADDRESS_BROADCAST_REPLY ||
               (addr == MBUS_ADDRESS_NETWORK_LAYER ? m.selected : m.primary == addr);
    };

    if (is_short && function == 0x0 && (req.control & 0x40)) { // SND_NKE
        for (auto &m : s.meters) {
            if (addr == MBUS_ADDRESS_NETWORK_LAYER) {
                m.selected = false; // deselects, no answer
            } else if (addr != MBUS_ADDRESS_BROADCAST_NOREPLY && addressed(m)) {
                out.push_back({m.delay_ms, meter_ack(m)});
            }
        }
    } else if (is_short && function == 0xB && (req.control & 0x40)) { // REQ_UD2
        if (addr == MBUS_ADDRESS_BROADCAST_NOREPLY)
            return out;
        for (auto &m : s.meters) {
            if (addressed(m) && m.answers_read) {
                // The frame is built before the access number moves on, so the first read carries
                // the number the meter started with. A meter with a raw answer counts on as well.
                out.push_back({m.delay_ms, m.rsp_raw.empty() ? bus_rsp_ud(m) : m.rsp_raw});
                m.access++;
            }
        }
    } else if (is_long && function == 0x3 && addr == MBUS_ADDRESS_NETWORK_LAYER &&
               req.control_information == MBUS_CONTROL_INFO_SELECT_SLAVE && req.data_size >= 8) {
        // Every selection judges every meter anew, so one that was selected before and does not
        // match now loses its selection. The size check above keeps the 8 mask bytes within the
        // data received.
        for (auto &m : s.meters) {
            m.selected = bus_meter_matches(m, req.data);
            if (m.selected)
                out.push_back({m.delay_ms, meter_ack(m)});
        }
    }
    return out;
}

// Turns the answers to one request into what the line carries: one answer as it is, several either
// as separate frames in order of delay or as a single garbled one.
std::vector<SimOutput> combine(const Scenario &s, std::vector<Answer> answers)
{
    std::vector<SimOutput> out;
    if (answers.empty())
        return out;
    // Stable, so that meters with equal delays keep the scenario's order and a run can be
    // repeated.
    std::stable_sort(answers.begin(), answers.end(),
                     [](const Answer &a, const Answer &b) { return a.delay_ms < b.delay_ms; });
    if (answers.size() == 1 || s.overlap == SimOverlap::Frames) {
        for (auto &a : answers)
            out.push_back({a.delay_ms, std::move(a.bytes)});
        return out;
    }
    // Slaves sink current in parallel: the line carries roughly the AND of
    // their bits. The first byte is forced to one that starts no frame.
    size_t len = 0;
    for (const auto &a : answers)
        len = std::max(len, a.bytes.size());
    // FF changes nothing under AND, so past the end of a short answer the longer ones come through
    // as sent. Where E5 and 68 overlap, the line gets 60.
    std::vector<uint8_t> garbled(len, 0xFF);
    for (const auto &a : answers)
        for (size_t i = 0; i < a.bytes.size(); i++)
            garbled[i] &= a.bytes[i];
    garbled[0] = s.collision_byte;
    out.push_back({answers[0].delay_ms, std::move(garbled)});
    return out;
}

// A fault covers the count numbers from at on: at 3 with count 2 hits the 3rd and the 4th. The
// answer count stands still during an unanswered request, so without the check on answered a fault
// would hit that request too.
bool fault_due(const SimFault &f, int requests, int answers, bool answered)
{
    int n = f.on == SimTrigger::Request ? requests : answers;
    if (f.on == SimTrigger::Answer && !answered)
        return false;
    return n >= f.at && n - f.at < f.count;
}

const char *fault_name(SimFaultKind k)
{
    switch (k) {
    case SimFaultKind::Drop:
        return "drop";
    case SimFaultKind::Noise:
        return "noise";
    case SimFaultKind::Half:
        return "half";
    case SimFaultKind::Hangup:
        return "hangup";
    case SimFaultKind::Late:
        return "late";
    }
    return "?";
}

} // namespace

// The first four mask bytes are compared digit by digit in both modes. With field_match the rest
// are compared as whole fields: the manufacturer is wild only when both bytes are FF, version and
// medium each when their byte is FF. A mask byte 1F for the version is then a plain value, while
// digit by digit it would accept 10 to 1F.
bool bus_meter_matches(const SimMeter &m, const uint8_t mask[8])
{
    for (int i = 0; i < 4; i++)
        if (!nibble_match(mask[i], m.id[i]))
            return false;
    const uint8_t value[4] = {m.manufacturer[0], m.manufacturer[1], m.version, m.medium};
    if (!m.field_match) {
        for (int i = 0; i < 4; i++)
            if (!nibble_match(mask[4 + i], value[i]))
                return false;
        return true;
    }
    bool man_wild = mask[4] == 0xFF && mask[5] == 0xFF;
    if (!man_wild && (mask[4] != value[0] || mask[5] != value[1]))
        return false;
    for (int i = 2; i < 4; i++)
        if (mask[4 + i] != 0xFF && mask[4 + i] != value[i])
            return false;
    return true;
}

std::vector<uint8_t> bus_rsp_ud(const SimMeter &m)
{
    mbus_frame f;
    std::memset(&f, 0, sizeof(f));
    f.type = MBUS_FRAME_TYPE_LONG;
    f.control = m.rsp_control;
    f.address = uint8_t(m.primary);
    f.control_information = m.rsp_ci;
    std::vector<uint8_t> d;
    // Medium 7 (binary 0111) gives D3 and 53: its low two bits go on top of the first unit byte,
    // its high two on top of the second.
    if (m.rsp_ci == 0x73 || m.rsp_ci == 0x77) {
        // Fixed data structure: ID, access number, status, medium and units
        // (the medium's four bits in the top two bits of both bytes), two
        // counters; no manufacturer, no version. 77: fields MSB first.
        d = {m.id[0],
             m.id[1],
             m.id[2],
             m.id[3],
             m.access,
             0x00,
             uint8_t(0x13 | (m.medium & 0x03) << 6),
             uint8_t(0x13 | (m.medium & 0x0C) << 4),
             0x45,
             0x23,
             0x01,
             0x00,
             0x00,
             0x00,
             0x00,
             0x00};
        // Only the ID and the first counter are turned round; the second counter is all zeros and
        // reads the same either way.
        if (m.rsp_ci == 0x77) {
            std::reverse(d.begin(), d.begin() + 4);
            std::reverse(d.begin() + 8, d.begin() + 12);
        }
    } else {
        // 7A has a short header of access number, status and signature, without an ID; 78 has no
        // header, so its data is the record alone.
        if (m.rsp_ci == 0x7A) {
            d = {m.access, 0x00, 0x00, 0x00};
        } else if (m.rsp_ci != 0x78) {
            // Long header: id, manufacturer, version, medium, access number,
            // status, signature.
            d = {m.id[0],
                 m.id[1],
                 m.id[2],
                 m.id[3],
                 m.manufacturer[0],
                 m.manufacturer[1],
                 m.version,
                 m.medium,
                 m.access,
                 0x00,
                 0x00,
                 0x00};
            if (m.rsp_ci == MBUS_CONTROL_INFO_RESP_VARIABLE_MSB) {
                // This answer sends the id and the manufacturer high byte first.
                std::reverse(d.begin(), d.begin() + 4);
                std::swap(d[4], d[5]);
            }
        }
        // One record: volume, 8 BCD digits.
        d.insert(d.end(), {0x0C, 0x13, 0x45, 0x23, 0x01, 0x00});
    }
    std::memcpy(f.data, d.data(), d.size());
    f.data_size = d.size();
    uint8_t buf[MBUS_FRAME_MAX_LENGTH];
    // A negative result from packing gives an empty answer.
    int n = mbus_frame_pack(&f, buf, sizeof(buf));
    return std::vector<uint8_t>(buf, buf + std::max(n, 0));
}

SimReaction bus_react(SimBus &bus, const mbus_frame &request)
{
    SimReaction r;
    bus.requests++;
    std::vector<Answer> answers = meters_react(bus.scenario, request);
    bool answered = !answers.empty();
    // Counted before the faults apply, so an answer that a fault drops still counts, and its
    // meter's access number has moved on.
    if (answered)
        bus.answers++;
    r.outputs = combine(bus.scenario, std::move(answers));

    // Faults apply in the scenario's order, each to what the one before left: noise after a drop
    // goes out alone, a drop after noise removes both.
    for (const auto &f : bus.scenario.faults) {
        if (!fault_due(f, bus.requests, bus.answers, answered))
            continue;
        r.notes.push_back(std::string("fault ") + fault_name(f.kind) + " at request " +
                          std::to_string(bus.requests));
        switch (f.kind) {
        case SimFaultKind::Drop:
            r.outputs.clear();
            break;
        case SimFaultKind::Half:
            // Only the first output is kept, cut to half rounded down: 5 bytes become 2, and a
            // single ACK byte becomes nothing, so its output is removed.
            if (!r.outputs.empty()) {
                auto &b = r.outputs[0].bytes;
                b.resize(b.size() / 2);
                r.outputs.resize(1);
                if (b.empty())
                    r.outputs.clear();
            }
            break;
        case SimFaultKind::Noise:
            // With no answer to put it in front of, the noise becomes an output of its own, due as
            // soon as the request ends.
            if (r.outputs.empty())
                r.outputs.push_back({0, {}});
            r.outputs[0].bytes.insert(r.outputs[0].bytes.begin(), f.bytes.begin(), f.bytes.end());
            break;
        case SimFaultKind::Hangup:
            r.outputs.clear();
            r.hangup = true;
            r.reopen_ms = f.reopen_ms;
            break;
        case SimFaultKind::Late:
            for (auto &o : r.outputs)
                o.delay_ms += f.late_ms;
            break;
        }
    }
    return r;
}

// A byte that would start a frame is thrown away and the next one drawn. The state moves on either
// way, so one seed gives the same sequence in every run.
uint8_t bus_noise_byte(uint32_t &state)
{
    for (;;) {
        // xorshift32; a zero state would stay zero.
        if (state == 0)
            state = 0x9E3779B9u;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        uint8_t b = uint8_t(state >> 24);
        if (b != MBUS_FRAME_ACK_START && b != MBUS_FRAME_SHORT_START && b != MBUS_FRAME_LONG_START)
            return b;
    }
}
