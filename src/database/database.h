// The client's SQLite database file as the scan service sees it: location,
// creation and permissions, the shared schema, and the found_devices rows.
// Opened, used and closed by the scan worker thread only; no lock is needed
// within the process, other processes are waited for by the busy timeout.
#pragma once

#include <cstdint>
#include <sqlite3.h>

// The open database with its two prepared statements; a plain record owned by
// the caller. Closed: all three fields none; open: all three set.
struct FoundDeviceStore {
    sqlite3 *db = nullptr;                     // the connection; none while closed
    sqlite3_stmt *data_insert_stmt = nullptr;  // insert into mbus_data, never run here
    sqlite3_stmt *found_insert_stmt = nullptr; // insert into found_devices
};

// Opens "/usr/local/share/raru_verive/mbus_db" (flash) or
// "/var/run/raru_verive/mbus_db", creating a missing file with mode 0770 and
// group 594 (never truncating one), updates the schema and prepares both
// statements. Makes a missing /var/run/raru_verive (root's, group 594, 02770);
// refuses a symbolic link at the file or its folder, and a folder of another
// user or writable by others (location.h). Sets the process's file-creation
// mask to 0. 0 when open; 1 on failure, with every cause logged and the store
// closed again.
// REQUIRES: *store closed (all fields none); worker thread only.
int db_init(FoundDeviceStore *store, bool flash);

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
// when it is nullptr, collision). A failure is logged at level 4 and the row is
// lost; the statement is ready for the next row on every path. The text is only
// used during the call. REQUIRES: store open; worker thread only.
void db_insert_found_device(FoundDeviceStore *store, int32_t primary_address,
                            const char *secondary_address, int32_t collision);
