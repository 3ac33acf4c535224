// Lists of the masks a secondary search probes, as the tests expect them,
// and a scripted bus that answers them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// `mask` with the digits `from` to `to` in turn at `position`: the probes of
// one wildcard position.
inline std::vector<std::string> digits_at(const std::string &mask, size_t position,
                                          char from = '0', char to = '9')
{
    std::vector<std::string> out;
    for (char d = from; d <= to; d++) {
        std::string m = mask;
        m[position] = d;
        out.push_back(m);
    }
    return out;
}

// The lists one after the other.
inline std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Devices of a scripted bus: a probe's result is how many match its mask
// (F wild per character), 2 standing for more than one.
inline int scripted_probe(const std::vector<std::string> &devices, const char *mask,
                          char *matching, int *primary)
{
    int matches = 0;
    for (const std::string &d : devices) {
        bool match = true;
        for (size_t i = 0; i < 16 && match; i++)
            match = (mask[i] & ~0x20) == 'F' || mask[i] == d[i];
        if (match && ++matches == 1) {
            memcpy(matching, d.c_str(), 17);
            *primary = 1;
        }
    }
    return matches > 1 ? 2 : matches;
}
