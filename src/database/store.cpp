// Opening and closing the client's database file: location, creation with the
// client's mode and group, the shared schema, the size cap and the two
// prepared statements.
#include "database/database.h"
#include "database/location.h"

#include "contract/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zel_logger.h>

namespace {

// The client's processes share the file through this group.
constexpr gid_t kDbGroup = db_group;
constexpr mode_t kDbMode = 0770;
constexpr int kBusyTimeoutMs = 1000;

constexpr const char *kCreateMbusData =
    "CREATE TABLE IF NOT EXISTS mbus_data (id INTEGER PRIMARY KEY AUTOINCREMENT,time "
    "TIMESTAMP,name TEXT,size INT,data BLOB,data_type INT,group_id TEXT);";
constexpr const char *kCreateSentId = "CREATE TABLE IF NOT EXISTS sent_id_table (id INTEGER "
                                      "PRIMARY KEY AUTOINCREMENT,sender_id TEXT,last_sent_id INT);";
constexpr const char *kCreateFoundDevices =
    "CREATE TABLE IF NOT EXISTS found_devices (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "primary_address INT,secondary_address TEXT,collision INT);";
constexpr const char *kColumnQuery = "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?";
constexpr const char *kAddGroupId = "ALTER TABLE mbus_data ADD group_id TEXT;";
constexpr const char *kPageCap = "PRAGMA max_page_count = 1024";
constexpr const char *kDataInsert =
    "INSERT INTO mbus_data (time,name,size,data,data_type,group_id) VALUES(?, ?, ?, ?, ?, ?)";
constexpr const char *kFoundInsert = "INSERT INTO found_devices VALUES(?, ?, ?, ?)";

int exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Creates the missing file. Another process of the client may create it at the
// same moment: the exclusive create never truncates a file that appeared in
// the meantime, and such a file is then treated like any existing one.
// 0: created (mode and group set); 1: it exists after all; -1: failure, logged.
int create_db_file(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kDbMode);
    if (fd < 0) {
        if (errno == EEXIST) {
            return 1;
        }
        _log(4, "Unable to create file '%s': %s\n", path, strerror(errno));
        return -1;
    }
    int rc = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        _log(4, "Failed to fstat db file %s | %s\n\n", path, strerror(errno));
        rc = -1;
    } else if (st.st_gid != kDbGroup && fchown(fd, static_cast<uid_t>(-1), kDbGroup) != 0) {
        _log(4, "Unable to change owner of file '%s': %s\n", path, strerror(errno));
        rc = -1;
    }
    close(fd);
    return rc;
}

// 0: the file is there and usable; -1: failure, every line logged.
int prepare_db_file(const char *path)
{
    int created = 1;
    if (access(path, F_OK) != 0) {
        created = create_db_file(path);
        if (created < 0) {
            _log(4, "Failed to create database file\n");
            return -1;
        }
    }
    // An existing file keeps its mode, owner and group; it must only be usable.
    if (created == 1 && access(path, R_OK | W_OK | X_OK) != 0) {
        _log(4, "permissions not available %s: %s\n", path, strerror(errno));
        _log(4, "Failed to create database file\n");
        return -1;
    }
    return 0;
}

// True only when mbus_data is known to have group_id; every doubt counts as
// absent, so that the caller tries to add it.
bool has_group_id(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, kColumnQuery, -1, &stmt, nullptr) != SQLITE_OK) {
        _log(3, "failed to prepare statement: %s\n", sqlite3_errmsg(db));
        return false;
    }
    bool present = false;
    if (sqlite3_bind_text(stmt, 1, "mbus_data", 9, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(stmt, 2, "group_id", 8, SQLITE_STATIC) != SQLITE_OK) {
        _log(3, "sqlite3_bind failed: %s\n", sqlite3_errmsg(db));
    } else {
        int step = sqlite3_step(stmt);
        if (step == SQLITE_ROW) {
            present = sqlite3_column_int(stmt, 0) != 0;
        } else if (step != SQLITE_DONE) {
            _log(3, "sqlite3_step failed: %s\n", sqlite3_errmsg(db));
        }
    }
    sqlite3_finalize(stmt);
    return present;
}

} // namespace

int db_prepare_main_table(FoundDeviceStore *store)
{
    sqlite3 *db = store->db;
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
        _log(4, "Failed to set SQLite busy timeout\n");
        return 1;
    }
    if (exec(db, kCreateMbusData) != SQLITE_OK) {
        _log(4, "Failed to CREATE TABLE mbus_data\n");
        return 1;
    }
    // Files made by the earlier form of mbus_data lack group_id.
    if (!has_group_id(db) && exec(db, kAddGroupId) != SQLITE_OK) {
        _log(3, "failed to add 'group_id' column to 'mbus_data'\n");
        return 1;
    }
    if (exec(db, kCreateSentId) != SQLITE_OK) {
        _log(4, "Failed to CREATE TABLE sent_id_table\n");
        return 1;
    }
    if (exec(db, kPageCap) != SQLITE_OK) {
        _log(4, "failed to set max_page_count\n");
        return 1;
    }
    if (sqlite3_prepare_v2(db, kDataInsert, -1, &store->data_insert_stmt, nullptr) != SQLITE_OK) {
        _log(4, "sqlite3_prepare_v2 failure: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    return 0;
}

int db_prepare_found_devices_table(FoundDeviceStore *store)
{
    sqlite3 *db = store->db;
    if (exec(db, kCreateFoundDevices) != SQLITE_OK) {
        _log(4, "Failed to CREATE TABLE found_devices\n");
        return 1;
    }
    if (sqlite3_prepare_v2(db, kFoundInsert, -1, &store->found_insert_stmt, nullptr) !=
        SQLITE_OK) {
        _log(4, "sqlite3_prepare_v2 failure: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    return 0;
}

namespace {

// The steps of db_init up to the prepared statements; 0 or 1, every failure
// logged. Whatever it leaves in the store on failure, db_init releases.
// `make_folder`: the folder is on a tmpfs and made when missing.
int open_store(FoundDeviceStore *store, const char *path, bool make_folder)
{
    if (sqlite3_threadsafe() == 0) {
        _log(4, "SQLite3 is not thread-safe!\n");
        return 1;
    }
    // The file's mode must come out exactly as asked for.
    umask(0);
    // No symbolic link is followed, neither at the file nor at its folder.
    char open_path[PATH_MAX];
    if (db_prepare_location(path, make_folder, open_path, sizeof open_path) != 0) {
        _log(4, "Failed to create database file\n");
        return 1;
    }
    if (prepare_db_file(path) != 0) {
        return 1;
    }
    if (sqlite3_open_v2(open_path, &store->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        if (store->db && sqlite3_extended_errcode(store->db) == SQLITE_CANTOPEN_SYMLINK)
            db_log_symlink(path); // planted after the location was checked
        _log(4, "sqlite_open('%s') failure\n", path);
        return 1;
    }
    if (sqlite3_db_readonly(store->db, nullptr) != 0) {
        _log(4, "Database is read-only\n");
        return 1;
    }
    if (db_prepare_main_table(store) != 0) {
        _log(4, "db_prepare_main_table() failure\n");
        return 1;
    }
    if (db_prepare_found_devices_table(store) != 0) {
        _log(4, "db_prepare_found_devices_table() failure\n");
        return 1;
    }
    return 0;
}

} // namespace

const char *db_path(bool flash)
{
    return flash ? db_flash_path : db_volatile_path;
}

int db_init(FoundDeviceStore *store, bool flash)
{
    store->stored = 0;
    store->lost = 0;
    store->failure[0] = '\0';
    int rc = open_store(store, db_path(flash), !flash);
    if (rc != 0) {
        char sqlite_error[96] = "";
        if (store->db)
            snprintf(sqlite_error, sizeof sqlite_error, "%s", sqlite3_errmsg(store->db));
        db_deinit(store);
        db_explain_open_failure(db_path(flash), sqlite_error, store->failure,
                                sizeof store->failure);
    }
    return rc;
}

void db_deinit(FoundDeviceStore *store)
{
    if (store->data_insert_stmt) {
        sqlite3_finalize(store->data_insert_stmt);
        store->data_insert_stmt = nullptr;
    }
    if (store->found_insert_stmt) {
        sqlite3_finalize(store->found_insert_stmt);
        store->found_insert_stmt = nullptr;
    }
    if (store->db) {
        sqlite3_close_v2(store->db);
        store->db = nullptr;
    }
}
