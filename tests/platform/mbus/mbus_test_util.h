// Small helpers for the M-Bus tests: hex texts and byte vectors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

// "10 40 05" -> {0x10, 0x40, 0x05}; blanks are optional.
inline std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : s)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The bytes of a long frame 68 L L 68 C A CI data CS 16 (L = 3 + data).
inline std::vector<uint8_t> long_frame(uint8_t c, uint8_t a, uint8_t ci,
                                       const std::vector<uint8_t> &data)
{
    const uint8_t l = uint8_t(3 + data.size());
    std::vector<uint8_t> f;
    f.reserve(data.size() + 9);
    for (uint8_t b : {uint8_t(0x68), l, l, uint8_t(0x68), c, a, ci})
        f.push_back(b);
    uint8_t cs = uint8_t(c + a + ci);
    for (uint8_t b : data) {
        f.push_back(b);
        cs = uint8_t(cs + b);
    }
    f.push_back(cs);
    f.push_back(0x16);
    return f;
}

// `bytes` as one run of hex digits, as a scenario's rsp= or ack= takes them.
inline std::string hex_run(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char buf[3];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof(buf), "%02X", b);
        s += buf;
    }
    return s;
}

// The 12 bytes of a long header (CI 72) for the secondary address `address`
// (16 hex characters as a scan reports it), access number 0, status 0.
inline std::vector<uint8_t> long_header(const std::string &address)
{
    const std::vector<uint8_t> b = unhex(address);
    return {b[3], b[2], b[1], b[0], b[4], b[5], b[6], b[7], 0x00, 0x00, 0x00, 0x00};
}
