/*
 * Reads the rows of found_devices through a read-only SQLite connection and formats them for test
 * failure messages. Errors go to ADD_FAILURE, which lets the test continue, so the caller still
 * gets a vector, empty or with the rows read before the error.
 */
#include "found_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FoundRow.
void PrintTo(const FoundRow &row, std::ostream *os)
{
    *os << "{" << row.primary << ", \"" << row.secondary << "\", " << row.collision
        << (row.text ? "" : ", not text") << "}";
}

std::vector<FoundRow> read_found_rows(const std::string &db)
{
    std::vector<FoundRow> out;
    sqlite3 *handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(handle);
        // SQLite usually returns a handle even when opening fails, and it must be closed after its
        // message is read.
        sqlite3_close(handle);
        return out;
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(handle,
                           "SELECT primary_address, secondary_address, collision FROM "
                           "found_devices ORDER BY id",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot read found_devices of " << db << ": " << sqlite3_errmsg(handle);
        sqlite3_close(handle);
        return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        FoundRow row;
        row.primary = sqlite3_column_int(stmt, 0);
        // The type is taken before sqlite3_column_text(), which may convert the value in place. An
        // integer 5 gives `text` false and `secondary` "5".
        row.text = sqlite3_column_type(stmt, 1) == SQLITE_TEXT;
        const unsigned char *text = sqlite3_column_text(stmt, 1);
        row.secondary = text ? reinterpret_cast<const char *>(text) : "<null>";
        row.collision = sqlite3_column_int(stmt, 2);
        out.push_back(row);
    }
    // The loop ends on anything but a row; only SQLITE_DONE means that all rows were read.
    if (rc != SQLITE_DONE)
        ADD_FAILURE() << "reading found_devices of " << db << " failed: " << sqlite3_errmsg(handle);
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return out;
}
