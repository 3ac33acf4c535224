// ubusd: the message bus daemon. One thread, one epoll loop over the
// listening socket, a signalfd for SIGINT/SIGTERM and the clients.
//
// Out of descriptors, accept fails but the waiting connection stays queued,
// so the level-triggered listening socket stays readable: retrying at once
// would spin. The daemon holds a spare descriptor instead; at the limit it
// closes it, takes the waiting connection with it and hangs up on it (the
// client fails fast rather than waiting for a greeting that cannot come),
// then reopens the spare. Where that cannot work (no spare, the kernel out of
// memory) it stops watching the socket until a client leaves or kRetryMs
// pass. Either way one line is logged per episode, not per wake-up.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus.h"

namespace {

constexpr const char *kDefaultSocket = "/var/run/ubus/ubus.sock";
constexpr const char *kDefaultSocketDir = "/var/run/ubus";
constexpr size_t kReadChunk = 65536;
// How long the listening socket rests after an accept failure that taking
// the connection cannot clear.
constexpr int kRetryMs = 200;
// Connections taken per pass, so that a flood of them delays the clients'
// requests by one batch at most.
constexpr int kAcceptBatch = 64;

using Clock = std::chrono::steady_clock;

struct Daemon {
	ubusd::Bus bus;
	int epoll = -1;
	int listen = -1;
	int signals = -1;
	int spare = -1; // lent out at the descriptor limit, see accept_clients
	bool resting = false; // the listening socket is not watched
	Clock::time_point retry_at;
	int failing = 0; // errno of the accept failure under way, 0 if none
	std::vector<uint8_t> chunk = std::vector<uint8_t>(kReadChunk);
};

// Epoll data: the client id, or one of these for the two fixed fds.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kSignalTag = 2;

int open_spare()
{
	return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool out_of_descriptors(int err)
{
	return err == EMFILE || err == ENFILE;
}

// The name, or the number when there is none; returns the lookup's error.
int user_name(uid_t uid, std::string &name)
{
	char buf[1024];
	struct passwd pw, *res = nullptr;
	int rc = getpwuid_r(uid, &pw, buf, sizeof(buf), &res);
	name = rc == 0 && res ? res->pw_name : std::to_string(uid);
	return rc;
}

int group_name(gid_t gid, std::string &name)
{
	char buf[4096];
	struct group gr, *res = nullptr;
	int rc = getgrgid_r(gid, &gr, buf, sizeof(buf), &res);
	name = rc == 0 && res ? res->gr_name : std::to_string(gid);
	return rc;
}

// The caller's names travel with its calls. Reading them opens the user
// and group files, which the last free descriptor went to: the spare lends
// one for the lookup rather than the client passing as a number.
void peer_names(Daemon &d, const struct ucred &cred, std::string &user, std::string &group)
{
	bool retry = out_of_descriptors(user_name(cred.uid, user));
	retry = out_of_descriptors(group_name(cred.gid, group)) || retry;
	if (!retry || d.spare < 0)
		return;
	close(d.spare);
	user_name(cred.uid, user);
	group_name(cred.gid, group);
	d.spare = open_spare();
}

void watch(Daemon &d, ubusd::Client &c)
{
	struct epoll_event ev = {};
	ev.events = (ubusd::bus_wants_input(c) ? uint32_t(EPOLLIN) : 0u) |
		    (c.out.empty() ? 0u : uint32_t(EPOLLOUT));
	ev.data.u64 = uint64_t(c.id) << 8;
	epoll_ctl(d.epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// Writes what the client's queue holds, as far as the socket takes it.
// -1 when the connection is broken.
int flush(ubusd::Client &c)
{
	while (!c.out.empty()) {
		std::vector<uint8_t> &m = c.out.front();
		ssize_t n = send(c.fd, m.data() + c.out_off, m.size() - c.out_off,
				 MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
		}
		c.out_off += size_t(n);
		if (c.out_off == m.size()) {
			c.out_bytes -= m.size();
			c.out.pop_front();
			c.out_off = 0;
		}
	}
	return 0;
}

void drop_client(Daemon &d, uint32_t id)
{
	auto it = d.bus.clients.find(id);
	if (it == d.bus.clients.end())
		return;
	epoll_ctl(d.epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
	close(it->second.fd);
	ubusd::bus_remove_client(d.bus, id);
	d.retry_at = Clock::now(); // a resting listener tries again now
}

// After handling, every client with queued bytes tries to write; broken
// ones are dropped. Watching for EPOLLOUT follows the queue. Requests held
// back while their sender's queue was full are handled once it has taken
// enough, and what they queue is written in the next round.
void flush_all(Daemon &d)
{
	for (;;) {
		std::vector<uint32_t> broken;
		for (auto &[id, c] : d.bus.clients) {
			bool had = !c.out.empty();
			if (flush(c) < 0) {
				broken.push_back(id);
				continue;
			}
			if (had || !c.out.empty())
				watch(d, c);
		}
		for (uint32_t id : broken)
			drop_client(d, id);
		broken.clear();
		bool handled = false;
		for (auto &[id, c] : d.bus.clients) {
			if (!c.held || !ubusd::bus_wants_input(c))
				continue;
			handled = true;
			if (ubusd::bus_feed(d.bus, id, nullptr, 0) != 0)
				broken.push_back(id);
		}
		for (uint32_t id : broken)
			drop_client(d, id);
		if (!handled)
			return;
	}
}

void log_failure(Daemon &d, int err, const std::string &what)
{
	if (d.failing == err)
		return;
	d.failing = err;
	syslog(LOG_ERR, "Failed to accept a client: %s; %s", strerror(err), what.c_str());
}

void rest_listener(Daemon &d, int err)
{
	log_failure(d, err,
		    "new clients wait, tried again every " + std::to_string(kRetryMs) +
			    " ms and when a client leaves");
	struct epoll_event ev = {};
	ev.data.u64 = kListenTag;
	epoll_ctl(d.epoll, EPOLL_CTL_MOD, d.listen, &ev);
	d.resting = true;
	d.retry_at = Clock::now() + std::chrono::milliseconds(kRetryMs);
}

void wake_listener(Daemon &d)
{
	if (d.spare < 0)
		d.spare = open_spare();
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.u64 = kListenTag;
	epoll_ctl(d.epoll, EPOLL_CTL_MOD, d.listen, &ev);
	d.resting = false;
}

enum class Refusal { refused, none_waiting, impossible };

// At the descriptor limit: takes the waiting connection with the spare
// descriptor and hangs up on it. (accept reserves the descriptor before it
// looks at the queue, so it fails even with none waiting.)
Refusal refuse_one(Daemon &d)
{
	if (d.spare < 0)
		return Refusal::impossible;
	close(d.spare);
	int fd = accept4(d.listen, nullptr, nullptr, SOCK_CLOEXEC);
	int err = errno;
	if (fd >= 0)
		close(fd);
	d.spare = open_spare();
	if (fd >= 0 || err == ECONNABORTED || err == EINTR)
		return Refusal::refused;
	return err == EAGAIN || err == EWOULDBLOCK ? Refusal::none_waiting : Refusal::impossible;
}

void add_client(Daemon &d, int fd)
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
		close(fd);
		return;
	}
	std::string user, group;
	peer_names(d, cred, user, group);
	ubusd::Client &c = ubusd::bus_add_client(d.bus, fd, user, group);
	struct epoll_event ev = {};
	ev.events = EPOLLIN | EPOLLOUT;
	ev.data.u64 = uint64_t(c.id) << 8;
	if (epoll_ctl(d.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
		close(fd);
		ubusd::bus_remove_client(d.bus, c.id);
	}
}

void accept_clients(Daemon &d)
{
	for (int taken = 0; taken < kAcceptBatch; taken++) {
		int fd = accept4(d.listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd >= 0) {
			d.failing = 0;
			add_client(d, fd);
			continue;
		}
		int err = errno;
		if (err == EAGAIN || err == EWOULDBLOCK) {
			d.failing = 0;
			return;
		}
		// The connection's client gave up while queued; the next is fine.
		if (err == EINTR || err == ECONNABORTED || err == EPROTO)
			continue;
		if (out_of_descriptors(err)) {
			Refusal r = refuse_one(d);
			if (r == Refusal::refused) {
				log_failure(d, err, "refusing new clients until one leaves");
				continue;
			}
			if (r == Refusal::none_waiting)
				return;
		}
		rest_listener(d, err);
		return;
	}
}

void read_client(Daemon &d, uint32_t id)
{
	auto it = d.bus.clients.find(id);
	if (it == d.bus.clients.end() || !ubusd::bus_wants_input(it->second))
		return;
	ssize_t n = recv(it->second.fd, d.chunk.data(), d.chunk.size(), MSG_DONTWAIT);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return;
	if (n <= 0 || ubusd::bus_feed(d.bus, id, d.chunk.data(), size_t(n)) != 0)
		drop_client(d, id);
}

int open_socket(const char *path)
{
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(addr.sun_path)) {
		fprintf(stderr, "Socket path too long: %s\n", path);
		return -1;
	}
	strcpy(addr.sun_path, path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("socket");
		return -1;
	}
	unlink(path);
	mode_t old = umask(0111);
	int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
	umask(old);
	if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
		fprintf(stderr, "Failed to bind socket %s: %s\n", path, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

// OpenWrt's text byte for byte, its trailing blank too (its own tests and
// scripts compare it); that ACL files are not read is in the README.
int usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>]\n"
		"Options: \n"
		"  -A <path>:\t\tSet the path to ACL files\n"
		"  -s <socket>:\t\tSet the unix domain socket to listen on\n"
		"\n",
		prog);
	return 1;
}

int run(Daemon &d)
{
	for (;;) {
		int timeout = -1;
		if (d.resting) {
			auto left = std::chrono::ceil<std::chrono::milliseconds>(d.retry_at - Clock::now());
			timeout = int(std::max<long long>(0, left.count()));
		}
		struct epoll_event evs[16];
		int n = epoll_wait(d.epoll, evs, 16, timeout);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			perror("epoll_wait");
			return 1;
		}
		for (int i = 0; i < n; i++) {
			uint64_t tag = evs[i].data.u64;
			if (tag == kSignalTag)
				return 0;
			if (tag == kListenTag) {
				accept_clients(d);
				continue;
			}
			uint32_t id = uint32_t(tag >> 8);
			if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
				read_client(d, id);
		}
		flush_all(d);
		if (d.resting && Clock::now() >= d.retry_at) {
			wake_listener(d);
			accept_clients(d);
			flush_all(d);
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	const char *path = kDefaultSocket;
	int ch;
	while ((ch = getopt(argc, argv, "A:s:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 'A':
			break;
		default:
			return usage(argv[0]);
		}
	}
	if (optind < argc)
		return usage(argv[0]);

	// Connected now: at the descriptor limit there would be none left for it.
	openlog("ubusd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	signal(SIGPIPE, SIG_IGN);
	mkdir(kDefaultSocketDir, 0755);

	Daemon d;
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	d.signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
	d.epoll = epoll_create1(EPOLL_CLOEXEC);
	d.listen = open_socket(path);
	if (d.signals < 0 || d.epoll < 0 || d.listen < 0)
		return 1;
	d.spare = open_spare();
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.u64 = kListenTag;
	epoll_ctl(d.epoll, EPOLL_CTL_ADD, d.listen, &ev);
	ev.data.u64 = kSignalTag;
	epoll_ctl(d.epoll, EPOLL_CTL_ADD, d.signals, &ev);

	int rc = run(d);

	unlink(path);
	std::vector<uint32_t> ids;
	for (auto &[id, c] : d.bus.clients)
		ids.push_back(id);
	for (uint32_t id : ids)
		drop_client(d, id);
	close(d.listen);
	if (d.spare >= 0)
		close(d.spare);
	close(d.signals);
	close(d.epoll);
	return rc;
}
