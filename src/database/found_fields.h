// What a row of found_devices says beyond its columns: a 16-character
// secondary address split into identification number, manufacturer letters,
// version and medium, and the name of the medium. The texts are the ones the
// service's notifications and replies, mbus-scan and the rpcd plugin show.
// Pure functions on the caller's memory; any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

// The fields of a secondary address: identification number (characters 1-8
// as written), manufacturer (characters 9-12: two bytes, low byte first),
// version (13-14) and medium (15-16), all hexadecimal.
struct SecondaryFields {
    char identification[9]; // NUL-terminated
    char manufacturer[5];   // three letters; a '*' follows when bit 15 is set
    int version;            // 0..255
    int medium;             // 0..255
};

// Fills `fields` and returns true when the `length` bytes at `address` are 16
// hexadecimal characters; false (fields untouched) otherwise. `address` is
// only read during the call and need not be NUL-terminated.
bool db_split_secondary(const char *address, size_t length, SecondaryFields *fields);

// The three letters packed into a manufacturer value (5 bits each, A = 1)
// and a '*' when bit 15 is set, NUL-terminated, into `out`.
void db_manufacturer_letters(uint16_t value, char (&out)[5]);

// The name of a medium code ("water", "heat (outlet)"), or "reserved" for
// codes without one. A static text.
const char *db_medium_name(int code);
