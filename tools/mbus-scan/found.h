// The rows of found_devices as mbus-scan reads and shows them: the database
// path from the client's configuration, a read-only query, the secondary
// address split into its fields, and the table and JSON renderings.
// Single-threaded tool code; no lock.
#pragma once

#include "json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FoundRow {
    int64_t id = 0;
    int primary_address = 0;
    std::string secondary_address; // "" for a primary-scan find
    bool collision = false;
};

// The fields of a 16-character secondary address: identification number
// (chars 1-8 as printed), manufacturer (chars 9-12: two bytes, low byte
// first), version (13-14) and medium (15-16), all hexadecimal.
struct SecondaryFields {
    std::string identification;
    std::string manufacturer; // three letters; a '*' follows when bit 15 is set
    int version = 0;
    int medium = 0;
};

// The fields, or nothing when the text is not 16 hexadecimal characters.
std::optional<SecondaryFields> split_secondary(std::string_view address);

// The three letters packed into a manufacturer value (5 bits each, A = 1).
std::string manufacturer_letters(uint16_t value);

// The name of a medium code, or "reserved" for codes without one.
std::string_view medium_name(int code);

// The database file the service uses under the current configuration
// (package raru_verive, section main, option flash_db: non-zero = flash).
std::string found_db_path();

// Reads every row of found_devices in key order from the database at path,
// opened read-only. false with `error` set to a sentence saying what went
// wrong and what to do when the file or the table cannot be read.
bool found_read(const std::string &path, std::vector<FoundRow> &rows, std::string &error);

// The rows as a text table with a header line, or a line saying that nothing
// was found.
std::string found_table(const std::vector<FoundRow> &rows);

// The rows as a JSON array of objects (fields of primary-scan rows are null).
Json found_json(const std::vector<FoundRow> &rows);
