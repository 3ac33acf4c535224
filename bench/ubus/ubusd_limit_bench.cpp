// A bus daemon at its descriptor limit: the processor time it uses while new
// clients keep trying to connect, what those clients see and whether the
// connected ones are still answered. Prints figures, checks nothing. Runs
// inside tools/sandbox (it binds the sandbox's /dev/log to count log lines):
//   tools/sandbox -- build/bench/ubusd_limit_bench [UBUSD] [SECONDS]
// UBUSD defaults to the ubusd next to this build; any daemon that takes
// -s SOCKET will do (with its LD_LIBRARY_PATH in the environment).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double, std::milli>(b - a).count();
}

int connect_to(const std::string &path)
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

// Reads n bytes within timeout_ms: 1 read, 0 end of stream, -1 nothing.
int read_n(int fd, uint8_t *p, size_t n, int timeout_ms)
{
	size_t got = 0;
	while (got < n) {
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, timeout_ms) != 1)
			return -1;
		ssize_t r = read(fd, p + got, n - got);
		if (r <= 0)
			return r == 0 ? 0 : -1;
		got += size_t(r);
	}
	return 1;
}

// A greeted connection, or -1.
int greeted_client(const std::string &path)
{
	int fd = connect_to(path);
	uint8_t hello[12];
	if (fd >= 0 && read_n(fd, hello, sizeof(hello), 2000) == 1 && hello[1] == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

// A PING and its two replies (DATA, STATUS): whether both came.
bool ping(int fd, uint16_t seq, int timeout_ms)
{
	uint8_t m[12] = {0, 3, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0, 4};
	if (write(fd, m, sizeof(m)) != ssize_t(sizeof(m)))
		return false;
	for (int i = 0; i < 2; i++) {
		uint8_t h[12];
		if (read_n(fd, h, sizeof(h), timeout_ms) != 1)
			return false;
		size_t len = (size_t(h[9]) << 16 | size_t(h[10]) << 8 | h[11]);
		std::vector<uint8_t> rest(len > 4 ? len - 4 : 0);
		if (!rest.empty() && read_n(fd, rest.data(), rest.size(), timeout_ms) != 1)
			return false;
	}
	return true;
}

long long cpu_ticks(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t close_paren = s.rfind(')');
	if (close_paren == std::string::npos)
		return 0;
	std::istringstream rest(s.substr(close_paren + 2));
	std::string field;
	long long t = 0;
	for (int i = 3; i <= 15 && rest >> field; i++)
		if (i == 14 || i == 15)
			t += std::stoll(field);
	return t;
}

std::vector<int> fd_numbers(pid_t pid)
{
	std::vector<int> fds;
	for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
		fds.push_back(std::stoi(e.path().filename().string()));
	return fds;
}

// A limit that leaves no descriptor free: the lowest unused number (the
// limit caps the numbers; high inherited ones may stay above it).
rlim_t full_limit(pid_t pid)
{
	std::vector<int> fds = fd_numbers(pid);
	int lowest = 0;
	while (std::find(fds.begin(), fds.end(), lowest) != fds.end())
		lowest++;
	return rlim_t(lowest);
}

// Counts the lines that reach fd (a datagram socket or a pipe).
struct LineCounter {
	std::atomic<int> lines{0};
	std::atomic<bool> done{false};
	std::thread t;
	std::string first;

	void start(int fd, bool datagrams)
	{
		t = std::thread([this, fd, datagrams] {
			char buf[4096];
			while (!done) {
				struct pollfd pfd = {fd, POLLIN, 0};
				if (poll(&pfd, 1, 50) != 1)
					continue;
				ssize_t n = read(fd, buf, sizeof(buf));
				if (n <= 0)
					return;
				if (first.empty())
					first.assign(buf, size_t(n));
				lines += datagrams ? 1 : int(std::count(buf, buf + n, '\n'));
			}
		});
	}
	void stop()
	{
		done = true;
		if (t.joinable())
			t.join();
	}
};

} // namespace

int main(int argc, char **argv)
{
	std::string self = std::filesystem::canonical("/proc/self/exe").string();
	std::string ubusd = argc > 1 ? argv[1] : self.substr(0, self.rfind('/')) + "/../bin/ubusd";
	double seconds = argc > 2 ? atof(argv[2]) : 5.0;
	if (!getenv("RARU_SANDBOX")) {
		fprintf(stderr, "run inside tools/sandbox: it binds /dev/log\n");
		return 2;
	}
	std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
	std::string sock = dir + "/limit.sock";
	signal(SIGPIPE, SIG_IGN);

	unlink("/dev/log");
	int log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/dev/log");
	if (bind(log_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		perror("bind /dev/log");
		return 1;
	}
	int err_pipe[2];
	if (pipe2(err_pipe, O_CLOEXEC) != 0)
		return 1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(err_pipe[1], 2);
		execl(ubusd.c_str(), ubusd.c_str(), "-s", sock.c_str(), nullptr);
		_exit(127);
	}
	close(err_pipe[1]);
	LineCounter syslog_lines, stderr_lines;
	syslog_lines.start(log_fd, true);
	stderr_lines.start(err_pipe[0], false);

	std::vector<int> clients;
	for (int i = 0; i < 200 && clients.empty(); i++) {
		int fd = greeted_client(sock);
		if (fd >= 0)
			clients.push_back(fd);
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	for (int i = 0; i < 3; i++)
		clients.push_back(greeted_client(sock));
	if (std::count(clients.begin(), clients.end(), -1) > 0) {
		fprintf(stderr, "%s did not start or greet\n", ubusd.c_str());
		kill(pid, SIGKILL);
		return 1;
	}
	rlim_t limit = full_limit(pid);
	struct rlimit lim = {limit, limit};
	if (prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) != 0) {
		perror("prlimit");
		kill(pid, SIGKILL);
		return 1;
	}

	// Every 100 ms a new client waits up to 1 s for its greeting and a
	// connected one pings.
	int refused = 0, served = 0, hung = 0, pings = 0, answered = 0;
	std::vector<double> refuse_ms;
	long long ticks0 = cpu_ticks(pid);
	auto t0 = Clock::now();
	auto end = t0 + std::chrono::milliseconds(long(seconds * 1000));
	for (int round = 0; Clock::now() < end; round++) {
		auto tick = t0 + std::chrono::milliseconds(100 * round);
		std::this_thread::sleep_until(tick);
		auto c0 = Clock::now();
		int fd = connect_to(sock);
		uint8_t hello[12];
		int r = fd < 0 ? 0 : read_n(fd, hello, sizeof(hello), 1000);
		if (r == 1) {
			served++;
		} else if (r == 0) {
			refused++;
			refuse_ms.push_back(ms_between(c0, Clock::now()));
		} else {
			hung++;
		}
		if (fd >= 0)
			close(fd);
		pings++;
		answered += ping(clients[size_t(round) % clients.size()], uint16_t(round + 1), 1000);
	}
	double wall = ms_between(t0, Clock::now());
	long long ticks = cpu_ticks(pid) - ticks0;
	std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last log lines
	kill(pid, SIGTERM);
	int st = 0;
	waitpid(pid, &st, 0);
	syslog_lines.stop();
	stderr_lines.stop();
	for (int fd : clients)
		close(fd);

	double cpu_ms = double(ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK));
	std::sort(refuse_ms.begin(), refuse_ms.end());
	printf("daemon: %s (limit %llu descriptors, all in use)\n", ubusd.c_str(), (unsigned long long)limit);
	printf("cpu: %.1f %% of one core over %.1f s (%.0f ms)\n", 100.0 * cpu_ms / wall, wall / 1000.0,
	       cpu_ms);
	printf("new clients: %d refused at once (median %.2f ms), %d served, %d waited 1 s for nothing\n",
	       refused, refuse_ms.empty() ? 0.0 : refuse_ms[refuse_ms.size() / 2], served, hung);
	printf("connected clients: %d of %d pings answered\n", answered, pings);
	printf("log: %d syslog lines, %d lines on standard error\n", syslog_lines.lines.load(),
	       stderr_lines.lines.load());
	if (!syslog_lines.first.empty())
		printf("first syslog line: %s\n", syslog_lines.first.c_str());
	return 0;
}
