// The rows of found_devices as mbus-scan reads and shows them: the database
// path from the client's configuration, a read-only query, the secondary
// address split into its fields, and the table and JSON renderings. The
// command line and the rpcd plugin share this one reader.
// Single-threaded tool code; no lock.
#pragma once

#include "text.h"

#include "database/found_fields.h"

#include <cstdint>
#include <json-c/json.h>
#include <string_view>

struct FoundRow {
    int64_t id = 0;
    int primary_address = 0;
    std::string_view secondary_address; // "" for a primary-scan find
    bool collision = false;
};

// Rows read from the database; the texts the rows point to are owned here.
struct FoundRows {
    FoundRow *rows = nullptr;
    size_t count = 0;
    Text text; // the secondary addresses, one after another

    FoundRows() = default;
    FoundRows(const FoundRows &) = delete;
    FoundRows &operator=(const FoundRows &) = delete;
    ~FoundRows();
};

// The decoding of a secondary address is the service's own
// (database/found_fields.h), so that the rows mbus-scan and the plugin show
// and the ones the service announces read the same. SecondaryFields comes
// from there.

// Fills `f` and returns true, or false when the text is not 16 hexadecimal
// characters.
inline bool split_secondary(std::string_view address, SecondaryFields &f)
{
    return db_split_secondary(address.data(), address.size(), &f);
}

// The three letters packed into a manufacturer value (5 bits each, A = 1),
// and a '*' when bit 15 is set; NUL-terminated.
inline void manufacturer_letters(uint16_t value, char (&out)[5])
{
    db_manufacturer_letters(value, out);
}

// The name of a medium code, or "reserved" for codes without one.
inline std::string_view medium_name(int code)
{
    return db_medium_name(code);
}

// The database file the service uses under the current configuration
// (package raru_verive, section main, option flash_db: non-zero = flash).
// A static string.
const char *found_db_path();

// Reads every row of found_devices in key order from the database at path,
// opened read-only, replacing what `rows` held. false with `error` set to a
// sentence saying what went wrong and what to do when the file or the table
// cannot be read.
bool found_read(const char *path, FoundRows &rows, Text &error);

// The same for the rows after the one whose key is `after`, when a row with
// that key is in the table: the caller has the rows up to it. A key that is
// not there (of an earlier scan's table, or 0) reads every row. `base` is set
// to the key the rows follow: `after` or 0. Both from one reading of the table.
bool found_read_after(const char *path, int64_t after, FoundRows &rows, int64_t &base,
                      Text &error);

// Appends the rows as a text table with a header line, or a line saying that
// nothing was found.
void found_table(const FoundRow *rows, size_t count, Text &out);

// The rows as a new JSON array of objects (the split fields of primary-scan
// rows are null); the caller owns it. nullptr when out of memory.
json_object *found_json(const FoundRow *rows, size_t count);
