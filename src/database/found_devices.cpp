// The rows of found_devices: emptied at the start of a scan, one row per find.
// No transaction spans a scan, so each row is visible to the client at once.
#include "database/database.h"

#include <cstdio>
#include <cstring>

#include <zel_logger.h>

int db_clear_found_devices(FoundDeviceStore *store)
{
    if (sqlite3_exec(store->db, "DELETE FROM found_devices;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        _log(4, "SQL error: %s\n", sqlite3_errmsg(store->db));
        return 1;
    }
    return 0;
}

int db_insert_found_device(FoundDeviceStore *store, int32_t primary_address,
                           const char *secondary_address, int32_t collision)
{
    sqlite3_stmt *stmt = store->found_insert_stmt;
    // Empty text rather than NULL: the client reads the column as text.
    const char *text = secondary_address ? secondary_address : "";
    int length = secondary_address ? static_cast<int>(strlen(secondary_address)) : 0;

    // The text is bound without a copy; it stays valid until the reset below.
    int rc = 1;
    if (sqlite3_bind_null(stmt, 1) != SQLITE_OK ||
        sqlite3_bind_int(stmt, 2, primary_address) != SQLITE_OK ||
        sqlite3_bind_text(stmt, 3, text, length, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_int(stmt, 4, collision) != SQLITE_OK) {
        _log(4, "sqlite3_bind failure\n");
    } else if (sqlite3_step(stmt) != SQLITE_DONE) {
        _log(4, "sqlite3_step did not return SQLITE_DONE\n");
    } else {
        rc = 0;
    }
    // The scan goes on; its outcome says how many finds were lost and why.
    if (rc != 0 && store->lost++ == 0)
        snprintf(store->failure, sizeof store->failure, "%s", sqlite3_errmsg(store->db));
    if (rc == 0) {
        store->stored++;
        if (store->on_stored)
            store->on_stored(store->on_stored_context, sqlite3_last_insert_rowid(store->db),
                             primary_address, text, collision);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
}
