// The client's SQLite database file as the scan service sees it: location,
// creation and permissions, the shared schema, and the found_devices rows.
// Opened, used and closed by the scan worker thread only; no lock is needed
// within the process, other processes are waited for by the busy timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sqlite3.h>

// The open database with its two prepared statements; a plain record owned by
// the caller. Closed: the three handles none; open: all three set.
struct FoundDeviceStore {
    sqlite3 *db = nullptr;                     // the connection; none while closed
    sqlite3_stmt *data_insert_stmt = nullptr;  // insert into mbus_data, never run here
    sqlite3_stmt *found_insert_stmt = nullptr; // insert into found_devices
    // Rows of found_devices written and lost since db_init, and why the open,
    // the start of a scan or the first lost row failed, in words (empty: none).
    int32_t stored = 0;
    int32_t lost = 0;
    char failure[192] = {};
    // Told of each row once it is stored: its new key and its values (the
    // text "" for none, valid only during the call). Called by
    // db_insert_found_device on its thread; none: nobody is told. Set by the
    // owner; db_init and db_deinit keep it.
    void (*on_stored)(void *context, int64_t id, int32_t primary_address,
                      const char *secondary_address, int32_t collision) = nullptr;
    void *on_stored_context = nullptr;
};

// The last scan's outcome as kept in the table scan_outcome beside
// found_devices (one row, key 1), so that it outlives the service. Texts are
// the caller's, only read during the call; none is stored as NULL.
struct ScanOutcomeRow {
    int32_t type;        // 1 primary, 2 secondary
    const char *outcome; // "running", "complete", "stopped", "incomplete", "failed"
    const char *reason;  // in words; "" when complete or running
    int32_t found;       // rows of found_devices this scan stored
    int32_t not_stored;  // finds it could not store
    int64_t started;     // seconds since 1970 (UTC)
    int64_t ended;       // the same; 0 while running
    int32_t addr_start;  // primary scans: the range; -1 otherwise
    int32_t addr_stop;
    const char *mask;         // secondary scans: the mask; none otherwise
    int32_t unresolved_count; // parts left unresolved, of which the first are listed
    const char *unresolved;   // a JSON array of {"what": .., "why": ..}
};

// Opens "/usr/local/share/raru_verive/mbus_db" (flash) or
// "/var/run/raru_verive/mbus_db", creating a missing file with mode 0770 and
// group 594 (never truncating one), updates the schema and prepares both
// statements. Makes a missing /var/run/raru_verive (root's, group 594, 02770);
// refuses a symbolic link at the file or its folder, and a folder of another
// user or writable by others (location.h). Sets the process's file-creation
// mask to 0. 0 when open, the counts of stored and lost rows reset; 1 on
// failure, with every cause logged, described in store->failure, and the
// store closed again.
// REQUIRES: *store closed (all handles none); worker thread only.
int db_init(FoundDeviceStore *store, bool flash);

// The database file db_init opens: "/usr/local/share/raru_verive/mbus_db"
// (flash) or "/var/run/raru_verive/mbus_db". A static text.
const char *db_path(bool flash);

// Finalises both statements and closes the connection, each only when present,
// and sets the fields to none. Safe on a closed, half-built or closed-again store.
void db_deinit(FoundDeviceStore *store);

// Step of db_init: busy timeout 1000 ms, mbus_data (with group_id added to an
// older table), sent_id_table, the 1024-page cap, data_insert_stmt.
// 0 on success, 1 on failure (logged). REQUIRES: store->db open.
int db_prepare_main_table(FoundDeviceStore *store);

// Step of db_init: the found_devices table and found_insert_stmt.
// 0 on success, 1 on failure (logged). REQUIRES: store->db open.
int db_prepare_found_devices_table(FoundDeviceStore *store);

// Deletes every row of found_devices. 0 on success; 1 on failure, logged at
// level 4 as "SQL error: ...", the rows then stay. REQUIRES: store open.
int db_clear_found_devices(FoundDeviceStore *store);

// Adds one row (new key, primary_address, secondary_address or the empty text
// when it is nullptr, collision). 0 stored (counted in store->stored, and
// store->on_stored told of it with its key); 1 lost
// (counted in store->lost, logged at level 4, the first cause kept in
// store->failure). The statement is ready for the next row on every path. The
// text is only used during the call. REQUIRES: store open; worker thread only.
int db_insert_found_device(FoundDeviceStore *store, int32_t primary_address,
                           const char *secondary_address, int32_t collision);

// The start of a scan, as one transaction: empties found_devices
// (db_clear_found_devices) and records `row` (outcome "running") in
// scan_outcome, so that the table and its outcome never disagree. 0 done;
// 1 failed (logged at level 4, the cause in store->failure), nothing changed.
// REQUIRES: store open; worker thread only.
int db_start_scan(FoundDeviceStore *store, const ScanOutcomeRow *row);

// Records `row` as the last scan's outcome in scan_outcome. 0 done; 1 failed
// (logged at level 4: "Failed to store the scan outcome: ..."). REQUIRES:
// store open; worker thread only.
int db_save_scan_outcome(FoundDeviceStore *store, const ScanOutcomeRow *row);

// The cause of a failed db_init of `path` in words, found by looking at the
// path (missing folder, no permission, not a file, not a database, ...);
// `sqlite_error` is the connection's last error text, or none. Writes at most
// `size` bytes into `out`. Used by db_init.
void db_explain_open_failure(const char *path, const char *sqlite_error, char *out, size_t size);
