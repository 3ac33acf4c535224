// Whole-process helpers of the bus tests: starting the daemon and the test
// server, running the tool with its output and exit status captured, with
// standard error on a pipe or on a terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/project_binary.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ubus_test {

inline std::string bin(const char *name)
{
	const char *dir = getenv("RARU_BIN_DIR");
	return std::string(dir ? dir : ".") + "/" + name;
}

// A binary next to the running test.
inline std::string test_bin(const char *name)
{
	return project_binary::beside_self(name);
}

// The sandbox gives every test its own TMPDIR.
inline std::string tmp_path(const char *name)
{
	const char *dir = getenv("TMPDIR");
	return std::string(dir ? dir : "/tmp") + "/" + name;
}

inline int connect_unix(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

inline std::vector<char *> cargs(std::vector<std::string> &args)
{
	std::vector<char *> v;
	for (auto &a : args)
		v.push_back(a.data());
	v.push_back(nullptr);
	return v;
}

// A child process; out is its standard output when captured.
struct Child {
	pid_t pid = -1;
	int out = -1;

	// Sends sig and returns the exit status (128 + n for a signal death).
	int stop(int sig = SIGTERM)
	{
		if (pid < 0)
			return -1;
		kill(pid, sig);
		return wait();
	}

	// Waits for the exit; one that takes over 5 s is killed (status 137).
	int wait()
	{
		int st = 0;
		for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (waitpid(pid, &st, WNOHANG) == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
		}
		pid = -1;
		if (out >= 0)
			close(out);
		out = -1;
		return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	}

	~Child()
	{
		if (pid > 0)
			stop(SIGKILL);
	}
};

inline void spawn(Child &c, std::vector<std::string> args, bool capture)
{
	int p[2] = {-1, -1};
	if (capture && pipe2(p, O_CLOEXEC) != 0)
		return;
	args = project_binary::command(args);
	auto argv = cargs(args);
	c.pid = fork();
	if (c.pid == 0) {
		if (capture)
			dup2(p[1], 1);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (capture) {
		close(p[1]);
		c.out = p[0];
	}
}

// Reads one line from fd within timeout_ms (without its newline).
inline std::string read_line(int fd, int timeout_ms = 5000)
{
	std::string line;
	char ch;
	while (true) {
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, timeout_ms) <= 0 || read(fd, &ch, 1) != 1 || ch == '\n')
			return line;
		line += ch;
	}
}

// Starts ubusd (on socket, or the default) and waits until it accepts.
inline bool start_daemon(Child &d, const std::string &socket = "")
{
	std::vector<std::string> args = {bin("ubusd")};
	if (!socket.empty())
		args.insert(args.end(), {"-s", socket});
	spawn(d, args, false);
	std::string path = socket.empty() ? "/var/run/ubus/ubus.sock" : socket;
	// A bound that only a daemon that never comes up reaches (an emulated
	// one on a loaded machine may take seconds).
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (std::chrono::steady_clock::now() < end) {
		int fd = connect_unix(path);
		if (fd >= 0) {
			close(fd);
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

// Starts the daemon at `path` (ours or OpenWrt's) on the default socket and
// waits until it accepts.
inline bool start_daemon_at(Child &d, const std::string &path)
{
	spawn(d, {path}, false);
	// A bound that only a daemon that never comes up reaches.
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (std::chrono::steady_clock::now() < end) {
		int fd = connect_unix("/var/run/ubus/ubus.sock");
		if (fd >= 0) {
			close(fd);
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

// Starts the test server; its "ready" line carries the ids of "test" and
// "trace".
inline bool start_server(Child &s, uint32_t *test_id, uint32_t *trace_id,
			 const std::string &socket = "")
{
	std::vector<std::string> args = {test_bin("ubus_test_server")};
	if (!socket.empty())
		args.insert(args.end(), {"-s", socket});
	spawn(s, args, true);
	std::string line = read_line(s.out);
	unsigned a = 0, b = 0;
	if (sscanf(line.c_str(), "ready %x %x", &a, &b) != 2)
		return false;
	*test_id = a;
	*trace_id = b;
	return true;
}

struct Result {
	int status = -1;
	std::string out;
	std::string err;
};

inline std::string drain(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, size_t(n));
	return s;
}

// Runs a command to its end. With tty, standard error is a terminal (the
// text read back has its "\r\n" turned into "\n").
inline Result run(std::vector<std::string> args, bool tty = false)
{
	Result r;
	int out[2], err[2] = {-1, -1}, master = -1, slave = -1;
	if (pipe2(out, O_CLOEXEC) != 0)
		return r;
	if (tty) {
		if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
			return r;
	} else if (pipe2(err, O_CLOEXEC) != 0) {
		return r;
	}
	args = project_binary::command(args);
	auto argv = cargs(args);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(tty ? slave : err[1], 2);
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(out[1]);
	if (tty)
		close(slave);
	else
		close(err[1]);
	int efd = tty ? master : err[0];
	// Read both ends without blocking on either.
	std::thread t([&] { r.err = drain(efd); });
	r.out = drain(out[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	t.join(); // a pty's reader sees EIO once the child is gone
	close(out[0]);
	close(efd);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	if (tty) {
		std::string clean;
		for (char c : r.err)
			if (c != '\r')
				clean += c;
		r.err = clean;
	}
	return r;
}

// A running ubusd on the default socket with the test server attached.
class DaemonWithServer : public ::testing::Test {
protected:
	Child daemon, server;
	uint32_t test_id = 0, trace_id = 0;

	void SetUp() override
	{
		ASSERT_TRUE(start_daemon(daemon));
		ASSERT_TRUE(start_server(server, &test_id, &trace_id));
	}
};

} // namespace ubus_test
