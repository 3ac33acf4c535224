// The database's folder and the path SQLite opens. The service runs as root
// and the client's other processes write the same file: a symbolic link at the
// file or at its folder would let whoever planted it choose which file root
// turns into a database, so neither is followed. /var/run is a tmpfs, empty
// after every boot, so the service makes that folder itself when it is missing
// (it has no init script to do it: it is started on demand).
#include "database/location.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zel_logger.h>

namespace
{

// Group read, write and search, set-group-id so that files made inside (the
// journal) get the group; nothing for others.
constexpr mode_t folder_mode = 02770;

// Makes the missing folder: first private (0700), so that nothing can be put
// into it before its group and mode are set. 0, or -1 logged.
int make_folder(const char *folder)
{
    if (mkdir(folder, 0700) != 0) {
        if (errno == EEXIST)
            return 0; // another process of the client made it meanwhile: checked below
        _log(4, "Unable to create folder '%s': %s\n", folder, strerror(errno));
        return -1;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int rc = 0;
    if (fd < 0 || fchown(fd, static_cast<uid_t>(-1), db_group) != 0 ||
        fchmod(fd, folder_mode) != 0) {
        _log(4, "Unable to set group and mode of folder '%s': %s\n", folder, strerror(errno));
        rc = -1;
    }
    if (fd >= 0)
        close(fd);
    return rc;
}

// Opens the folder without following a link and checks who may write to it.
// The descriptor, or -1 after one line logged.
int open_folder(const char *folder)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        struct stat ls;
        if (lstat(folder, &ls) == 0 && S_ISLNK(ls.st_mode))
            _log(4, "Failed to use database folder '%s': it is a symbolic link, which is not "
                    "followed\n",
                 folder);
        else
            _log(4, "Failed to use database folder '%s': %s\n", folder, strerror(e));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        _log(4, "Failed to use database folder '%s': %s\n", folder, strerror(errno));
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        _log(4, "Failed to use database folder '%s': it belongs to user %u, not to root\n", folder,
             static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & S_IWOTH) != 0) {
        _log(4, "Failed to use database folder '%s': others may write to it (mode %04o)\n", folder,
             static_cast<unsigned>(st.st_mode & 07777));
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// The folder's path with every link resolved, checked to be the folder that
// `fd` has open. 0, or -1 logged.
int real_folder(const char *folder, int fd, char *out, size_t size)
{
    char real[PATH_MAX];
    struct stat by_path, by_fd;
    if (realpath(folder, real) == nullptr || stat(real, &by_path) != 0 ||
        fstat(fd, &by_fd) != 0) {
        _log(4, "Failed to use database folder '%s': %s\n", folder, strerror(errno));
        return -1;
    }
    if (by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino) {
        _log(4, "Failed to use database folder '%s': it was replaced while it was checked\n",
             folder);
        return -1;
    }
    if (strlen(real) >= size) {
        _log(4, "Failed to use database folder '%s': %s\n", folder, strerror(ENAMETOOLONG));
        return -1;
    }
    memcpy(out, real, strlen(real) + 1);
    return 0;
}

} // namespace

void db_log_symlink(const char *path)
{
    _log(4, "Failed to open database file '%s': it is a symbolic link, which is not followed\n",
         path);
}

int db_prepare_location(const char *path, bool create, char *open_path, size_t size)
{
    const char *slash = strrchr(path, '/');
    char folder[PATH_MAX];
    size_t folder_len = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
    if (folder_len == 0 || folder_len >= sizeof folder || strlen(path) >= size) {
        _log(4, "Failed to use database folder of '%s': %s\n", path, strerror(ENAMETOOLONG));
        return -1;
    }
    memcpy(folder, path, folder_len);
    folder[folder_len] = '\0';

    struct stat ls;
    if (lstat(folder, &ls) != 0 && errno == ENOENT) {
        if (!create) {
            // The file's creation reports the missing folder.
            memcpy(open_path, path, strlen(path) + 1);
            return 0;
        }
        if (make_folder(folder) != 0)
            return -1;
    }
    int fd = open_folder(folder);
    if (fd < 0)
        return -1;
    char real[PATH_MAX];
    int rc = real_folder(folder, fd, real, sizeof real);
    close(fd);
    if (rc != 0)
        return -1;
    if (lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
        db_log_symlink(path);
        return -1;
    }
    int n = snprintf(open_path, size, "%s%s", real, slash);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        _log(4, "Failed to use database folder '%s': %s\n", folder, strerror(ENAMETOOLONG));
        return -1;
    }
    return 0;
}
