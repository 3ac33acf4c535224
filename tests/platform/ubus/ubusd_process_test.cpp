// ubusd as a process: its socket, the bytes it sends to a raw client, its
// robustness against malformed or greedy clients, and many clients at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <libubus.h>

#include "fake_daemon.h"
#include "proc.h"
#include "ubusd_msg.h"

using namespace ubus_test;

namespace {

const char kSocket[] = "/var/run/ubus/ubus.sock";

// A raw client: the socket, greeted, with its HELLO already read.
struct Raw {
	FakeDaemon io; // reused for its message reading helpers
	uint32_t id = 0;

	explicit Raw(const std::string &path = kSocket)
	{
		io.conn = connect_unix(path);
		std::string hello = io.read_msg();
		if (hello.size() == 26)
			id = uint32_t(std::stoul(hello.substr(9, 8), nullptr, 16));
	}
};

bool call_hello()
{
	Result r = run({bin("ubus"), "call", "test", "hello"});
	return r.status == 0 && r.out == "{\n\t\"error\": 0,\n\t\"data\": \"OK\"\n}\n";
}

TEST(UbusdDaemon, SocketIsSharedRemovedOnExitAndStaleOnesReplaced)
{
	// leave a stale socket behind: bound, never unlinked
	std::string path = tmp_path("bus.sock");
	{
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, path.c_str());
		ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		close(fd);
	}
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		Child d;
		ASSERT_TRUE(start_daemon(d, path));
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_EQ(st.st_mode & 0777, 0666u);
		EXPECT_EQ(d.stop(sig), 0);
		EXPECT_NE(access(path.c_str(), F_OK), 0);
	}
	struct Case {
		const char *label;
		std::vector<std::string> args;
	} bad[] = {
		{"unknown option", {"-x"}},
		{"stray argument", {"extra"}},
		{"socket path too long", {"-s", "/" + std::string(200, 'a')}},
	};
	for (auto &c : bad) {
		SCOPED_TRACE(c.label);
		c.args.insert(c.args.begin(), bin("ubusd"));
		EXPECT_EQ(run(c.args).status, 1);
	}
}

class UbusdServing : public DaemonWithServer {
protected:
	void TearDown() override
	{
		server.stop();
		EXPECT_EQ(daemon.stop(), 0); // never died on the way
	}
};

TEST_F(UbusdServing, RawClientSeesTheProtocolBytes)
{
	Raw a, b;
	EXPECT_GE(a.id, 1024u);
	EXPECT_NE(a.id, b.id);

	std::string id = hex32(trace_id);
	a.io.send_bytes(msg(LOOKUP, 1, 0, {str_attr(A_OBJPATH, "trace")}));
	std::string data = a.io.read_msg();
	// DATA: OBJPATH, OBJID, OBJTYPE, SIGNATURE (the type id is random)
	EXPECT_EQ(data.substr(0, 71), "00020001 00000000 0000003c 0200000a 74726163 65000000 03000008 " + id);
	EXPECT_EQ(data.substr(data.size() - 62),
		  "0600001c 82000018 00046563 686f0000 8500000c 00016100 00000005");
	EXPECT_EQ(a.io.read_msg(), "00010001 00000000 0000000c 01000008 00000000");

	a.io.send_bytes(msg(INVOKE, 2, trace_id,
			    {u32_attr(A_OBJID, trace_id), str_attr(A_METHOD, "echo"),
			     attr(A_DATA, from_hex("8500000c 00016100 00000007"))}));
	EXPECT_EQ(a.io.read_msg(), "00020002 " + id + " 0000001c 03000008 " + id +
					   " 07000010 8500000c 00016100 00000007");
	EXPECT_EQ(a.io.read_msg(), "00010002 " + id + " 00000014 01000008 00000000 03000008 " + id);
}

TEST_F(UbusdServing, MalformedClientsAreDroppedOrRefusedAndOthersGoOn)
{
	Bytes oversize = from_hex("00030001 00000000 00100004");
	struct Case {
		const char *label;
		Bytes input;
		bool close_after; // the client hangs up after sending
		std::string reply; // "" = the daemon drops the client
	} cases[] = {
		{"bad header length", from_hex("00030001 00000000 00000002"), false, ""},
		{"oversize announcement", oversize, false, ""},
		{"truncated root, then hang-up", from_hex("00040001 00000000 00000010 02000008"), true, "-"},
		{"string without its NUL", msg(LOOKUP, 1, 0, {attr(A_OBJPATH, {'t', 'e', 's', 't'})}), false,
		 "00010001 00000000 0000000c 01000008 00000002"},
		{"attribute of the wrong type", msg(INVOKE, 1, 0, {attr(A_OBJID, {1, 2}), str_attr(A_METHOD, "x")}),
		 false, "00010001 00000000 0000000c 01000008 00000002"},
		{"unknown type", msg(42, 1, 0, {}), false, "00010001 00000000 0000000c 01000008 00000001"},
		{"garbage", Bytes(64, 0xff), false, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		Raw bad;
		ASSERT_TRUE(bad.io.send_bytes(c.input));
		if (c.close_after) {
			close(bad.io.conn);
			bad.io.conn = -1;
		} else if (c.reply.empty()) {
			char ch;
			struct pollfd pfd = {bad.io.conn, POLLIN, 0};
			ASSERT_EQ(poll(&pfd, 1, 2000), 1);
			EXPECT_EQ(read(bad.io.conn, &ch, 1), 0); // hung up on
		} else {
			EXPECT_EQ(bad.io.read_msg(), c.reply);
		}
		EXPECT_TRUE(call_hello());
	}
}

TEST_F(UbusdServing, AClientThatStopsReadingHoldsUpNobody)
{
	Raw greedy;
	fcntl(greedy.io.conn, F_SETFL, O_NONBLOCK);
	Bytes ping = msg(PING, 1, 0, {attr(A_DATA, Bytes(8192, 0x5a))});
	size_t sent = 0;
	for (int i = 0; i < 2000; i++) {
		ssize_t n = write(greedy.io.conn, ping.data(), ping.size());
		if (n != ssize_t(ping.size()))
			break; // its socket is full: the daemon stopped taking more
		sent++;
	}
	EXPECT_GT(sent, 10u);
	EXPECT_TRUE(call_hello());
	EXPECT_TRUE(call_hello());
	// once it reads, every request is answered, whole and in order, also
	// those the daemon held back while its queue was full
	fcntl(greedy.io.conn, F_SETFL, 0);
	for (size_t i = 0; i < sent; i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(greedy.io.read_msg().substr(0, 17), "00020001 00000000");
		ASSERT_EQ(greedy.io.read_msg(), "00010001 00000000 0000000c 01000008 00000000");
	}
	EXPECT_FALSE(greedy.io.readable());
}

TEST_F(UbusdServing, ABurstOfRequestsReadAtOnceIsAnsweredAsTheClientReads)
{
	Raw owner, greedy;
	constexpr int kObjects = 100, kRequests = 400;
	for (int i = 0; i < kObjects; i++) {
		owner.io.send_bytes(msg(ADD_OBJECT, 1, 0,
				       {str_attr(A_OBJPATH, "obj." + std::to_string(i)), echo_signature()}));
		owner.io.read_msg();
		ASSERT_EQ(owner.io.read_msg(), "00010001 00000000 0000000c 01000008 00000000");
	}
	// about 5 kB of lookups in one read, 3 MB of replies: past the queue
	// limit the daemon holds the rest until the client takes some
	Bytes burst;
	for (int i = 1; i <= kRequests; i++) {
		Bytes m = msg(LOOKUP, uint16_t(i), 0, {});
		burst.insert(burst.end(), m.begin(), m.end());
	}
	ASSERT_TRUE(greedy.io.send_bytes(burst));
	EXPECT_TRUE(call_hello());
	for (int i = 1; i <= kRequests; i++) {
		SCOPED_TRACE(i);
		std::string seq = "0002" + hex32(uint32_t(i)).substr(4) + " 00000000";
		for (int n = 0; n < kObjects + 4; n++)
			ASSERT_EQ(greedy.io.read_msg().substr(0, 17), seq);
		ASSERT_EQ(greedy.io.read_msg(), "0001" + seq.substr(4) + " 0000000c 01000008 00000000");
	}
	EXPECT_FALSE(greedy.io.readable());
}

TEST_F(UbusdServing, ManyClientsConnectCallAndLeave)
{
	constexpr int kClients = 200;
	std::vector<struct ubus_context *> ctx(kClients);
	for (auto &c : ctx)
		ASSERT_NE(c = ubus_connect(nullptr), nullptr);
	int replies = 0;
	auto cb = [](struct ubus_request *req, int, struct blob_attr *) { ++*static_cast<int *>(req->priv); };
	for (auto *c : ctx)
		EXPECT_EQ(ubus_invoke(c, test_id, "hello", nullptr, cb, &replies, 5000), 0);
	EXPECT_EQ(replies, kClients);
	// half leave abruptly, half keep calling
	for (int i = 0; i < kClients; i += 2) {
		ubus_free(ctx[i]);
		ctx[i] = nullptr;
	}
	for (int i = 1; i < kClients; i += 2)
		EXPECT_EQ(ubus_invoke(ctx[i], test_id, "multi", nullptr, cb, &replies, 5000), 0);
	EXPECT_EQ(replies, kClients + 3 * kClients / 2);
	for (auto *c : ctx)
		ubus_free(c);
	Result r = run({bin("ubus"), "list"});
	EXPECT_EQ(r.out, "other\ntest\ntest.sub\ntrace\n");
	EXPECT_TRUE(call_hello());
}

TEST_F(UbusdServing, ObjectsVanishWithTheirClient)
{
	server.stop();
	Result r = run({bin("ubus"), "list"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	r = run({bin("ubus"), "call", "test", "hello"});
	EXPECT_EQ(r.status, 4);
	ASSERT_TRUE(start_server(server, &test_id, &trace_id)); // the names are free again
	EXPECT_TRUE(call_hello());
}

} // namespace
