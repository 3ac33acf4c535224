// The last scan's outcome in the table scan_outcome, beside found_devices: one
// row, written as "running" in the same transaction that empties the finds,
// and again when the scan has ended. Every value goes in as a bound parameter.
#include "database/database.h"

#include <cstdio>

#include <zel_logger.h>

namespace
{

constexpr const char *kCreateScanOutcome =
    "CREATE TABLE IF NOT EXISTS scan_outcome (id INTEGER PRIMARY KEY,type INT,outcome TEXT,"
    "reason TEXT,found INT,not_stored INT,started INT,ended INT,addr_start INT,addr_stop INT,"
    "mask TEXT,unresolved_count INT,unresolved TEXT);";
constexpr const char *kSaveScanOutcome =
    "INSERT OR REPLACE INTO scan_outcome (id,type,outcome,reason,found,not_stored,started,ended,"
    "addr_start,addr_stop,mask,unresolved_count,unresolved) "
    "VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

int bind_text(sqlite3_stmt *stmt, int index, const char *text)
{
    return text ? sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC)
                : sqlite3_bind_null(stmt, index);
}

// A value of -1 (no range) or 0 (not ended) is stored as NULL.
int bind_optional(sqlite3_stmt *stmt, int index, int64_t value, int64_t absent)
{
    return value == absent ? sqlite3_bind_null(stmt, index)
                           : sqlite3_bind_int64(stmt, index, value);
}

// Creates the table when needed and writes `row`. SQLITE_OK or the failing
// call's result; the connection's error text says why.
int write_row(sqlite3 *db, const ScanOutcomeRow *row)
{
    int rc = sqlite3_exec(db, kCreateScanOutcome, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_stmt *stmt = nullptr;
    rc = sqlite3_prepare_v2(db, kSaveScanOutcome, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    const int binds[] = {
        sqlite3_bind_int(stmt, 1, row->type),
        bind_text(stmt, 2, row->outcome),
        bind_text(stmt, 3, row->reason),
        sqlite3_bind_int(stmt, 4, row->found),
        sqlite3_bind_int(stmt, 5, row->not_stored),
        sqlite3_bind_int64(stmt, 6, row->started),
        bind_optional(stmt, 7, row->ended, 0),
        bind_optional(stmt, 8, row->addr_start, -1),
        bind_optional(stmt, 9, row->addr_stop, -1),
        bind_text(stmt, 10, row->mask),
        sqlite3_bind_int(stmt, 11, row->unresolved_count),
        bind_text(stmt, 12, row->unresolved),
    };
    for (int bound : binds)
        if (bound != SQLITE_OK && rc == SQLITE_OK)
            rc = bound;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    sqlite3_finalize(stmt);
    return rc;
}

void keep_failure(FoundDeviceStore *store, const char *what)
{
    snprintf(store->failure, sizeof store->failure, "%s: %s", what, sqlite3_errmsg(store->db));
}

} // namespace

int db_start_scan(FoundDeviceStore *store, const ScanOutcomeRow *row)
{
    sqlite3 *db = store->db;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        _log(4, "SQL error: %s\n", sqlite3_errmsg(db));
        keep_failure(store, "found_devices could not be emptied");
        return 1;
    }
    int rc = 0;
    if (db_clear_found_devices(store) != 0) {
        keep_failure(store, "found_devices could not be emptied");
        rc = 1;
    } else if (write_row(db, row) != SQLITE_OK) {
        _log(4, "Failed to store the scan outcome: %s\n", sqlite3_errmsg(db));
        keep_failure(store, "the scan's start could not be recorded");
        rc = 1;
    } else if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        _log(4, "SQL error: %s\n", sqlite3_errmsg(db));
        keep_failure(store, "found_devices could not be emptied");
        rc = 1;
    }
    // Nothing of a failed start stays: the old rows keep their old outcome.
    if (rc != 0 && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return rc;
}

int db_save_scan_outcome(FoundDeviceStore *store, const ScanOutcomeRow *row)
{
    if (write_row(store->db, row) != SQLITE_OK) {
        _log(4, "Failed to store the scan outcome: %s\n", sqlite3_errmsg(store->db));
        return 1;
    }
    return 0;
}
