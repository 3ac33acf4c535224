#include "detach.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

void close_from(unsigned first, unsigned last)
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0u) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (unsigned fd = first; fd <= last && long(fd) < max; fd++)
        close(int(fd));
}

// What the starting processes tell the caller through the status pipe: the
// daemon's pid once it runs, or why a step failed. One write each, so each
// arrives whole.
struct StatusMessage {
    char kind; // 'p': value is the daemon's pid; 'e': value is an errno
    int value;
};

void tell(int status_fd, char kind, int value)
{
    StatusMessage m{};
    m.kind = kind;
    m.value = value;
    ssize_t n = write(status_fd, &m, sizeof(m));
    (void)n;
}

// Reports errno to the parent through the status pipe and ends the child.
[[noreturn]] void fail_child(int status_fd)
{
    tell(status_fd, 'e', errno);
    _exit(127);
}

// In the grandchild: the daemon's clean start, then the service itself.
[[noreturn]] void exec_service(const char *path, int status_fd)
{
    tell(status_fd, 'p', int(getpid()));
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; s++)
        signal(s, SIG_DFL); // fails harmlessly for KILL, STOP and the unused numbers
    if (chdir("/") != 0)
        fail_child(status_fd);
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        fail_child(status_fd);
    for (int fd = 0; fd < 3; fd++)
        if (null != fd && dup2(null, fd) < 0)
            fail_child(status_fd);
    // Everything else goes, but the status pipe (closed by the exec itself).
    close_from(3, unsigned(status_fd) - 1);
    close_from(unsigned(status_fd) + 1, ~0u);
    char *const argv[] = {const_cast<char *>(path), nullptr};
    execv(path, argv);
    fail_child(status_fd);
}

} // namespace

bool detach_start(const char *path, pid_t &pid, Text &error)
{
    pid = -1;
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        text_printf(error, "cannot start %s: %s", path, std::strerror(errno));
        return false;
    }
    // The status pipe must not be 0-2, which the grandchild points at /dev/null.
    for (int &fd : status) {
        if (fd < 3) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            fd = moved;
        }
    }
    if (status[0] < 0 || status[1] < 0) {
        text_printf(error, "cannot start %s: %s", path, std::strerror(errno));
        if (status[0] >= 0)
            close(status[0]);
        if (status[1] >= 0)
            close(status[1]);
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        text_printf(error, "cannot start %s: %s", path, std::strerror(errno));
        close(status[0]);
        close(status[1]);
        return false;
    }
    if (child == 0) {
        close(status[0]);
        if (setsid() < 0)
            fail_child(status[1]);
        pid_t daemon = fork();
        if (daemon < 0)
            fail_child(status[1]);
        if (daemon > 0)
            _exit(0);
        exec_service(path, status[1]);
    }
    close(status[1]);
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The daemon's pid, then EOF once the exec has closed the pipe; a message
    // 'e' says why a step failed.
    StatusMessage m{};
    ssize_t n;
    int failed = 0;
    for (;;) {
        while ((n = read(status[0], &m, sizeof(m))) < 0 && errno == EINTR) {
        }
        if (n != ssize_t(sizeof(m)))
            break;
        if (m.kind == 'p')
            pid = pid_t(m.value);
        else
            failed = m.value;
    }
    close(status[0]);
    if (failed != 0) {
        text_printf(error, "cannot start %s: %s", path, std::strerror(failed));
        return false;
    }
    if (n != 0 || pid <= 0 || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        text_printf(error, "cannot start %s: the starting process failed", path);
        return false;
    }
    return true;
}
