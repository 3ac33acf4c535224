// The decoding of a found device's secondary address, and the medium names.
#include "database/found_fields.h"

#include <cstring>

#include <raru_hex.h>

namespace
{

// Splits a 16-character secondary address into its fields and turns medium codes into names.
// db_split_secondary checks the whole text before it writes, then passes the manufacturer value to
// db_manufacturer_letters. It leaves the medium as a number, which a caller gives to
// db_medium_name to search the constant table below.
struct MediumName {
    int code;
    const char *name;
};

// Device type codes of the variable-data header.
constexpr MediumName medium_names[] = {
    {0x00, "other"},
    {0x01, "oil"},
    {0x02, "electricity"},
    {0x03, "gas"},
    {0x04, "heat (outlet)"},
    {0x05, "steam"},
    {0x06, "hot water"},
    {0x07, "water"},
    {0x08, "heat cost allocator"},
    {0x09, "compressed air"},
    {0x0A, "cooling load (outlet)"},
    {0x0B, "cooling load (inlet)"},
    {0x0C, "heat (inlet)"},
    {0x0D, "heat / cooling load"},
    {0x0E, "bus / system component"},
    {0x0F, "unknown medium"},
    {0x14, "calorific value"},
    {0x15, "hot water (>= 90 C)"},
    {0x16, "cold water"},
    {0x17, "dual water"},
    {0x18, "pressure"},
    {0x19, "A/D converter"},
    {0x1A, "smoke detector"},
    {0x1B, "room sensor"},
    {0x1C, "gas detector"},
    {0x20, "breaker"},
    {0x21, "valve"},
    {0x25, "customer unit"},
    {0x28, "waste water"},
    {0x29, "garbage"},
    {0x2A, "carbon dioxide"},
    {0x31, "communication controller"},
    {0x32, "unidirectional repeater"},
    {0x33, "bidirectional repeater"},
    {0x36, "radio converter (system)"},
    {0x37, "radio converter (meter)"},
    {0x10, "reserved"},
    {0x11, "reserved"},
    {0x12, "reserved"},
    {0x13, "reserved"},
};
// An added or removed entry must change this count too; a duplicate code would still pass, and the
// lookup would return the first.
static_assert(sizeof(medium_names) / sizeof(medium_names[0]) == 40, "one entry per named code");

constexpr size_t address_length = 16;

} // namespace

bool db_split_secondary(const char *address, size_t length, SecondaryFields *fields)
{
    // The length is tested before the digits are read, and nothing is written until all three
    // tests pass.
    if (address == nullptr || length != address_length || !hex_all_digits(address, length))
        return false;
    memcpy(fields->identification, address, 8);
    fields->identification[8] = '\0';
    // Characters "4304" give lo 0x43 and hi 0x04, so the value is 0x0443, which unpacks to 1, 2,
    // 3: "ABC".
    const int lo = hex_byte(address + 8);
    const int hi = hex_byte(address + 10);
    db_manufacturer_letters(static_cast<uint16_t>(hi << 8 | lo), fields->manufacturer);
    fields->version = hex_byte(address + 12);
    fields->medium = hex_byte(address + 14);
    return true;
}

void db_manufacturer_letters(uint16_t value, char (&out)[5])
{
    // The mask drops bit 15, which the shift leaves just above the five bits. A group of 0 gives
    // '@' and 27 to 31 give '[' to '_', so the result is not always a letter.
    out[0] = static_cast<char>(((value >> 10) & 0x1F) + 64);
    out[1] = static_cast<char>(((value >> 5) & 0x1F) + 64);
    out[2] = static_cast<char>((value & 0x1F) + 64);
    out[3] = (value & 0x8000) != 0 ? '*' : '\0';
    out[4] = '\0';
}

const char *db_medium_name(int code)
{
    // A linear search, so the table needs no order: 0x10 to 0x13 stand last.
    for (const MediumName &m : medium_names)
        if (m.code == code)
            return m.name;
    return "reserved";
}
