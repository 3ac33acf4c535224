// A service that answers a call with a malformed attribute (raw length below
// the 4-byte header) in its reply: OpenWrt's ubusd passes such replies on,
// and our ubus tool must skip the attribute as OpenWrt's tool does (before,
// the length wrapped and the tool died). The service speaks the protocol
// byte by byte, since no library would send such a message.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "proc.h"
#include "ubusd_msg.h"

using namespace ubus_test;

namespace {

struct Message {
	uint8_t type = 0;
	uint16_t seq = 0;
	uint32_t peer = 0;
	Bytes root; // the root attribute, header included
};

bool read_all(int fd, uint8_t *p, size_t n, int timeout_ms)
{
	while (n > 0) {
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, timeout_ms) <= 0)
			return false;
		ssize_t got = read(fd, p, n);
		if (got <= 0)
			return false;
		p += got;
		n -= size_t(got);
	}
	return true;
}

std::optional<Message> read_message(int fd, int timeout_ms)
{
	uint8_t head[12];
	if (!read_all(fd, head, sizeof(head), timeout_ms))
		return std::nullopt;
	Message m;
	m.type = head[1];
	m.seq = uint16_t(head[2] << 8 | head[3]);
	m.peer = get32(head + 4);
	uint32_t raw = get32(head + 8) & 0xffffff;
	if (raw < 4)
		return std::nullopt;
	m.root.assign(head + 8, head + 12);
	m.root.resize(raw);
	if (!read_all(fd, m.root.data() + 4, raw - 4, timeout_ms))
		return std::nullopt;
	return m;
}

// The value of the first int32 attribute `id` in a message root, or 0.
uint32_t u32_of(const Bytes &root, int id)
{
	for (size_t off = 4; off + 8 <= root.size();) {
		uint32_t head = get32(&root[off]);
		uint32_t len = head & 0xffffff;
		if (len < 4)
			break;
		if (int(head >> 24 & 0x7f) == id && len == 8)
			return get32(&root[off + 4]);
		off += (len + 3) & ~3u;
	}
	return 0;
}

bool send_all(int fd, const Bytes &b)
{
	return write(fd, b.data(), b.size()) == ssize_t(b.size());
}

// What the service sends for one call: the DATA message's attributes and
// the final STATUS message's attributes, given the object id.
// `out` is what our tool prints with -S (the indented form is checked
// against OpenWrt's tool); `openwrt` what OpenWrt's prints where it differs.
struct Reply {
	const char *label;
	std::vector<Bytes> (*data)(uint32_t obj);
	std::vector<Bytes> (*status)(uint32_t obj);
	const char *out;
	const char *openwrt = nullptr;
};

// A string attribute (METHOD, OBJPATH) with a raw length of 2: its length
// would wrap, and the string check would read far past the message.
const Bytes kShortString = from_hex("04000002");
const Bytes kShortPath = from_hex("02000003");
// {"a": 1}
const Bytes kTableA = from_hex("8500000c 00016100 00000001");

std::vector<Bytes> plain_status(uint32_t obj)
{
	return {u32_attr(A_STATUS, 0), u32_attr(A_OBJID, obj)};
}

const Reply kReplies[] = {
	{"a malformed attribute between the object id and the data",
	 [](uint32_t obj) { return std::vector<Bytes>{u32_attr(A_OBJID, obj), kShortString, attr(A_DATA, kTableA)}; },
	 plain_status, "{\"a\":1}\n"},
	{"a malformed attribute after the data",
	 [](uint32_t obj) { return std::vector<Bytes>{u32_attr(A_OBJID, obj), attr(A_DATA, kTableA), kShortPath}; },
	 plain_status, "{\"a\":1}\n"},
	{"the data holds only a malformed attribute",
	 [](uint32_t obj) { return std::vector<Bytes>{u32_attr(A_OBJID, obj), attr(A_DATA, from_hex("83000002"))}; },
	 plain_status, "{}\n"},
	{"the data holds a malformed attribute before a good one",
	 [](uint32_t obj) {
		 Bytes payload = from_hex("03000001");
		 payload.insert(payload.end(), kTableA.begin(), kTableA.end());
		 return std::vector<Bytes>{u32_attr(A_OBJID, obj), attr(A_DATA, payload)};
	 },
	 plain_status, "{\"a\":1}\n", "{,\"a\":1}\n"},
	{"the data holds a good attribute, then a malformed one",
	 [](uint32_t obj) {
		 Bytes payload = kTableA;
		 Bytes bad = from_hex("83000003");
		 payload.insert(payload.end(), bad.begin(), bad.end());
		 return std::vector<Bytes>{u32_attr(A_OBJID, obj), attr(A_DATA, payload)};
	 },
	 plain_status, "{\"a\":1}\n", "{\"a\":1,}\n"},
	{"a malformed attribute in the final status",
	 [](uint32_t obj) { return std::vector<Bytes>{u32_attr(A_OBJID, obj), attr(A_DATA, kTableA)}; },
	 [](uint32_t obj) { return std::vector<Bytes>{u32_attr(A_STATUS, 0), kShortString, u32_attr(A_OBJID, obj)}; },
	 "{\"a\":1}\n"},
};

// The service: publishes "bad" with method "echo" and answers every call
// with the reply chosen in `row`, until `stop` is written to.
struct RawService {
	int fd = -1;
	int stop[2] = {-1, -1};
	uint32_t obj = 0;
	std::atomic<int> row{0};
	std::thread thread;

	bool start(const std::string &socket)
	{
		fd = connect_unix(socket);
		if (fd < 0 || pipe2(stop, O_CLOEXEC) != 0)
			return false;
		auto hello = read_message(fd, 5000);
		if (!hello || hello->type != HELLO)
			return false;
		if (!send_all(fd, msg(ADD_OBJECT, 1, 0, {str_attr(A_OBJPATH, "bad"), echo_signature()})))
			return false;
		for (;;) {
			auto m = read_message(fd, 5000);
			if (!m)
				return false;
			if (m->type == DATA)
				obj = u32_of(m->root, A_OBJID);
			if (m->type == STATUS)
				break;
		}
		if (!obj)
			return false;
		thread = std::thread([this] { serve(); });
		return true;
	}

	void serve()
	{
		for (;;) {
			struct pollfd pfd[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
			if (poll(pfd, 2, -1) <= 0 || pfd[1].revents)
				return;
			auto m = read_message(fd, 5000);
			if (!m)
				return;
			if (m->type != INVOKE)
				continue;
			const Reply &r = kReplies[row.load()];
			send_all(fd, msg(DATA, m->seq, m->peer, r.data(obj)));
			send_all(fd, msg(STATUS, m->seq, m->peer, r.status(obj)));
		}
	}

	~RawService()
	{
		if (thread.joinable()) {
			(void)!write(stop[1], "x", 1);
			thread.join();
		}
		for (int f : {fd, stop[0], stop[1]})
			if (f >= 0)
				close(f);
	}
};

Result call(const std::string &tool, bool simple)
{
	std::vector<std::string> args = {tool, "-t", "5", "call", "bad", "echo"};
	if (simple)
		args.insert(args.begin() + 1, "-S");
	return run(args);
}

// On our daemon, and on OpenWrt's when the prefix is given, where OpenWrt's
// tool runs beside ours. Where OpenWrt's prints a stray comma (invalid
// JSON), ours leaves the separator out with the attribute.
TEST(UbusMalformedReply, OurToolSkipsTheAttributeAsOpenWrtsDoes)
{
	if (!getenv("RARU_SANDBOX"))
		GTEST_SKIP() << "runs only inside tools/sandbox";
	const char *prefix = getenv("RARU_OPENWRT_PREFIX");
	std::vector<std::string> daemons = {bin("ubusd")};
	if (prefix && *prefix)
		daemons.push_back(std::string(prefix) + "/sbin/ubusd");
	const std::string ours = bin("ubus");
	for (const std::string &path : daemons) {
		SCOPED_TRACE(path);
		const bool openwrt = path != bin("ubusd");
		Child daemon;
		ASSERT_TRUE(start_daemon_at(daemon, path));
		RawService service;
		ASSERT_TRUE(service.start("/var/run/ubus/ubus.sock"));
		for (size_t i = 0; i < std::size(kReplies); i++) {
			const Reply &r = kReplies[i];
			SCOPED_TRACE(r.label);
			service.row = int(i);
			Result mine = call(ours, true);
			EXPECT_EQ(mine.status, 0) << mine.err;
			EXPECT_EQ(mine.out, r.out);
			EXPECT_EQ(mine.err, "");
			if (!openwrt)
				continue;
			const std::string theirs = std::string(prefix) + "/bin/ubus";
			Result real = call(theirs, true);
			EXPECT_EQ(real.status, 0);
			EXPECT_EQ(real.out, r.openwrt ? r.openwrt : r.out);
			if (r.openwrt)
				continue;
			// the indented form too, byte for byte
			Result mine_indented = call(ours, false), real_indented = call(theirs, false);
			EXPECT_EQ(mine_indented.status, real_indented.status);
			EXPECT_EQ(mine_indented.out, real_indented.out);
			EXPECT_EQ(mine_indented.err, real_indented.err);
		}
		EXPECT_EQ(daemon.stop(), 0);
	}
}

} // namespace
