// ubusd at the end of its resources: out of descriptors (a low
// RLIMIT_NOFILE) and, through a preloaded accept4 that fails on demand, out
// of kernel memory or with an aborted connection. What a new client sees,
// whether the others are still served, what the daemon logs (read from a
// syslog socket of our own) and that it does not spin meanwhile.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <libubus.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "fake_daemon.h"
#include "proc.h"
#include "ubusd_msg.h"

using namespace ubus_test;

namespace {

const char kSocket[] = "/var/run/ubus/ubus.sock";
constexpr int kGuardMs = 10000; // only ever reached when the daemon fails

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The daemon's syslog lines: /dev/log of the sandbox's private /dev.
struct Syslog {
	int fd = -1;
	std::vector<std::string> lines; // the text after "ubusd[pid]: "

	Syslog()
	{
		if (!getenv("RARU_SANDBOX"))
			return; // never the host's /dev/log
		unlink("/dev/log");
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, "/dev/log");
		if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
			close(fd);
			fd = -1;
		}
	}
	~Syslog()
	{
		if (fd >= 0) {
			close(fd);
			unlink("/dev/log");
		}
	}

	// Takes what has arrived, waiting up to timeout_ms for the first.
	void take(int timeout_ms = 0)
	{
		char buf[2048];
		struct pollfd pfd = {fd, POLLIN, 0};
		while (poll(&pfd, 1, timeout_ms) == 1) {
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0)
				return;
			std::string m(buf, size_t(n));
			// musl's syslog ends each message in a newline, glibc's does
			// not; a syslog daemon drops it, and so does this reader.
			if (!m.empty() && m.back() == '\n')
				m.pop_back();
			size_t at = m.find("]: ");
			if (m.find("ubusd[") != std::string::npos && at != std::string::npos)
				lines.push_back(m.substr(at + 3));
			timeout_ms = 0;
		}
	}

	// Waits until n lines have arrived (or the guard ran out).
	void wait_for(size_t n)
	{
		auto start = Clock::now();
		while (lines.size() < n && ms_since(start) < kGuardMs)
			take(100);
	}
};

// Processor time the process used so far (user + system), in ms.
long long cpu_ms(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	std::istringstream rest(s.substr(s.rfind(')') + 2));
	std::string field;
	long long utime = 0, stime = 0;
	for (int i = 3; i <= 15 && rest >> field; i++) {
		if (i == 14)
			utime = std::stoll(field);
		if (i == 15)
			stime = std::stoll(field);
	}
	return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

std::vector<int> fd_numbers(pid_t pid)
{
	std::vector<int> fds;
	DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (!dir)
		return fds;
	while (struct dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			fds.push_back(atoi(e->d_name));
	closedir(dir);
	return fds;
}

int open_fds(pid_t pid)
{
	return int(fd_numbers(pid).size());
}

bool wait_fds(pid_t pid, int n)
{
	auto start = Clock::now();
	while (open_fds(pid) != n && ms_since(start) < kGuardMs)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	return open_fds(pid) == n;
}

// A raw connection and what the daemon did with it.
struct Raw {
	FakeDaemon io; // reused for its message reading helpers
	enum Seen { greeted, hung_up, nothing } seen = nothing;
	uint32_t id = 0;

	// Connects and, with wait, waits for the daemon's answer.
	explicit Raw(bool wait = true)
	{
		io.conn = connect_unix(kSocket);
		if (wait)
			answer();
	}

	void answer()
	{
		struct pollfd pfd = {io.conn, POLLIN, 0};
		if (io.conn < 0 || poll(&pfd, 1, kGuardMs) != 1)
			return;
		char ch;
		if (recv(io.conn, &ch, 1, MSG_PEEK) == 0) {
			seen = hung_up;
			return;
		}
		std::string hello = io.read_msg();
		if (hello.size() == 26) {
			seen = greeted;
			id = uint32_t(std::stoul(hello.substr(9, 8), nullptr, 16));
		}
	}
};

bool looks_up_test(Raw &r)
{
	return r.io.send_bytes(msg(LOOKUP, 1, 0, {str_attr(A_OBJPATH, "test")})) &&
	       r.io.read_msg().substr(0, 17) == "00020001 00000000" &&
	       r.io.read_msg() == "00010001 00000000 0000000c 01000008 00000000";
}

const char *seen_text(Raw::Seen s)
{
	return s == Raw::greeted ? "greeted" : s == Raw::hung_up ? "hung up on" : "left waiting";
}

class UbusdLimits : public ::testing::Test {
protected:
	Syslog log;
	Child daemon, server;
	uint32_t test_id = 0, trace_id = 0;
	struct ubus_context *ctx = nullptr; // a client from before the episode

	void SetUp() override
	{
		if (!getenv("RARU_SANDBOX"))
			GTEST_SKIP() << "needs tools/sandbox (fixed paths)";
		ASSERT_GE(log.fd, 0);
	}

	// Starts the daemon (with the accept fault shim when fault is set),
	// the test server and one library client.
	void start(const std::string &fault = "")
	{
		if (!fault.empty()) {
			setenv("LD_PRELOAD", test_bin("libubusd_accept_fault.so").c_str(), 1);
			setenv("UBUSD_ACCEPT_FAULT", fault.c_str(), 1);
		}
		bool up = start_daemon(daemon);
		unsetenv("LD_PRELOAD");
		unsetenv("UBUSD_ACCEPT_FAULT");
		ASSERT_TRUE(up);
		ASSERT_TRUE(start_server(server, &test_id, &trace_id));
		ASSERT_NE(ctx = ubus_connect(nullptr), nullptr);
	}

	void TearDown() override
	{
		if (ctx)
			ubus_free(ctx);
		server.stop();
		if (daemon.pid > 0) {
			EXPECT_EQ(daemon.stop(), 0); // never died on the way
		}
	}

	bool hello_from_ctx()
	{
		int replies = 0;
		auto cb = [](struct ubus_request *req, int, struct blob_attr *) {
			++*static_cast<int *>(req->priv);
		};
		return ubus_invoke(ctx, test_id, "hello", nullptr, cb, &replies, kGuardMs) == 0 &&
		       replies == 1;
	}

	// Lowers the daemon's descriptor limit so that `room` more fit (the
	// limit caps the numbers, and it may have inherited high ones).
	void leave_room(int room)
	{
		std::vector<int> fds = fd_numbers(daemon.pid);
		ASSERT_FALSE(fds.empty());
		int limit = 0;
		auto below = [&](int l) { return int(std::count_if(fds.begin(), fds.end(), [&](int f) { return f < l; })); };
		while (limit - below(limit) < room)
			limit++;
		struct rlimit lim = {rlim_t(limit), rlim_t(limit)};
		ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &lim, nullptr), 0) << strerror(errno);
	}
};

TEST_F(UbusdLimits, OutOfDescriptorsNewClientsAreRefusedAtOnceAndTheOthersServed)
{
	ASSERT_NO_FATAL_FAILURE(start());
	// A client that publishes "probe", to see whom the daemon says calls it.
	Raw owner;
	ASSERT_EQ(owner.seen, Raw::greeted);
	ASSERT_TRUE(owner.io.send_bytes(
		msg(ADD_OBJECT, 1, 0, {str_attr(A_OBJPATH, "probe"), echo_signature()})));
	std::string added = owner.io.read_msg();
	ASSERT_EQ(added.substr(0, 8), "00020001");
	uint32_t probe = get32(from_hex(added).data() + 16);
	ASSERT_EQ(owner.io.read_msg(), "00010001 00000000 0000000c 01000008 00000000");

	leave_room(2);
	auto first = std::make_unique<Raw>();
	Raw last; // takes the daemon's last descriptor
	ASSERT_EQ(first->seen, Raw::greeted);
	ASSERT_EQ(last.seen, Raw::greeted);
	// Its names, which the lookup needed a descriptor for, travel with its call.
	ASSERT_TRUE(last.io.send_bytes(msg(INVOKE, 1, probe,
					   {u32_attr(A_OBJID, probe), str_attr(A_METHOD, "echo"),
					    attr(A_DATA, {})})));
	std::string call = owner.io.read_msg();
	EXPECT_NE(call.find(to_hex(str_attr(A_USER, getpwuid(getuid())->pw_name))), std::string::npos)
		<< call;
	EXPECT_NE(call.find(to_hex(str_attr(A_GROUP, getgrgid(getgid())->gr_name))), std::string::npos)
		<< call;

	auto start_wall = Clock::now();
	long long start_cpu = cpu_ms(daemon.pid);
	for (int episode = 1; episode <= 2; episode++) {
		SCOPED_TRACE(episode);
		for (int i = 0; i < 20; i++) {
			Raw late;
			ASSERT_EQ(late.seen, Raw::hung_up) << seen_text(late.seen);
		}
		Result r = run({bin("ubus"), "call", "test", "hello"});
		EXPECT_EQ(r.status, 255);
		EXPECT_EQ(r.err, "Failed to connect to ubus\n");
		EXPECT_TRUE(hello_from_ctx());
		log.wait_for(size_t(episode));
		// A client leaves: the next one takes its place.
		int fds = open_fds(daemon.pid);
		first.reset();
		ASSERT_TRUE(wait_fds(daemon.pid, fds - 1));
		first = std::make_unique<Raw>();
		ASSERT_EQ(first->seen, Raw::greeted);
		EXPECT_TRUE(looks_up_test(*first));
	}
	long long wall = ms_since(start_wall), cpu = cpu_ms(daemon.pid) - start_cpu;
	// Work for 42 connections and a few calls: a sanity bound, not a timing.
	EXPECT_LT(cpu, wall / 2 + 50) << "cpu " << cpu << " ms in " << wall << " ms";
	log.take(100);
	ASSERT_EQ(log.lines.size(), 2u); // one line per episode
	for (auto &l : log.lines)
		EXPECT_EQ(l, std::string("Failed to accept a client: ") + strerror(EMFILE) +
				 "; refusing new clients until one leaves");
}

TEST_F(UbusdLimits, AcceptFailuresTheQueueCannotClearRestTheSocketAbortedOnesAreSkipped)
{
	const char *emulator = getenv("RARU_EMULATOR");
	if (emulator && *emulator)
		GTEST_SKIP() << "a preloaded accept4 does not reach an emulated daemon";
	std::string fault = tmp_path("accept.fault"), calls = fault + ".calls";
	ASSERT_NO_FATAL_FAILURE(start(fault));
	struct Case {
		int err;
		const char *text; // what is logged; "" = nothing
	} cases[] = {
		{ENOBUFS, "No buffer space available"},
		{ENOMEM, "Cannot allocate memory"},
		{ECONNABORTED, ""},
	};
	size_t logged = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.err);
		unlink(calls.c_str());
		std::ofstream(fault) << c.err;
		auto start_wall = Clock::now();
		long long start_cpu = cpu_ms(daemon.pid);
		Raw waiting(false);
		if (c.err == ECONNABORTED) {
			// taken from the queue and gone: nothing to wait for, nothing to log
			waiting.answer();
			EXPECT_EQ(waiting.seen, Raw::hung_up) << seen_text(waiting.seen);
			unlink(fault.c_str());
			Raw next;
			EXPECT_EQ(next.seen, Raw::greeted) << seen_text(next.seen);
			continue;
		}
		log.wait_for(++logged);
		ASSERT_EQ(log.lines.size(), logged);
		EXPECT_EQ(log.lines.back(), std::string("Failed to accept a client: ") + c.text +
						    "; new clients wait, tried again every 200 ms and when a "
						    "client leaves");
		EXPECT_TRUE(hello_from_ctx()); // the others are served meanwhile
		unlink(fault.c_str());
		waiting.answer();
		EXPECT_EQ(waiting.seen, Raw::greeted) << seen_text(waiting.seen);
		EXPECT_TRUE(looks_up_test(waiting));
		long long wall = ms_since(start_wall), cpu = cpu_ms(daemon.pid) - start_cpu;
		struct stat st = {};
		stat(calls.c_str(), &st);
		// One try per rest: twice that rate is the sanity bound, not a timing.
		EXPECT_LE(st.st_size, 2 + wall / 100) << "accept failed " << st.st_size << " times in " << wall << " ms";
		EXPECT_LT(cpu, wall / 2 + 50) << "cpu " << cpu << " ms in " << wall << " ms";
	}
	log.take(100);
	EXPECT_EQ(log.lines.size(), logged); // one line per episode, none for an abort
}

} // namespace
