// Shared pieces of the store tests: the two fixed database paths, a fresh
// start for each case, a second connection that plays the client's other
// processes, and a process that holds the write lock for a while.
#pragma once

#include <sqlite3.h>
#include <string>
#include <sys/types.h>

constexpr const char *kVolatileDir = "/var/run/raru_verive";
constexpr const char *kVolatileDb = "/var/run/raru_verive/mbus_db";
constexpr const char *kFlashDir = "/usr/local/share/raru_verive";
constexpr const char *kFlashDb = "/usr/local/share/raru_verive/mbus_db";

// Both directories present (mode 0755), no database file or journal in them.
void reset_db_dirs();

// A connection of its own, as another process of the client would have.
struct Peer {
    sqlite3 *db = nullptr;
    explicit Peer(const char *path);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    int exec(const std::string &sql);           // SQLite's result code
    long long number(const std::string &sql);   // first column of the first row, -1 without one
    std::string text(const std::string &sql);   // same, as text; "<null>" for NULL, "" without a row
};

// Fills the file up to the cap of 1024 pages, found_devices' own page last,
// the way the client's other processes could (test assertions inside).
void fill_to_cap(Peer &peer);

// A separate process that, on request, takes the write lock of `path`
// (BEGIN IMMEDIATE plus a row in sent_id_table) and holds it for a while.
// Start it before the test opens any connection of its own, so that the
// child inherits no SQLite state.
struct Locker {
    pid_t pid = -1;
    int command_fd = -1; // to the child: the hold time in milliseconds
    int reply_fd = -1;   // from the child: 'L' when locked, 'U' when released
};
bool start_locker(Locker *locker, const char *path);
bool lock_for(Locker *locker, int hold_ms); // returns once the lock is held
bool wait_unlocked(Locker *locker);
void stop_locker(Locker *locker);
