// Runs mbus-sim from $RARU_BIN_DIR as a child process for a test: writes the
// scenario to a private file, waits for the "ready" line, stops it with
// SIGTERM. Header-only; used by the simulator's and the library's tests.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/project_binary.h"

struct SimProcess {
    pid_t pid = -1;
    int out = -1; // the child's stdout
    std::string link = "/dev/mbus";
    std::string scenario_path;
    std::string transcript_path;
    std::string ready; // the ready line, without newline
    std::string error;
};

inline std::string sim_binary()
{
    const char *dir = std::getenv("RARU_BIN_DIR");
    return std::string(dir ? dir : ".") + "/mbus-sim";
}

inline std::string sim_scratch(const std::string &name)
{
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

// Reads one line from `fd` within `timeout_ms`; false on timeout or EOF.
inline bool sim_read_line(int fd, std::string &line, int timeout_ms)
{
    line.clear();
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

// Starts `argv` as a child whose descriptor `fd` (1 or 2) is the write end
// of a new pipe; the child's pid, with the read end in `read_end`, or -1.
inline pid_t sim_spawn(std::vector<std::string> argv, int fd, int &read_end)
{
    argv = project_binary::command(argv);
    std::vector<char *> cargv = project_binary::c_argv(argv);
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], fd);
        close(pipefd[0]);
        close(pipefd[1]);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return -1;
    }
    read_end = pipefd[0];
    return pid;
}

// Starts the simulator; `args` go before the scenario path. True once the
// ready line came; else `error` says why (and the child is reaped).
inline bool sim_start(SimProcess &sim, const std::string &scenario,
                      std::vector<std::string> args = {})
{
    sim.scenario_path = sim_scratch("scenario");
    sim.transcript_path = sim_scratch("transcript");
    std::ofstream(sim.scenario_path) << scenario;
    std::vector<std::string> argv = {sim_binary(), "-l", sim.link, "-t", sim.transcript_path};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(sim.scenario_path);
    sim.pid = sim_spawn(argv, 1, sim.out);
    if (sim.pid < 0) {
        sim.error = "cannot start " + argv[0];
        return false;
    }
    if (!sim_read_line(sim.out, sim.ready, 5000)) {
        sim.error = "no ready line from " + argv[0];
        kill(sim.pid, SIGKILL);
        waitpid(sim.pid, nullptr, 0);
        sim.pid = -1;
        return false;
    }
    return true;
}

// SIGTERM and wait; the exit status, or -1 when it did not exit normally.
inline int sim_stop(SimProcess &sim)
{
    if (sim.pid < 0)
        return -1;
    kill(sim.pid, SIGTERM);
    int status = 0;
    waitpid(sim.pid, &status, 0);
    sim.pid = -1;
    if (sim.out >= 0)
        close(sim.out);
    sim.out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The transcript's lines without their time stamps: "RX 10 40 05 45 16".
inline std::vector<std::string> sim_transcript(const SimProcess &sim)
{
    std::vector<std::string> out;
    std::ifstream in(sim.transcript_path);
    for (std::string line; std::getline(in, line);) {
        auto space = line.find(' ');
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
}

// Waits until the transcript has `n` lines that start with `what` ("TX",
// "REOPEN", ...): for what the simulator did, never for a guessed time. The
// bound is only reached by a simulator that never does it.
inline bool sim_wait_for(const SimProcess &sim, const std::string &what, size_t n = 1)
{
    for (int waited_ms = 0;; waited_ms += 5) {
        size_t seen = 0;
        for (const std::string &line : sim_transcript(sim))
            seen += line.rfind(what, 0) == 0;
        if (seen >= n)
            return true;
        if (waited_ms >= 30000)
            return false;
        usleep(5 * 1000);
    }
}
