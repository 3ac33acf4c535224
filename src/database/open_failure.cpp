// Why the database could not be opened, in words for the scan's outcome:
// found afterwards by looking at the path, so that the opening itself keeps
// only its log lines.
#include "database/database.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The folder part of `path` ("/var/run/raru_verive").
void folder_of(const char *path, char *out, size_t size)
{
    snprintf(out, size, "%s", path);
    char *slash = strrchr(out, '/');
    if (slash != nullptr && slash != out)
        *slash = '\0';
}

// The error text of a read-only look into the file, or "" when it reads as a
// database.
void probe_database(const char *path, char *out, size_t size)
{
    out[0] = '\0';
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
        snprintf(out, size, "%s", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
}

} // namespace

void db_explain_open_failure(const char *path, const char *sqlite_error, char *out, size_t size)
{
    char folder[128];
    folder_of(path, folder, sizeof folder);
    struct stat st;
    if (lstat(folder, &st) == 0 && S_ISLNK(st.st_mode)) {
        snprintf(out, size, "the database folder %s is a symbolic link", folder);
    } else if (stat(folder, &st) != 0) {
        snprintf(out, size, "the database folder %s is missing (%s)", folder, strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        snprintf(out, size, "the database folder %s is not a folder", folder);
    } else if ((st.st_mode & S_IWOTH) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
        snprintf(out, size, "the database folder %s may be changed by other users", folder);
    } else if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        snprintf(out, size, "the database %s is a symbolic link", path);
    } else if (stat(path, &st) != 0) {
        snprintf(out, size, "the database %s could not be created (%s)", path, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(out, size, "the database %s is not a file", path);
    } else if (access(path, R_OK | W_OK | X_OK) != 0) {
        snprintf(out, size, "the database %s may not be read, written and executed (%s)", path,
                 strerror(errno));
    } else {
        char why[96];
        probe_database(path, why, sizeof why);
        // "not an error": the open went through and a later check refused.
        if (why[0] == '\0' && sqlite_error && sqlite_error[0] &&
            strcmp(sqlite_error, sqlite3_errstr(SQLITE_OK)) != 0)
            snprintf(why, sizeof why, "%s", sqlite_error);
        if (why[0] != '\0')
            snprintf(out, size, "the database %s cannot be used (%s)", path, why);
        else
            snprintf(out, size, "the database %s could not be opened for writing", path);
    }
}
