/*
 * Starts programs as child processes with their output in scratch files, and waits for them by
 * polling against a steady-clock deadline. The pid in Proc is the shared state: spawn() sets it,
 * and wait_exit() reaps the child and resets it to -1, after which running() and stop() leave it
 * alone. run() joins these steps for a command that ends by itself, and call() uses run() for the
 * bus tool. The other functions wait for files or text, and build or trim the strings that tests
 * compare.
 */
#include "harness.h"
#include "support/project_binary.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace harness
{

std::string bin(const std::string &name)
{
    const char *dir = getenv("RARU_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

static std::string env_or(const char *name, const std::string &fallback)
{
    // A variable that is set but empty counts as unset.
    const char *value = getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string ubusd_bin()
{
    return env_or("RARU_UBUSD", bin("ubusd"));
}

std::string ubus_bin()
{
    return env_or("RARU_UBUS_CLI", bin("ubus"));
}

std::string service_bin(bool faults)
{
    // The variant lies beside the binary directory: with RARU_BIN_DIR=build/bin the path is
    // build/bin/../tests/bin/zido_dava_faults.
    return faults ? bin("../tests/bin/zido_dava_faults") : bin("zido_dava");
}

std::string scratch(const std::string &stem)
{
    // The pid keeps test processes apart and the counter keeps calls within one process apart: the
    // first scratch("out") in process 812 ends in "out.812.0". Only the name is made, not the
    // file.
    static std::atomic<int> counter{0};
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + stem + "." + std::to_string(getpid()) + "." +
           std::to_string(counter++);
}

Proc spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Proc proc;
    proc.out_path = scratch("out");
    proc.err_path = scratch("err");

    std::vector<std::string> words = project_binary::command(argv);
    std::vector<char *> args = project_binary::c_argv(words);
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        env_text.emplace_back(*e);
    for (const auto &e : env)
        env_text.push_back(e);
    // The pointers refer into the strings of env_text, so that vector must be complete first: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, proc.out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, proc.err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Children start with default signal dispositions, as from a service manager.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn ignores both signal sets, and the child would inherit the
    // test's blocked and ignored signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid unspecified, so it is set back to -1,
    // the value the other functions take as "no child".
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    proc.pid = pid;
    return proc;
}

// Exit status 3 gives 3, and death by SIGKILL (9) gives 137. A program that itself exits with 137
// looks the same.
static int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The child is polled before the deadline is checked, so even a limit of zero collects one that
// has already ended. -1 also stands for a Proc without a child and for a failed waitpid; after a
// timeout the pid is still set.
int wait_exit(Proc &proc, std::chrono::milliseconds limit)
{
    if (proc.pid <= 0)
        return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(proc.pid, &status, WNOHANG);
        if (r == proc.pid) {
            // Once reaped, the number may be reused by the system, so it must not be signalled or
            // waited for again.
            proc.pid = -1;
            return decode(status);
        }
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

bool running(const Proc &proc)
{
    if (proc.pid <= 0)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child waitable, so wait_exit() can still collect its status.
    if (waitid(P_PID, static_cast<id_t>(proc.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid also succeeds when the child has not ended, and si_pid then stays 0.
    return info.si_pid == 0;
}

int stop(Proc &proc, int sig)
{
    // kill() with 0 or -1 would signal a whole process group or every process it may reach, so
    // such a pid must not get past here.
    if (proc.pid <= 0)
        return -1;
    kill(proc.pid, sig);
    int rc = wait_exit(proc, 10s);
    // -1 with the pid still set means the child was not reaped. After the SIGKILL the result is
    // normally 137, which tells the caller that `sig` did not end it in time.
    if (rc == -1 && proc.pid > 0) {
        kill(proc.pid, SIGKILL);
        rc = wait_exit(proc, 10s);
    }
    return rc;
}

// A file that cannot be opened gives an empty string, so wait_for_text() may start before the file
// exists.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Tells only that the path exists; its content may still be incomplete.
bool wait_for_path(const std::string &path, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool wait_for_text(const std::string &path, const std::string &needle,
                   std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The whole file is read again each time, so a needle that arrives in two writes is still
    // found.
    while (read_file(path).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True once a client can connect to the UNIX socket at `path`: the daemon
// creates the file with bind() before it listens, and a connect in between
// is refused.
static bool wait_for_listener(const std::string &path, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Each try uses a new socket, because the state of a socket after a failed connect is not
        // portable.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        if (fd >= 0)
            close(fd);
        if (ok)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

Proc start_ubusd()
{
    Proc proc = spawn({ubusd_bin()});
    if (!wait_for_listener("/var/run/ubus/ubus.sock", 30s)) {
        stop(proc, SIGKILL);
        // stop() clears the pid only when the child was reaped; this makes it -1 in every failure
        // case.
        proc.pid = -1;
    }
    return proc;
}

Output run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Proc proc = spawn(argv, env);
    Output result;
    result.status = wait_exit(proc, 30s);
    // The status from stop() is dropped, so a command that ran out of time reports -1 and not 137.
    // Its partial output is still read below.
    if (result.status == -1)
        stop(proc, SIGKILL);
    result.out = read_file(proc.out_path);
    result.err = read_file(proc.err_path);
    // Only run() removes the output files; after a plain spawn() they remain for the caller to
    // read.
    unlink(proc.out_path.c_str());
    unlink(proc.err_path.c_str());
    return result;
}

Output call(const std::string &method, const std::string &json)
{
    std::vector<std::string> argv = {ubus_bin(), "call", "raru_verive.scan", method};
    // An empty string leaves the argument out altogether instead of passing an empty one.
    if (!json.empty())
        argv.push_back(json);
    return run(argv);
}

// The text is inserted as it stands, without JSON escaping.
std::string result_reply(int code, const std::string &text)
{
    return "{\n\t\"error\": " + std::to_string(code) + ",\n\t\"data\": \"" + text + "\"\n}\n";
}

// The percentage is a string so that the caller fixes its exact digits; it is printed without
// quotes.
std::string status_reply(int type, const std::string &percent)
{
    return "{\n\t\"scan_type\": " + std::to_string(type) + ",\n\t\"scan_progress\": " + percent +
           "\n}\n";
}

std::string without_last_scan(const std::string &status)
{
    // The table is the reply's last member: from its comma to the final brace.
    const size_t from = status.find(",\n\t\"last_scan\": {");
    const size_t end = status.rfind("\n}\n");
    if (from == std::string::npos || end == std::string::npos || end < from)
        return status;
    // Keeps what precedes the comma and adds the closing "\n}\n" again, so the result ends like
    // status_reply(). A reply without the table comes back unchanged.
    return status.substr(0, from) + status.substr(end);
}

// Empty lines inside the text are kept and a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> log_lines(const std::string &log, int level)
{
    // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on "<" + string.
    std::string prefix = "<";
    prefix += std::to_string(level);
    // The closing bracket makes the match exact: level 1 gives "<1>", which does not match a line
    // that starts with "<12>".
    prefix += '>';
    std::vector<std::string> out;
    for (const auto &line : lines(log))
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

} // namespace harness
