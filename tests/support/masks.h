// Lists of the masks a secondary search probes, as the tests expect them.
#pragma once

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
