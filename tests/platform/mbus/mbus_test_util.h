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
