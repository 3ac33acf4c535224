/*
 * Runs programs for the tests and turns the way each one ends into a single integer. A child is
 * started with its output collected through pipes, in the background, or on a pseudo-terminal; the
 * command line is prepared before each fork, and deadlines are measured on one monotonic clock. A
 * PtyProcess carries the pid, the terminal's master side and all output so far from pty_start
 * through reading and typing to pty_finish, which reaps the child and closes the master, so that
 * call comes last. The bus part starts a daemon, polls until a connection succeeds, runs the tests
 * and ends the daemon.
 */
#include "process.h"
#include "support/project_binary.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: libubox's utils.h defines __constructor, a name the C++ library uses.
#include <libubus.h>

namespace
{

// Monotonic, so a step of the wall clock neither cuts a deadline short nor stretches it.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The pointers borrow the strings of argv, which must outlive the result; execv needs the null at
// the end.
std::vector<char *> c_args(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (const std::string &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// An exit with 3 gives 3 and a death by SIGKILL (9) gives 137. A program that itself exits with
// 137 looks the same.
int decode(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Looks every 5 ms. The child is asked before the clock, so a deadline already past still allows
// one look. A late child is killed and reaped, which normally reads as 137; -1 means waitpid
// failed, for instance because the child was already reaped.
int wait_bounded(pid_t pid, double until)
{
    int wstatus = 0;
    for (;;) {
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return decode(wstatus);
        if (r < 0)
            return -1;
        if (now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return decode(wstatus);
        }
        usleep(5000);
    }
}

} // namespace

RunResult run_process(const std::vector<std::string> &argv, int timeout_s, const char *stdin_path)
{
    RunResult res;
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes on 1
    // and 2 do not carry the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return res;
    const std::vector<std::string> words = project_binary::command(argv);
    std::vector<char *> args = c_args(words);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_path, O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(args[0], args.data());
        // _exit, not exit: the child must not flush stdio buffers or run exit handlers copied from
        // the test.
        _exit(127);
    }
    // While the parent holds a write end, read would never report the end of the output.
    close(out[1]);
    close(err[1]);
    double until = now() + timeout_s;
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && now() < until) {
        // The 100 ms limit brings the loop back to its deadline when the program is silent. poll
        // skips entries whose descriptor is negative, so -1 below retires a stream.
        if (poll(p, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // A closed pipe with nothing left may report POLLHUP alone; it still needs the read
            // that returns 0 and retires it.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open_fds--;
            } else {
                (i ? res.err : res.out).append(buf, size_t(n));
            }
        }
    }
    // Closing both streams is not exiting, so the wait goes on under the same deadline. After a
    // timeout the output read so far is still returned.
    res.status = wait_bounded(pid, until);
    for (struct pollfd &f : p)
        if (f.fd >= 0)
            close(f.fd);
    return res;
}

// Standard error stays the test's own, so a daemon's complaints remain visible.
pid_t start_process(const std::vector<std::string> &argv)
{
    const std::vector<std::string> words = project_binary::command(argv);
    std::vector<char *> args = c_args(words);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void end_process(pid_t pid)
{
    // kill would take 0 as the caller's process group and -1 as every process it may signal; -1 is
    // also what a failed fork returns.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (wait_bounded(pid, now() + 1.0) < 0)
        kill(pid, SIGKILL);
}

bool pty_start(PtyProcess &p, const std::vector<std::string> &argv)
{
    const std::vector<std::string> words = project_binary::command(argv);
    std::vector<char *> args = c_args(words);
    struct winsize ws = {};
    // A fixed size, so that a program that asks for it lays out its output the same way
    // everywhere.
    ws.ws_row = 24;
    ws.ws_col = 100;
    p.pid = forkpty(&p.master, nullptr, nullptr, &ws);
    if (p.pid < 0)
        return false;
    if (p.pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    return true;
}

namespace
{

// Reads what is there within ms; false at the end of the output.
bool pty_read(PtyProcess &p, int ms)
{
    struct pollfd f = {p.master, POLLIN, 0};
    // Silence is not the end: a timeout returns true, so callers need a deadline of their own.
    if (poll(&f, 1, ms) <= 0)
        return true;
    char buf[4096];
    ssize_t n = read(p.master, buf, sizeof(buf));
    if (n <= 0)
        return false; // EIO: the slave side is closed
    p.screen.append(buf, size_t(n));
    return true;
}

} // namespace

// Searches everything received since the start, so text shown before the call matches at once and
// text split over two reads is still found.
bool pty_wait_for(PtyProcess &p, const std::string &text, int timeout_s)
{
    double until = now() + timeout_s;
    while (p.screen.find(text) == std::string::npos) {
        if (now() > until || !pty_read(p, 50))
            return p.screen.find(text) != std::string::npos;
    }
    return true;
}

void pty_type(PtyProcess &p, const std::string &bytes)
{
    ssize_t n = write(p.master, bytes.data(), bytes.size());
    (void)n;
}

int pty_finish(PtyProcess &p, int timeout_s)
{
    double until = now() + timeout_s;
    // Reading goes on while waiting, because a child blocked on a full terminal buffer could not
    // exit.
    while (now() < until && pty_read(p, 50)) {
        int wstatus = 0;
        if (waitpid(p.pid, &wstatus, WNOHANG) == p.pid) {
            // The child is reaped, but its last output may still be in the terminal. pty_read
            // returns true for silence too, so the extra poll decides whether anything is left.
            while (pty_read(p, 0) && now() < until) {
                struct pollfd f = {p.master, POLLIN, 0};
                if (poll(&f, 1, 0) <= 0)
                    break;
            }
            close(p.master);
            p.master = -1;
            return decode(wstatus);
        }
    }
    int rc = wait_bounded(p.pid, now());
    close(p.master);
    p.master = -1;
    return rc;
}

std::string scratch(const char *name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

nlohmann::json parse_json(const std::string &text)
{
    // Without exceptions, bad input gives a discarded value; the test is marked failed and the
    // caller still runs on with that value.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON:\n" << text;
    return j;
}

int run_tests_on_bus()
{
    if (!std::getenv("RARU_SANDBOX")) {
        std::fprintf(stderr, "run me inside tools/sandbox\n");
        return 77;
    }
    const char *path = std::getenv("RARU_UBUSD");
    pid_t ubusd = start_process({path && *path ? path : bin("ubusd")});
    bool up = false;
    // A running process does not yet mean a listening socket, so only a successful connect counts.
    // 500 tries with 10 ms pauses make about 5 s.
    for (int i = 0; i < 500 && !up; i++) {
        struct ubus_context ctx = {};
        up = ubus_connect_ctx(&ctx, nullptr) == 0;
        ubus_shutdown(&ctx);
        if (!up)
            usleep(10000);
    }
    if (!up) {
        std::fprintf(stderr, "ubusd did not come up\n");
        end_process(ubusd);
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    end_process(ubusd);
    return rc;
}

bool object_present()
{
    struct ubus_context ctx = {};
    // A bus that cannot be reached counts as the object being absent.
    if (ubus_connect_ctx(&ctx, nullptr) != 0)
        return false;
    uint32_t id = 0;
    bool found = ubus_lookup_id(&ctx, "raru_verive.scan", &id) == 0;
    ubus_shutdown(&ctx);
    return found;
}

bool wait_for_object(bool present)
{
    for (int i = 0; i < 1000; i++) {
        if (object_present() == present)
            return true;
        usleep(10000);
    }
    return false;
}
