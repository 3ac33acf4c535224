// Two callers that find the service missing at the same moment would each
// start one; only one can register raru_verive.scan, the other ends at once,
// and both would say "started". So the look-up and the start happen under a
// lock, and the lock is kept until the started service is on the bus (or has
// ended): whoever comes next finds it there and says so.
#include "start.h"
#include "client.h"
#include "detach.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr int poll_ms = 10;

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The start lock, held when the descriptor is returned; -1 with `error` set.
int take_lock(Text &error)
{
    // Root's folder; a link there is not followed.
    int fd = open(start_lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        text_printf(error, "cannot start the scan service: cannot open %s: %s", start_lock_path,
                    std::strerror(errno));
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            text_printf(error, "cannot start the scan service: cannot lock %s: %s",
                        start_lock_path, std::strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Whether `pid` still runs (a process that ended and was not yet reaped does
// not). The daemon is not our child, so /proc tells.
bool still_running(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    FILE *f = std::fopen(path, "re");
    if (!f)
        return false;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) S ...": the state follows the last parenthesis.
    const char *close_paren = std::strrchr(buf, ')');
    if (!close_paren || close_paren[1] != ' ')
        return false;
    char state = close_paren[2];
    return state != 'Z' && state != 'X' && state != '\0';
}

// Waits, with the lock held, for the service started as `pid`.
StartOutcome wait_until_up(ScanClient &c, const char *path, pid_t pid, Text &message)
{
    const int64_t deadline = now_ms() + start_wait_ms;
    for (;;) {
        Text error;
        int status = client_lookup(c, error);
        if (status == UBUS_STATUS_OK) {
            text_printf(message, "started %s; %s is on the bus", path, bus_object_name);
            return START_STARTED;
        }
        if (status != UBUS_STATUS_NOT_FOUND) {
            text_printf(message, "started %s; whether %s is on the bus is not known: %s", path,
                        bus_object_name, text_c_str(error));
            return START_STARTED;
        }
        if (!still_running(pid)) {
            // Another start (not through this lock) may have taken the name.
            if (client_lookup(c, error) == UBUS_STATUS_OK) {
                text_printf(message, "the scan service is already running (%s is on the bus)",
                            bus_object_name);
                return START_RUNNING;
            }
            text_printf(message,
                        "started %s, but it ended before %s was on the bus (its log says why: "
                        "syslog, ident zido_dava)",
                        path, bus_object_name);
            return START_FAILED;
        }
        if (now_ms() >= deadline) {
            text_printf(message, "started %s (pid %d); %s is not on the bus after %d s", path,
                        int(pid), bus_object_name, start_wait_ms / 1000);
            return START_STARTED;
        }
        usleep(poll_ms * 1000);
    }
}

} // namespace

StartOutcome start_service_once(const char *socket, const char *path, Text &message)
{
    ScanClient c;
    c.socket = socket;
    if (!client_connect(c, message))
        return START_FAILED;
    int lock = take_lock(message);
    if (lock < 0) {
        client_close(c);
        return START_FAILED;
    }
    StartOutcome outcome = START_FAILED;
    Text error;
    int status = client_lookup(c, error);
    pid_t pid = -1;
    if (status == UBUS_STATUS_OK) {
        text_printf(message, "the scan service is already running (%s is on the bus)",
                    bus_object_name);
        outcome = START_RUNNING;
    } else if (status != UBUS_STATUS_NOT_FOUND) {
        text_add(message, text_view(error));
    } else if (detach_start(path, pid, message)) {
        outcome = wait_until_up(c, path, pid, message);
    }
    close(lock);
    client_close(c);
    return outcome;
}
