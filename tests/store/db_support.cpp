/*
 * Prepares database files for the store tests and acts on them from outside the code under test.
 * reset_db_dirs restores the directories and removes old files, a Peer is a separate SQLite
 * connection for setting up and checking content, and fill_to_cap uses one to leave a database
 * full. The locker is a forked process that holds the write lock on command, driven over two
 * pipes: start_locker, then lock_for and wait_unlocked in turn, and stop_locker at the end.
 */
#include "db_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// SQLite's journal, WAL and shared-memory files go too, or a leftover one could be taken for part
// of the next database at that path. lstat looks at the path itself, so a link is unlinked and its
// target stays.
void remove_db_files(const char *path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        std::string file = std::string(path) + suffix;
        struct stat st;
        if (lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            rmdir(file.c_str());
        else
            unlink(file.c_str());
    }
}

bool read_byte(int fd, char expected)
{
    char c = 0;
    ssize_t n;
    do {
        n = read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    // End of file gives n == 0 and thus false, so a locker that died is reported instead of waited
    // for.
    return n == 1 && c == expected;
}

[[noreturn]] void locker_main(const char *path, int command_fd, int reply_fd)
{
    int hold_ms = 0;
    while (read(command_fd, &hold_ms, sizeof(hold_ms)) == sizeof(hold_ms)) {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db,
                              "BEGIN IMMEDIATE; INSERT INTO sent_id_table (sender_id, "
                              "last_sent_id) VALUES ('locker', 1);",
                              nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK || write(reply_fd, "L", 1) != 1)
            _exit(2);
        usleep(static_cast<useconds_t>(hold_ms) * 1000);
        // The commit and close come before the U, so the lock is gone once the parent reads it.
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        if (write(reply_fd, "U", 1) != 1)
            _exit(2);
    }
    _exit(0);
}

} // namespace

void reset_db_dirs()
{
    for (const char *dir : {kVolatileDir, kFlashDir}) {
        struct stat st;
        if (lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode))
            unlink(dir); // a link or a file that a case put there
        mkdir(dir, 0755);
        if (chown(dir, 0, 0) != 0)
            perror(dir);
        chmod(dir, 0755);
    }
    remove_db_files(kVolatileDb);
    remove_db_files(kFlashDb);
}

Peer::Peer(const char *path)
{
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite may hand back a handle even when the open fails, and it must be closed. The null
        // then makes exec return SQLITE_CANTOPEN, number -1 and text an empty string.
        sqlite3_close_v2(db);
        db = nullptr;
    } else {
        sqlite3_busy_timeout(db, 5000);
    }
}

Peer::~Peer()
{
    sqlite3_close_v2(db);
}

int Peer::exec(const std::string &sql)
{
    if (!db)
        return SQLITE_CANTOPEN;
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

long long Peer::number(const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    long long value = -1;
    if (db && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

std::string Peer::text(const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    std::string value;
    if (db && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(stmt, 0);
        value = t ? reinterpret_cast<const char *>(t) : "<null>";
    }
    sqlite3_finalize(stmt);
    return value;
}

bool start_locker(Locker *locker, const char *path)
{
    int command[2];
    int reply[2];
    if (pipe(command) != 0)
        return false;
    if (pipe(reply) != 0) {
        close(command[0]);
        close(command[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The child must not keep the write end of its own command pipe, or its read would never
        // see end of file and stop_locker would wait forever.
        close(command[1]);
        close(reply[0]);
        locker_main(path, command[0], reply[1]);
    }
    close(command[0]);
    close(reply[1]);
    locker->pid = pid;
    locker->command_fd = command[1];
    locker->reply_fd = reply[0];
    return pid > 0;
}

bool lock_for(Locker *locker, int hold_ms)
{
    return write(locker->command_fd, &hold_ms, sizeof(hold_ms)) == sizeof(hold_ms) &&
           read_byte(locker->reply_fd, 'L');
}

bool wait_unlocked(Locker *locker)
{
    return read_byte(locker->reply_fd, 'U');
}

void stop_locker(Locker *locker)
{
    if (locker->command_fd >= 0)
        close(locker->command_fd);
    if (locker->reply_fd >= 0)
        close(locker->reply_fd);
    if (locker->pid > 0)
        waitpid(locker->pid, nullptr, 0);
    *locker = Locker{};
}

void fill_to_cap(Peer &peer)
{
    ASSERT_EQ(peer.exec("PRAGMA max_page_count = 1024"), SQLITE_OK);
    // Big blobs use up the pages quickly and ever smaller ones fill what is left, until even a
    // single byte meets SQLITE_FULL.
    for (int size : {65536, 4096, 1024, 256, 32, 1}) {
        int rc;
        int guard = 0;
        while ((rc = peer.exec("INSERT INTO mbus_data (data) VALUES (zeroblob(" +
                               std::to_string(size) + "))")) == SQLITE_OK &&
               ++guard < 100000) {
        }
        ASSERT_EQ(rc, SQLITE_FULL) << size;
    }
    int rc;
    int guard = 0;
    // Another table has its own pages, which may still have room after mbus_data is full.
    while ((rc = peer.exec("INSERT INTO found_devices VALUES (NULL, 1, 'FFFFFFFFFFFFFFFF', 0)")) ==
               SQLITE_OK &&
           ++guard < 100000) {
    }
    ASSERT_EQ(rc, SQLITE_FULL);
}
