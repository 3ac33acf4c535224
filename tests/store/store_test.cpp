// Opening the store on the fixed paths inside the sandbox: creation, the
// permission test, the schema update and the failure paths, with their log
// lines in order.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "db_support.h"
#include "link_names.h"
#include "support/log_capture.h"
#include "support/require_sandbox.h"

// The store's existence check goes through this wrapper (linked with
// --wrap=access), so that a test can let another process create the file
// between the check and the creation.
extern "C" int __real_access(const char *path, int mode);
extern "C" int __wrap_access(const char *path, int mode);
namespace {
void (*g_after_exists_check)(const char *path) = nullptr;
}
extern "C" int __wrap_access(const char *path, int mode)
{
    int rc = __real_access(path, mode);
    if (mode == F_OK && g_after_exists_check) {
        void (*hook)(const char *) = g_after_exists_check;
        g_after_exists_check = nullptr;
        hook(path);
    }
    return rc;
}

// The status of the new file (linked with --wrap=fstat) and SQLite's build
// option (--wrap=sqlite3_threadsafe) can be made to fail once, on request.
// Declared under the name fstat links as (link_names.h).
extern "C" int __real_fstat(int fd, struct stat *st) __asm__("__real_" RARU_LINK_NAME_fstat);
extern "C" int __wrap_fstat(int fd, struct stat *st) __asm__("__wrap_" RARU_LINK_NAME_fstat);
extern "C" int __real_sqlite3_threadsafe(void);
extern "C" int __wrap_sqlite3_threadsafe(void);
namespace {
const char *g_fail_fstat_of = nullptr; // the path whose descriptor fails
bool g_thread_unsafe = false;
} // namespace
extern "C" int __wrap_fstat(int fd, struct stat *st)
{
    int rc = __real_fstat(fd, st);
    struct stat target;
    if (rc == 0 && g_fail_fstat_of && stat(g_fail_fstat_of, &target) == 0 &&
        target.st_dev == st->st_dev && target.st_ino == st->st_ino) {
        g_fail_fstat_of = nullptr;
        errno = EIO;
        return -1;
    }
    return rc;
}
extern "C" int __wrap_sqlite3_threadsafe(void)
{
    return g_thread_unsafe ? 0 : __real_sqlite3_threadsafe();
}

namespace {

mode_t mode_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

gid_t group_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

bool exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

void write_file(const char *path, const std::string &bytes, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    chmod(path, mode);
}

std::string schema_of(const char *path)
{
    Peer peer(path);
    return peer.text("SELECT group_concat(type || ':' || name || ':' || sql, '|') FROM "
                     "(SELECT * FROM sqlite_master ORDER BY name)");
}

bool has_column(Peer &peer, const char *table, const char *column)
{
    return peer.number(std::string("SELECT COUNT(*) FROM pragma_table_info('") + table +
                       "') WHERE name = '" + column + "'") == 1;
}

const std::string kCreateOldMbusData =
    "CREATE TABLE mbus_data (id INTEGER PRIMARY KEY AUTOINCREMENT,time TIMESTAMP,name TEXT,"
    "size INT,data BLOB,data_type INT);";

// ---- setups

void no_volatile_dir()
{
    rmdir(kVolatileDir);
}
void no_flash_dir()
{
    rmdir(kFlashDir);
}
void database_without_execute()
{
    {
        Peer peer(kVolatileDb);
    }
    chmod(kVolatileDb, 0660);
}
void empty_file_owner_only()
{
    write_file(kVolatileDb, "", 0700);
}
void older_mbus_data()
{
    {
        Peer peer(kVolatileDb);
        peer.exec(kCreateOldMbusData);
        peer.exec("INSERT INTO mbus_data (time, name, size, data, data_type) VALUES "
                  "(1, 'water', 2, x'0102', 7), (2, 'heat', 1, x'03', 8);");
    }
    chmod(kVolatileDb, 0770);
}
void not_a_database()
{
    write_file(kVolatileDb, std::string(4096, 'x'), 0770);
}
void directory_at_path()
{
    mkdir(kVolatileDb, 0770);
}
void found_devices_of_another_shape()
{
    {
        Peer peer(kVolatileDb);
        peer.exec("CREATE TABLE found_devices (id INTEGER PRIMARY KEY, primary_address INT, "
                  "collision INT);");
    }
    chmod(kVolatileDb, 0770);
}
void new_file_status_fails()
{
    g_fail_fstat_of = kVolatileDb;
}
// An index of that name blocks the table's creation; IF NOT EXISTS covers
// only tables and views.
void index_named_sent_id_table()
{
    {
        Peer peer(kVolatileDb);
        peer.exec("CREATE TABLE t (x INT); CREATE INDEX sent_id_table ON t (x);");
    }
    chmod(kVolatileDb, 0770);
}
void index_named_found_devices()
{
    {
        Peer peer(kVolatileDb);
        peer.exec("CREATE TABLE t (x INT); CREATE INDEX found_devices ON t (x);");
    }
    chmod(kVolatileDb, 0770);
}
// A view counts as the existing table, lacks group_id and cannot gain it.
void view_named_mbus_data()
{
    {
        Peer peer(kVolatileDb);
        peer.exec("CREATE VIEW mbus_data AS SELECT 1 AS id;");
    }
    chmod(kVolatileDb, 0770);
}
// Another process of the client creates the database, with a row in it, just
// after the store found the file missing.
void peer_creates_file_meanwhile()
{
    g_after_exists_check = [](const char *path) {
        {
            Peer peer(path);
            peer.exec("CREATE TABLE IF NOT EXISTS found_devices (id INTEGER PRIMARY KEY "
                      "AUTOINCREMENT,primary_address INT,secondary_address TEXT,collision INT);"
                      "INSERT INTO found_devices VALUES (NULL, 7, '', 0);");
        }
        chmod(path, 0770);
    };
}

// Planted by someone who may write to the database's folder: links that
// would make the root service write elsewhere.
constexpr const char *kPlanted = "/tmp/planted-file";
constexpr const char *kElsewhere = "/tmp/planted-folder";
constexpr const char *kVolatileSymlinkMsg =
    "<4>Failed to open database file '/var/run/raru_verive/mbus_db': it is a symbolic link, "
    "which is not followed";

// An empty file of mode 0755 that the database path links to, as found on a
// gateway.
void plant_file_link(const char *db)
{
    unlink(kPlanted);
    write_file(kPlanted, "", 0755);
    ASSERT_EQ(symlink(kPlanted, db), 0);
}
void file_links_elsewhere()
{
    plant_file_link(kVolatileDb);
}
void flash_file_links_elsewhere()
{
    plant_file_link(kFlashDb);
}
void file_link_dangles()
{
    unlink(kPlanted);
    ASSERT_EQ(symlink(kPlanted, kVolatileDb), 0);
}
void folder_links_elsewhere()
{
    rmdir(kVolatileDir);
    rmdir(kElsewhere);
    ASSERT_EQ(mkdir(kElsewhere, 0777), 0);
    ASSERT_EQ(symlink(kElsewhere, kVolatileDir), 0);
}
void folder_link_dangles()
{
    rmdir(kVolatileDir);
    rmdir(kElsewhere);
    ASSERT_EQ(symlink(kElsewhere, kVolatileDir), 0);
}
void folder_writable_by_others()
{
    chmod(kVolatileDir, 01777);
}
void folder_of_another_user()
{
    ASSERT_EQ(chown(kVolatileDir, 65534, 0), 0);
}
void file_at_folder()
{
    rmdir(kVolatileDir);
    write_file(kVolatileDir, "", 0644);
}
// Made by another of the client's processes: used as it is.
void folder_of_root_group_only()
{
    ASSERT_EQ(chown(kVolatileDir, 0, 594), 0);
    chmod(kVolatileDir, 0750);
}

// ---- checks (after db_deinit)

void check_new_file(const char *path)
{
    EXPECT_EQ(mode_of(path), 0770u);
    EXPECT_EQ(group_of(path), 594u);
    Peer peer(path);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                          "('mbus_data', 'sent_id_table', 'found_devices')"),
              3);
    EXPECT_TRUE(has_column(peer, "mbus_data", "group_id"));
    // The client's other processes rely on these exact shapes.
    EXPECT_EQ(peer.text("SELECT sql FROM sqlite_master WHERE name = 'mbus_data'"),
              "CREATE TABLE mbus_data (id INTEGER PRIMARY KEY AUTOINCREMENT,time TIMESTAMP,name "
              "TEXT,size INT,data BLOB,data_type INT,group_id TEXT)");
    EXPECT_EQ(peer.text("SELECT sql FROM sqlite_master WHERE name = 'sent_id_table'"),
              "CREATE TABLE sent_id_table (id INTEGER PRIMARY KEY AUTOINCREMENT,sender_id "
              "TEXT,last_sent_id INT)");
    EXPECT_EQ(peer.text("SELECT sql FROM sqlite_master WHERE name = 'found_devices'"),
              "CREATE TABLE found_devices (id INTEGER PRIMARY KEY AUTOINCREMENT,primary_address "
              "INT,secondary_address TEXT,collision INT)");
    ASSERT_EQ(peer.exec("INSERT INTO found_devices VALUES (NULL, 1, '', 0)"), SQLITE_OK);
    EXPECT_EQ(peer.number("SELECT MAX(id) FROM found_devices"), 1);
}
// Made on a fresh boot: root's, the client's group, nobody else.
void check_new_folder_and_file(const char *path)
{
    struct stat st;
    ASSERT_EQ(lstat(kVolatileDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 594u);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    check_new_file(path);
}
void check_planted_file_unchanged(const char *path)
{
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    ASSERT_EQ(stat(kPlanted, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_FALSE(exists((std::string(kPlanted) + "-journal").c_str()));
}
void check_dangling_target_not_made(const char *)
{
    EXPECT_FALSE(exists(kPlanted));
}
void check_nothing_elsewhere(const char *)
{
    EXPECT_FALSE(exists((std::string(kElsewhere) + "/mbus_db").c_str()));
}
void check_folder_kept(const char *path)
{
    EXPECT_FALSE(exists(path));
    struct stat st;
    ASSERT_EQ(lstat(kVolatileDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}
void check_folder_mode_kept(const char *path)
{
    EXPECT_EQ(mode_of(kVolatileDir), 0750u);
    EXPECT_EQ(group_of(kVolatileDir), 594u);
    EXPECT_EQ(mode_of(path), 0770u);
}
void check_no_file(const char *path)
{
    EXPECT_FALSE(exists(path));
}
void check_untouched_without_execute(const char *path)
{
    EXPECT_EQ(mode_of(path), 0660u);
    EXPECT_EQ(group_of(path), 0u);
    Peer peer(path);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sqlite_master"), 0);
}
void check_mode_and_group_kept(const char *path)
{
    EXPECT_EQ(mode_of(path), 0700u);
    EXPECT_EQ(group_of(path), 0u);
    Peer peer(path);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                          "('mbus_data', 'sent_id_table', 'found_devices')"),
              3);
}
void check_group_id_added(const char *path)
{
    Peer peer(path);
    EXPECT_TRUE(has_column(peer, "mbus_data", "group_id"));
    EXPECT_EQ(peer.text("SELECT group_concat(id || ':' || time || ':' || name || ':' || size || "
                        "':' || hex(data) || ':' || data_type || ':' || (group_id IS NULL), ' ') "
                        "FROM mbus_data"),
              "1:1:water:2:0102:7:1 2:2:heat:1:03:8:1");
    EXPECT_EQ(group_of(path), 0u);
}
void check_content_kept(const char *path)
{
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 4096);
}
void check_still_directory(const char *path)
{
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}
void check_tables_before_failure_stay(const char *path)
{
    Peer peer(path);
    EXPECT_TRUE(has_column(peer, "mbus_data", "group_id"));
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sent_id_table'"), 1);
}
void check_created_group_untouched(const char *path)
{
    EXPECT_EQ(mode_of(path), 0770u);
    EXPECT_EQ(group_of(path), 0u);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 0);
}
void check_main_table_only(const char *path)
{
    Peer peer(path);
    EXPECT_TRUE(has_column(peer, "mbus_data", "group_id"));
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                          "('sent_id_table', 'found_devices')"),
              0);
}
void check_stopped_before_sent_id_table(const char *path)
{
    Peer peer(path);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 0);
}
void check_peer_row_kept(const char *path)
{
    EXPECT_EQ(mode_of(path), 0770u);
    EXPECT_EQ(group_of(path), 0u); // not the service's file: left as it is
    Peer peer(path);
    EXPECT_EQ(peer.text("SELECT group_concat(id || ':' || primary_address) FROM found_devices"),
              "1:7");
}

struct OpenCase {
    const char *label;
    bool flash;
    void (*setup)();
    int rc;
    std::vector<std::string> log;
    void (*check)(const char *path);
};

const OpenCase kOpenCases[] = {
    // /var/run is empty after a boot: the first scan makes the folder.
    {"missing directory, volatile storage: made for the client's group", false, no_volatile_dir,
     0, {}, check_new_folder_and_file},
    {"missing directory, flash storage", true, no_flash_dir, 1,
     {"<4>Unable to create file '/usr/local/share/raru_verive/mbus_db': " +
          std::string(strerror(ENOENT)),
      "<4>Failed to create database file"},
     check_no_file},
    {"new file, volatile storage", false, nullptr, 0, {}, check_new_file},
    {"new file, flash storage", true, nullptr, 0, {}, check_new_file},
    {"existing file without execute permission is refused", false, database_without_execute, 1,
     {"<4>permissions not available /var/run/raru_verive/mbus_db: " + std::string(strerror(EACCES)),
      "<4>Failed to create database file"},
     check_untouched_without_execute},
    {"existing empty file keeps its mode and group", false, empty_file_owner_only, 0, {},
     check_mode_and_group_kept},
    {"older mbus_data gains group_id, rows intact", false, older_mbus_data, 0, {},
     check_group_id_added},
    {"file that is no database", false, not_a_database, 1,
     {"<4>Failed to CREATE TABLE mbus_data", "<4>db_prepare_main_table() failure"},
     check_content_kept},
    {"directory at the path", false, directory_at_path, 1,
     {"<4>sqlite_open('/var/run/raru_verive/mbus_db') failure"}, check_still_directory},
    {"found_devices of another shape", false, found_devices_of_another_shape, 1,
     {"<4>sqlite3_prepare_v2 failure: table found_devices has 3 columns but 4 values were "
      "supplied",
      "<4>db_prepare_found_devices_table() failure"},
     check_tables_before_failure_stay},
    // The status line ends in an empty line of its own.
    {"status of the new file unreadable: group left, file stays", false, new_file_status_fails, 1,
     {"<4>Failed to fstat db file /var/run/raru_verive/mbus_db | " + std::string(strerror(EIO)), "",
      "<4>Failed to create database file"},
     check_created_group_untouched},
    {"sent_id_table blocked: mbus_data stays updated", false, index_named_sent_id_table, 1,
     {"<4>Failed to CREATE TABLE sent_id_table", "<4>db_prepare_main_table() failure"},
     check_main_table_only},
    {"found_devices blocked", false, index_named_found_devices, 1,
     {"<4>Failed to CREATE TABLE found_devices", "<4>db_prepare_found_devices_table() failure"},
     check_tables_before_failure_stay},
    {"group_id cannot be added: level 3, nothing after it", false, view_named_mbus_data, 1,
     {"<3>failed to add 'group_id' column to 'mbus_data'", "<4>db_prepare_main_table() failure"},
     check_stopped_before_sent_id_table},
    {"file created by another process meanwhile is opened, not truncated", false,
     peer_creates_file_meanwhile, 0, {}, check_peer_row_kept},
    {"the file links to a file elsewhere: refused, that file unchanged", false,
     file_links_elsewhere, 1, {kVolatileSymlinkMsg, "<4>Failed to create database file"},
     check_planted_file_unchanged},
    {"the file links to a file elsewhere, flash storage", true, flash_file_links_elsewhere, 1,
     {"<4>Failed to open database file '/usr/local/share/raru_verive/mbus_db': it is a symbolic "
      "link, which is not followed",
      "<4>Failed to create database file"},
     check_planted_file_unchanged},
    {"the file is a dangling link: refused, its target not made", false, file_link_dangles, 1,
     {kVolatileSymlinkMsg, "<4>Failed to create database file"}, check_dangling_target_not_made},
    {"the folder links to a folder elsewhere: refused", false, folder_links_elsewhere, 1,
     {"<4>Failed to use database folder '/var/run/raru_verive': it is a symbolic link, which is "
      "not followed",
      "<4>Failed to create database file"},
     check_nothing_elsewhere},
    {"the folder is a dangling link: refused, nothing made", false, folder_link_dangles, 1,
     {"<4>Failed to use database folder '/var/run/raru_verive': it is a symbolic link, which is "
      "not followed",
      "<4>Failed to create database file"},
     check_nothing_elsewhere},
    {"a folder others may write to is refused", false, folder_writable_by_others, 1,
     {"<4>Failed to use database folder '/var/run/raru_verive': others may write to it (mode "
      "1777)",
      "<4>Failed to create database file"},
     check_folder_kept},
    {"a folder of another user is refused", false, folder_of_another_user, 1,
     {"<4>Failed to use database folder '/var/run/raru_verive': it belongs to user 65534, not "
      "to root",
      "<4>Failed to create database file"},
     check_folder_kept},
    {"a file in place of the folder", false, file_at_folder, 1,
     {"<4>Failed to use database folder '/var/run/raru_verive': Not a directory",
      "<4>Failed to create database file"},
     check_nothing_elsewhere},
    {"a folder another process made keeps its group and mode", false, folder_of_root_group_only,
     0, {}, check_folder_mode_kept},
};

void expect_closed(const FoundDeviceStore &store)
{
    EXPECT_EQ(store.db, nullptr);
    EXPECT_EQ(store.data_insert_stmt, nullptr);
    EXPECT_EQ(store.found_insert_stmt, nullptr);
}

long long pragma(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

// What every successful open sets up on its connection.
void expect_open(const FoundDeviceStore &store)
{
    ASSERT_NE(store.db, nullptr);
    ASSERT_NE(store.data_insert_stmt, nullptr);
    ASSERT_NE(store.found_insert_stmt, nullptr);
    EXPECT_EQ(pragma(store.db, "PRAGMA busy_timeout"), 1000);
    EXPECT_EQ(pragma(store.db, "PRAGMA max_page_count"), 1024);
    EXPECT_STREQ(sqlite3_sql(store.data_insert_stmt),
                 "INSERT INTO mbus_data (time,name,size,data,data_type,group_id) VALUES(?, ?, ?, "
                 "?, ?, ?)");
    EXPECT_STREQ(sqlite3_sql(store.found_insert_stmt),
                 "INSERT INTO found_devices VALUES(?, ?, ?, ?)");
}

TEST(Store, Open)
{
    REQUIRE_SANDBOX();
    for (const OpenCase &c : kOpenCases) {
        SCOPED_TRACE(c.label);
        reset_db_dirs();
        umask(077); // the store must set its own mask
        if (c.setup)
            c.setup();
        FoundDeviceStore store;
        LogCapture log(all_levels);
        int rc = db_init(&store, c.flash);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(umask(077), 0u);
        ASSERT_EQ(rc, c.rc);
        if (rc == 0)
            expect_open(store);
        else
            expect_closed(store);
        db_deinit(&store);
        expect_closed(store);
        c.check(c.flash ? kFlashDb : kVolatileDb);
    }
    g_after_exists_check = nullptr;
    g_fail_fstat_of = nullptr;
    reset_db_dirs();
}

// A SQLite built without thread safety is refused before anything else: no
// file is created and the file-creation mask is not touched.
TEST(Store, ThreadUnsafeSqliteRefusedFirst)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    umask(077);
    g_thread_unsafe = true;
    FoundDeviceStore store;
    LogCapture log(all_levels);
    EXPECT_EQ(db_init(&store, false), 1);
    g_thread_unsafe = false;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<4>SQLite3 is not thread-safe!"});
    EXPECT_EQ(umask(0), 077u);
    expect_closed(store);
    EXPECT_FALSE(exists(kVolatileDb));
    reset_db_dirs();
}

// The next scan opens the same file again: nothing is created or altered, the
// file keeps its mode and group, and the connection is set up afresh.
TEST(Store, SecondOpenCreatesNothing)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    db_insert_found_device(&store, 3, nullptr, 0);
    db_deinit(&store);
    ASSERT_EQ(chown(kVolatileDb, static_cast<uid_t>(-1), 0), 0);
    ASSERT_EQ(chmod(kVolatileDb, 0750), 0);
    std::string schema = schema_of(kVolatileDb);

    LogCapture log(all_levels);
    ASSERT_EQ(db_init(&store, false), 0);
    expect_open(store);
    db_deinit(&store);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(schema_of(kVolatileDb), schema);
    EXPECT_EQ(mode_of(kVolatileDb), 0750u);
    EXPECT_EQ(group_of(kVolatileDb), 0u);
    Peer peer(kVolatileDb);
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM found_devices WHERE primary_address = 3"), 1);
    reset_db_dirs();
}

// Runs db_init in a child whose real user and group stay root (so the
// permission test passes as for the service) while the effective ones, which
// open and fchown use, are nobody's. The child's exit status: 0 when db_init
// returned 1 and left the store closed.
int open_as_nobody()
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(0, 65534, 0) != 0 ||
            setresuid(0, 65534, 0) != 0)
            _exit(3);
        FoundDeviceStore store;
        int rc = db_init(&store, false);
        bool closed = !store.db && !store.data_insert_stmt && !store.found_insert_stmt;
        _exit(rc == 1 && closed ? 0 : 4);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A file the service may not write, as the operating system sees it at open
// time: the open falls back to reading only, and the store refuses it.
TEST(Store, ReadOnlyFileRefused)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    {
        Peer peer(kVolatileDb);
        peer.exec("CREATE TABLE t (x INT);");
    }
    ASSERT_EQ(chmod(kVolatileDb, 0774), 0);
    std::string schema = schema_of(kVolatileDb);

    LogCapture log(all_levels);
    EXPECT_EQ(open_as_nobody(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<4>Database is read-only"});
    EXPECT_EQ(schema_of(kVolatileDb), schema);
    reset_db_dirs();
}

// A user outside group 594 creates the file but may not hand it to the group:
// the open fails, and the new file stays with its mode.
TEST(Store, GroupChangeRefused)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    // nobody may write to the folder as a member of its group.
    ASSERT_EQ(chown(kVolatileDir, 0, 65534), 0);
    ASSERT_EQ(chmod(kVolatileDir, 0770), 0);
    LogCapture log(all_levels);
    EXPECT_EQ(open_as_nobody(), 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"<4>Unable to change owner of file "
                                        "'/var/run/raru_verive/mbus_db': Operation not permitted",
                                        "<4>Failed to create database file"}));
    EXPECT_EQ(mode_of(kVolatileDb), 0770u);
    EXPECT_EQ(group_of(kVolatileDb), 65534u);
    reset_db_dirs();
}

// After a boot the service makes the folder; another of the client's processes
// (not root, group 594 only) then writes the file, SQLite's journal beside it
// included, and the journal is the group's too.
TEST(Store, TheClientsGroupWritesInTheFolderMadeAfterABoot)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    rmdir(kVolatileDir);
    FoundDeviceStore store;
    ASSERT_EQ(db_init(&store, false), 0);
    db_deinit(&store);
    pid_t pid = fork();
    if (pid == 0) {
        gid_t group = 594;
        if (setgroups(1, &group) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(kVolatileDb, &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db,
                              "PRAGMA journal_mode = PERSIST; BEGIN; INSERT INTO sent_id_table "
                              "(sender_id, last_sent_id) VALUES ('client', 1); COMMIT;",
                              nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        _exit(rc == SQLITE_OK ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string journal = std::string(kVolatileDb) + "-journal";
    EXPECT_EQ(group_of(journal.c_str()), 594u);
    Peer peer(kVolatileDb);
    EXPECT_EQ(peer.text("SELECT sender_id FROM sent_id_table"), "client");
    reset_db_dirs();
}

// Teardown serves a store that was never opened, one already closed, and a
// second call.
TEST(Store, DeinitToleratesClosedStore)
{
    REQUIRE_SANDBOX();
    reset_db_dirs();
    FoundDeviceStore store;
    db_deinit(&store);
    db_deinit(&store);
    expect_closed(store);
    ASSERT_EQ(db_init(&store, false), 0);
    db_deinit(&store);
    db_deinit(&store);
    expect_closed(store);
    reset_db_dirs();
}

} // namespace
