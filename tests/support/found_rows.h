// The rows of found_devices as the tests compare them, read from a database
// file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// One row of found_devices. `secondary` is "<null>" and `text` false when the
// column is NULL (the service never stores NULL; a test that sees one fails).
struct FoundRow {
    int primary = 0;
    std::string secondary;
    int collision = 0;
    bool text = true;
    bool operator==(const FoundRow &) const = default;
};
void PrintTo(const FoundRow &row, std::ostream *os);

// The rows of found_devices in `db`, in key order. A file that cannot be
// opened or read is a test failure (ADD_FAILURE), never an empty result.
std::vector<FoundRow> read_found_rows(const std::string &db);
