// Helpers for the libubox tests: hex text <-> bytes in 4-byte aligned
// storage, as blob attributes are read in place.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace ubox_test
{

// Bytes kept in uint32_t words so that attribute headers are aligned.
struct Bytes {
    std::vector<uint32_t> words;
    size_t len = 0;
    uint8_t *data() { return reinterpret_cast<uint8_t *>(words.data()); }
    blob_attr *attr() { return reinterpret_cast<blob_attr *>(words.data()); }
};

// Hex digits, spaces and dots ignored: "00000014 · 8500..." reads as bytes.
inline Bytes from_hex(std::string_view hex)
{
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    Bytes b;
    b.len = digits.size() / 2;
    b.words.assign((b.len + 3) / 4 + 1, 0);
    for (size_t i = 0; i < b.len; i++)
        b.data()[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Lower-case hex, one space between 4-byte words.
inline std::string to_hex(const void *p, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    const auto *b = static_cast<const uint8_t *>(p);
    std::string out;
    for (size_t i = 0; i < len; i++) {
        if (i && i % 4 == 0)
            out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// The hex of an attribute including its padding.
inline std::string attr_hex(const blob_attr *a)
{
    return to_hex(a, blob_pad_len(a));
}

// Normalises a hex text the way to_hex prints it.
inline std::string norm_hex(std::string_view hex)
{
    Bytes b = from_hex(hex);
    return to_hex(b.data(), b.len);
}

} // namespace ubox_test
