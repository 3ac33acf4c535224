// libubus against a scripted daemon (exact bytes both ways) and against
// ubusd (default socket, lost connections, faults).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <platform_fault.h>

#include <libubus.h>

#include <atomic>
#include <thread>

#include "fake_daemon.h"
#include "proc.h"
#include "ubusd_msg.h"

using namespace ubus_test;

namespace {

// The method macros build constant tables in C++, as the service's are.
int noop(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
	 struct blob_attr *)
{
	// The result becomes the status sent to the caller:
	// CallsArrivingDuringASynchronousCallWaitForTheLoop reads this 0 back from the wire.
	return 0;
}
// These are indexes into kPolicy and also bit numbers for a method's mask, so their order must
// follow the table's.
enum { ARG_A, ARG_B, ARG_COUNT };
constexpr struct blobmsg_policy kPolicy[ARG_COUNT] = {
	{"a", BLOBMSG_TYPE_INT32},
	{"b", BLOBMSG_TYPE_STRING},
};
// A mask picks the arguments that the signature shows: 1ul << ARG_B is 2, bit 1, so "masked" lists
// just "b". A mask of 0, as in "with_args", filters nothing and both are listed.
constexpr struct ubus_method kMethods[] = {
	UBUS_METHOD("with_args", noop, kPolicy),
	UBUS_METHOD_NOARG("without", noop),
	UBUS_METHOD_MASK("masked", noop, kPolicy, 1ul << ARG_B),
};
// Checking at compile time also proves that the macros yield constant expressions.
static_assert(kMethods[0].n_policy == 2 && kMethods[0].mask == 0 && kMethods[0].tags == 0);
static_assert(kMethods[1].policy == nullptr && kMethods[1].n_policy == 0);
// Not const, unlike the method table: adding an object writes the type's id into it.
struct ubus_object_type kType = UBUS_OBJECT_TYPE("constant", kMethods);
// One method that does nothing, for objects that only need to exist.
constexpr struct ubus_method kNoopMethods[] = {UBUS_METHOD_NOARG("x", noop)};

// An object named `name` offering all methods of `type`.
struct ubus_object object_of(const char *name, struct ubus_object_type *type)
{
	// Starting from zero leaves the id at 0 until the object is added. Name, type and methods are
	// kept as pointers, so what they point to must outlive the object.
	struct ubus_object obj = {};
	obj.name = name;
	obj.type = type;
	obj.methods = type->methods;
	obj.n_methods = type->n_methods;
	return obj;
}

TEST(UbusLib, MaskedArgumentsStayOutOfTheSignature)
{
	Child daemon;
	ASSERT_TRUE(start_daemon(daemon));
	struct ubus_object obj = object_of("constant", &kType);
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, nullptr), 0);
	ASSERT_EQ(ubus_add_object(&ctx, &obj), 0);
	EXPECT_EQ(kType.n_methods, 3);
	// The tool is a process of its own, so it shows the signature as the daemon holds it, not as
	// this process built it.
	Result r = run({bin("ubus"), "-v", "list", "constant"});
	EXPECT_EQ(r.out, "'constant' @" + hex32(obj.id) +
				 "\n\t\"with_args\":{\"a\":\"Integer\",\"b\":\"String\"}\n"
				 "\t\"without\":{}\n\t\"masked\":{\"b\":\"String\"}\n");
	ubus_shutdown(&ctx);
}

TEST(UbusLib, StatusTexts)
{
	// The table goes one past the last status with a text, 13, and below 0: both 14 and -1 take
	// the fallback that adds the number. Status 9 has the same words, but without a number.
	struct Case {
		int status;
		const char *text;
	} cases[] = {
		{0, "Success"},
		{1, "Invalid command"},
		{2, "Invalid argument"},
		{3, "Method not found"},
		{4, "Not found"},
		{5, "No response"},
		{6, "Permission denied"},
		{7, "Request timed out"},
		{8, "Operation not supported"},
		{9, "Unknown error"},
		{10, "Connection failed"},
		{11, "Out of memory"},
		{12, "Parsing message data failed"},
		{13, "System error"},
		{14, "Unknown error: 14"},
		{-1, "Unknown error: -1"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.status);
		EXPECT_STREQ(ubus_strerror(c.status), c.text);
	}
}

TEST(UbusLib, FailedConnectLeavesAContextThatShutsDownHarmlessly)
{
	// Left uninitialised on purpose of the checks below: the -1 in sock.fd has to be written by
	// the failing connect itself.
	struct ubus_context ctx;
	EXPECT_EQ(ubus_connect_ctx(&ctx, tmp_path("nobody.sock").c_str()), -1);
	EXPECT_EQ(ctx.sock.fd, -1);
	ubus_shutdown(&ctx);
	// A second shutdown of the same context must do no harm.
	ubus_shutdown(&ctx);

	// This context never went through a connect, so its descriptor field is 0, not -1.
	struct ubus_context zeroed = {};
	ubus_shutdown(&zeroed);
	EXPECT_EQ(ubus_connect(tmp_path("nobody.sock").c_str()), nullptr);
	ubus_free(nullptr);

	// a greeting that is not a HELLO fails the handshake
	FakeDaemon fake;
	// Connecting blocks until the greeting arrives, so the daemon's side needs its own thread. It
	// accepts by hand because accept_with_hello would send the right greeting.
	std::thread t([&] {
		fake.conn = accept4(fake.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		fake.send_bytes(msg(STATUS, 0, 0x1234, {}));
	});
	EXPECT_EQ(ubus_connect_ctx(&ctx, fake.path.c_str()), -1);
	t.join();
	EXPECT_EQ(ctx.sock.fd, -1);
	ubus_shutdown(&ctx);
}

TEST(UbusLib, ConnectsToTheDefaultSocket)
{
	Child daemon;
	ASSERT_TRUE(start_daemon(daemon));
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, nullptr), 0);
	EXPECT_GE(ctx.local_id, 1024u);
	EXPECT_GT(ctx.sock.fd, 0);
	// The socket must not block, and must not leak into programs this process executes.
	EXPECT_TRUE(fcntl(ctx.sock.fd, F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(fcntl(ctx.sock.fd, F_GETFD) & FD_CLOEXEC);
	ubus_add_uloop(&ctx);
	// ULOOP_BLOCKING tells uloop to leave the descriptor's blocking mode alone.
	EXPECT_EQ(ctx.sock.flags, ULOOP_BLOCKING | ULOOP_READ);
	ubus_shutdown(&ctx);
	EXPECT_EQ(daemon.stop(), 0);
}

// Bytes of the traces: "echo" with {"a": 7} on object 0x1234.
const char kArgs[] = "8500000c 00016100 00000007";

TEST(UbusLib, InvokeWritesTheRequestAndTakesDataThenStatus)
{
	FakeDaemon fake;
	std::string request, got_reply;
	// The daemon's script runs beside the blocking calls below. It answers after reading the
	// request, and sends DATA before STATUS because STATUS ends the call.
	std::thread t([&] {
		fake.accept_with_hello(0xabc);
		request = fake.read_msg();
		fake.send_bytes(msg(DATA, 1, 0x1234, {u32_attr(A_OBJID, 0x1234),
						       attr(A_DATA, from_hex("85000010 00056572 726f7200 00000000"))}));
		fake.send_bytes(from_hex("00010001 00001234 00000014 01000008 00000000 03000008 00001234"));
	});
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, fake.path.c_str()), 0);
	EXPECT_EQ(ctx.local_id, 0xabcu);

	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "a", 7);
	// The library takes a plain function pointer, so the lambda cannot capture; the string to fill
	// comes through req->priv, which ubus_invoke sets from its argument &got_reply.
	auto cb = [](struct ubus_request *req, int type, struct blob_attr *m) {
		EXPECT_EQ(type, UBUS_MSG_DATA);
		*static_cast<std::string *>(req->priv) = to_hex(reinterpret_cast<uint8_t *>(m), blob_raw_len(m));
	};
	EXPECT_EQ(ubus_invoke(&ctx, 0x1234, "echo", b.head, cb, &got_reply, 2000), 0);
	// The thread writes request, so it must have ended before the string is read.
	t.join();
	EXPECT_EQ(request, std::string("00050001 00001234 00000028 03000008 00001234 04000009 6563686f 00000000 "
				       "07000010 ") + kArgs);
	// The callback gets the whole DATA attribute, header included: 4 bytes of header and the 16
	// sent above make the length 0x14, or 20.
	EXPECT_EQ(got_reply, "07000014 85000010 00056572 726f7200 00000000");
	blob_buf_free(&b);
	ubus_shutdown(&ctx);
}

TEST(UbusLib, InvokeEndsOnTimeOutAndOnALostDaemon)
{
	FakeDaemon fake;
	std::thread t([&] {
		fake.accept_with_hello(0xabc);
		fake.read_msg(); // answered never
		fake.read_msg();
		close(fake.conn); // lose the second
		// The descriptor is closed already, so the field must no longer name it.
		fake.conn = -1;
	});
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, fake.path.c_str()), 0);
	// Running out of time does not spoil the connection: the next call goes out on the same
	// context.
	EXPECT_EQ(ubus_invoke(&ctx, 0x1234, "echo", nullptr, nullptr, nullptr, 100), UBUS_STATUS_TIMEOUT);
	// The limit of 5 s is far longer than the loss takes, so a lost connection cannot be mistaken
	// for a time-out.
	EXPECT_EQ(ubus_invoke(&ctx, 0x1234, "echo", nullptr, nullptr, nullptr, 5000),
		  UBUS_STATUS_CONNECTION_FAILED);
	t.join();
	ubus_shutdown(&ctx);
}

// What the published object answers to each call the daemon forwards.
TEST(UbusLib, ObjectAnswersForwardedCalls)
{
	static const struct blobmsg_policy policy[] = {{"a", BLOBMSG_TYPE_INT32}};
	// The handler sends its arguments back as the reply and returns the result of sending as the
	// call's status.
	static const struct ubus_method methods[] = {UBUS_METHOD(
		"echo",
		[](struct ubus_context *c, struct ubus_object *, struct ubus_request_data *req, const char *,
		   struct blob_attr *m) { return ubus_send_reply(c, req, m); },
		policy)};
	static struct ubus_object_type type = UBUS_OBJECT_TYPE("trace", methods);
	static struct ubus_object obj = object_of("trace", &type);

	FakeDaemon fake;
	std::string add;
	std::thread t([&] {
		fake.accept_with_hello(0xabc);
		add = fake.read_msg();
		// The ids travel in DATA and the STATUS after it ends the wait in ubus_add_object; both
		// carry sequence 1, that of the context's first request.
		fake.send_bytes(msg(DATA, 1, 0, {u32_attr(A_OBJID, 0x5000), u32_attr(A_OBJTYPE, 0x6000)}));
		fake.send_bytes(msg(STATUS, 1, 0, {u32_attr(A_STATUS, 0)}));
	});
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, fake.path.c_str()), 0);
	ASSERT_EQ(ubus_add_object(&ctx, &obj), 0);
	t.join();
	EXPECT_EQ(add, "00060001 00000000 0000002c 0200000a 74726163 65000000 "
		       "0600001c 82000018 00046563 686f0000 8500000c 00016100 00000005");
	// The library stores the ids the daemon chose in the caller's own structs; the calls below are
	// addressed to this one.
	EXPECT_EQ(obj.id, 0x5000u);
	EXPECT_EQ(type.id, 0x6000u);
	ubus_add_uloop(&ctx);

	Bytes args = attr(A_DATA, from_hex(kArgs));
	// Each answer repeats the sequence 9 and peer 0x777 of the call, which is how a caller can
	// match it. Only the successful call gets data before its status; the others get a status
	// alone: 3 for an unknown method, 2 for a missing attribute, 4 for an unknown object, with the
	// object id that was asked for.
	struct Case {
		const char *label;
		std::vector<Bytes> attrs;
		std::vector<std::string> replies;
	} cases[] = {
		{"call", {u32_attr(A_OBJID, 0x5000), str_attr(A_METHOD, "echo"), args},
		 {std::string("00020009 00000777 0000001c 03000008 00005000 07000010 ") + kArgs,
		  "00010009 00000777 00000014 01000008 00000000 03000008 00005000"}},
		{"unknown method", {u32_attr(A_OBJID, 0x5000), str_attr(A_METHOD, "nope"), args},
		 {"00010009 00000777 00000014 01000008 00000003 03000008 00005000"}},
		{"no DATA", {u32_attr(A_OBJID, 0x5000), str_attr(A_METHOD, "echo")},
		 {"00010009 00000777 00000014 01000008 00000002 03000008 00005000"}},
		{"no METHOD", {u32_attr(A_OBJID, 0x5000), args},
		 {"00010009 00000777 00000014 01000008 00000002 03000008 00005000"}},
		{"unknown object", {u32_attr(A_OBJID, 0x5001), str_attr(A_METHOD, "echo"), args},
		 {"00010009 00000777 00000014 01000008 00000004 03000008 00005001"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		ASSERT_TRUE(fake.send_bytes(msg(INVOKE, 9, 0x777, c.attrs)));
		// one pass serves at most one descriptor: turn until answered
		for (int i = 0; i < 40 && !fake.readable(); i++)
			uloop_run_timeout(50);
		for (auto &want : c.replies)
			EXPECT_EQ(fake.read_msg(), want);
	}
	ubus_shutdown(&ctx);
}

// A call that reaches an object while its process waits for a call of its
// own is kept and served from the loop afterwards, not inside the wait.
TEST(UbusLib, CallsArrivingDuringASynchronousCallWaitForTheLoop)
{
	static struct ubus_object_type type = UBUS_OBJECT_TYPE("queued", kNoopMethods);
	static struct ubus_object obj = object_of("queued", &type);

	FakeDaemon fake;
	// This thread covers just the registration and is joined before t2 starts, so two threads
	// never read from the fake daemon at once.
	std::thread t([&] {
		fake.accept_with_hello(0xabc);
		fake.read_msg();
		fake.send_bytes(msg(DATA, 1, 0, {u32_attr(A_OBJID, 0x5000), u32_attr(A_OBJTYPE, 0x6000)}));
		fake.send_bytes(msg(STATUS, 1, 0, {u32_attr(A_STATUS, 0)}));
	});
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, fake.path.c_str()), 0);
	ASSERT_EQ(ubus_add_object(&ctx, &obj), 0);
	t.join();
	ubus_add_uloop(&ctx);

	std::string early;
	std::thread t2([&] {
		fake.read_msg(); // the process's own call
		// The foreign call is sent ahead of the status that ends the process's own call, so it
		// arrives while ubus_invoke is still waiting.
		fake.send_bytes(msg(INVOKE, 5, 0x777,
				    {u32_attr(A_OBJID, 0x5000), str_attr(A_METHOD, "x"), attr(A_DATA, {})}));
		// The pause gives a library that served the call inside the wait time to answer, which
		// early would then catch.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (fake.readable())
			early = fake.read_msg();
		// Sequence 2 belongs to the process's own call, since adding the object used 1.
		fake.send_bytes(msg(STATUS, 2, 0x1234, {u32_attr(A_STATUS, 0), u32_attr(A_OBJID, 0x1234)}));
	});
	EXPECT_EQ(ubus_invoke(&ctx, 0x1234, "y", nullptr, nullptr, nullptr, 2000), 0);
	t2.join();
	EXPECT_EQ(early, ""); // not answered inside the wait
	for (int i = 0; i < 40 && !fake.readable(); i++)
		uloop_run_timeout(50);
	// Sequence 5 and peer 0x777 show that this is the call kept during the wait.
	EXPECT_EQ(fake.read_msg(), "00010005 00000777 00000014 01000008 00000000 03000008 00005000");
	ubus_shutdown(&ctx);
}

TEST(UbusLib, OversizedMessageFromTheDaemonCountsAsALostConnection)
{
	FakeDaemon fake;
	ASSERT_GE(fake.listen_fd, 0);
	std::thread t([&] { fake.accept_with_hello(0xabc); });
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, fake.path.c_str()), 0);
	t.join();
	// A lambda without captures can still reach a static. It is set to 0 separately, as a static's
	// initialiser runs just once even if the test is repeated in one process.
	static int lost;
	lost = 0;
	ctx.connection_lost = [](struct ubus_context *) { lost++; };
	ubus_add_uloop(&ctx);
	// These 12 bytes are a header with no payload. Its length word, 0x100008, is 8 past 1 MiB, so
	// the library has to give up on the length alone.
	fake.send_bytes(from_hex("00020000 00000000 00100008"));
	// The loop ends as soon as the handler has run, or after 40 turns of 50 ms, 2 s, if it never
	// does.
	for (int i = 0; i < 40 && !lost; i++)
		uloop_run_timeout(50);
	EXPECT_EQ(lost, 1);
	EXPECT_TRUE(ctx.sock.eof);
	ubus_shutdown(&ctx);
}

TEST(UbusLib, LosingTheDaemonDoesNotEndTheLoopByDefault)
{
	Child daemon;
	ASSERT_TRUE(start_daemon(daemon));
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, nullptr), 0);
	ubus_add_uloop(&ctx);
	EXPECT_EQ(daemon.stop(), 0);
	// The loop has to turn to notice the closed socket. No handler signals the loss here, so a
	// fixed number of turns is used.
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(100);
	EXPECT_FALSE(uloop_cancelled);
	// A closed socket stays readable, so leaving it registered would wake the loop again and
	// again.
	EXPECT_FALSE(ctx.sock.registered);
	EXPECT_TRUE(ctx.sock.eof);
	EXPECT_TRUE(ctx.sock.error);
	ubus_shutdown(&ctx);

	// a handler of its own hears of it
	ASSERT_TRUE(start_daemon(daemon));
	// The same context struct is connected anew after its shutdown.
	ASSERT_EQ(ubus_connect_ctx(&ctx, nullptr), 0);
	static int lost;
	lost = 0;
	ctx.connection_lost = [](struct ubus_context *) { lost++; };
	ubus_add_uloop(&ctx);
	EXPECT_EQ(daemon.stop(), 0);
	for (int i = 0; i < 40 && !lost; i++)
		uloop_run_timeout(50);
	EXPECT_EQ(lost, 1);
	ubus_shutdown(&ctx);
}

TEST(UbusLib, CallWaitingOnAVanishedDaemonFails)
{
	Child daemon, server;
	uint32_t test_id, trace_id;
	ASSERT_TRUE(start_daemon(daemon));
	ASSERT_TRUE(start_server(server, &test_id, &trace_id));
	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, nullptr), 0);
	// The delay lets the call below get under way before the daemon dies. The thread just sends
	// the signal; the main thread collects the exit status after the join.
	std::thread killer([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		kill(daemon.pid, SIGTERM);
	});
	// With a limit of 10 s against a loss after 200 ms, the result must come from the lost
	// connection and not from the clock.
	EXPECT_EQ(ubus_invoke(&ctx, test_id, "defer", nullptr, nullptr, nullptr, 10000),
		  UBUS_STATUS_CONNECTION_FAILED);
	killer.join();
	EXPECT_EQ(daemon.wait(), 0);
	ubus_shutdown(&ctx);
}

TEST(UbusLib, LookupAddAndRemoveThroughTheDaemon)
{
	Child daemon;
	ASSERT_TRUE(start_daemon(daemon));
	static struct ubus_object_type type = UBUS_OBJECT_TYPE("obj", kNoopMethods);
	struct ubus_object a = object_of("obj.a", &type), b = object_of("obj.b", &type);

	struct ubus_context ctx;
	ASSERT_EQ(ubus_connect_ctx(&ctx, nullptr), 0);
	EXPECT_EQ(ubus_add_object(&ctx, &a), 0);
	uint32_t first_type = type.id;
	EXPECT_GE(first_type, 1024u);
	EXPECT_EQ(ubus_add_object(&ctx, &b), 0); // shares the registered type
	EXPECT_EQ(type.id, first_type);
	// The copy has the path "obj.a", which is taken.
	struct ubus_object dup = a;
	EXPECT_EQ(ubus_add_object(&ctx, &dup), UBUS_STATUS_INVALID_ARGUMENT);

	uint32_t id = 0;
	EXPECT_EQ(ubus_lookup_id(&ctx, "obj.b", &id), 0);
	EXPECT_EQ(id, b.id);
	// Without a "*" the path must match in full, so the common prefix finds nothing.
	EXPECT_EQ(ubus_lookup_id(&ctx, "obj", &id), UBUS_STATUS_NOT_FOUND);
	std::vector<std::string> seen;
	// The paths are copied into strings, so the list does not depend on the library's data after
	// the callback.
	auto cb = [](struct ubus_context *, struct ubus_object_data *o, void *priv) {
		static_cast<std::vector<std::string> *>(priv)->push_back(o->path);
	};
	EXPECT_EQ(ubus_lookup(&ctx, "obj.*", cb, &seen), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"obj.a", "obj.b"}));

	EXPECT_EQ(ubus_remove_object(&ctx, &a), 0);
	EXPECT_EQ(a.id, 0u);
	EXPECT_EQ(type.id, first_type); // b still uses it
	// With its last object gone the type loses its id as well.
	EXPECT_EQ(ubus_remove_object(&ctx, &b), 0);
	EXPECT_EQ(type.id, 0u);
	EXPECT_EQ(ubus_lookup_id(&ctx, "obj.a", &id), UBUS_STATUS_NOT_FOUND);
	ubus_shutdown(&ctx);
}

TEST(UbusLib, FaultSwitchesFailSingleCalls)
{
	Child daemon;
	ASSERT_TRUE(start_daemon(daemon));
	static struct ubus_object_type type = UBUS_OBJECT_TYPE("faulty", kNoopMethods);
	struct ubus_object obj = object_of("faulty", &type);

	struct ubus_context ctx;
	// The fault is spent by one call: the connect after the shutdown succeeds with no clearing in
	// between.
	platform_fault_set("ubus_connect_ctx", 0, 1);
	EXPECT_EQ(ubus_connect_ctx(&ctx, nullptr), -1);
	EXPECT_EQ(ctx.sock.fd, -1);
	ubus_shutdown(&ctx);
	ASSERT_EQ(ubus_connect_ctx(&ctx, nullptr), 0);

	uint32_t id;
	struct ubus_request_data req = {};
	struct ubus_subscriber sub = {};
	struct ubus_notify_request nreq;
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	// The name serves as both the fault to arm and the trace label. The arguments are mere
	// fillers, such as a zeroed request or object id 1, because UBUS_STATUS_NO_DATA is expected
	// from the fault and not from the daemon.
	struct Case {
		const char *call;
		std::function<int()> run;
		int rc;
	} cases[] = {
		{"ubus_add_object", [&] { return ubus_add_object(&ctx, &obj); }, UBUS_STATUS_NO_DATA},
		{"ubus_lookup_id", [&] { return ubus_lookup_id(&ctx, "faulty", &id); }, UBUS_STATUS_NO_DATA},
		{"ubus_invoke", [&] { return ubus_invoke(&ctx, 1, "x", nullptr, nullptr, nullptr, 100); },
		 UBUS_STATUS_NO_DATA},
		{"ubus_send_reply", [&] { return ubus_send_reply(&ctx, &req, b.head); }, UBUS_STATUS_NO_DATA},
		{"ubus_register_subscriber", [&] { return ubus_register_subscriber(&ctx, &sub); }, UBUS_STATUS_NO_DATA},
		{"ubus_subscribe", [&] { return ubus_subscribe(&ctx, &sub, 1); }, UBUS_STATUS_NO_DATA},
		{"ubus_unsubscribe", [&] { return ubus_unsubscribe(&ctx, &sub, 1); }, UBUS_STATUS_NO_DATA},
		{"ubus_notify", [&] { return ubus_notify(&ctx, &obj, "x", nullptr, -1); }, UBUS_STATUS_NO_DATA},
		{"ubus_notify_async", [&] { return ubus_notify_async(&ctx, &obj, "x", nullptr, &nreq); },
		 UBUS_STATUS_NO_DATA},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.call);
		platform_fault_set(c.call, 0, 1);
		EXPECT_EQ(c.run(), c.rc);
		// Clearing after each case keeps a fault that did not fire from hitting a later one.
		platform_fault_clear();
	}
	// nothing was published by the failed call
	EXPECT_EQ(ubus_lookup_id(&ctx, "faulty", &id), UBUS_STATUS_NOT_FOUND);
	// The object whose adding failed above can still be added, so the failure left it usable.
	EXPECT_EQ(ubus_add_object(&ctx, &obj), 0);
	EXPECT_EQ(sub.obj.id, 0u);
	blob_buf_free(&b);
	ubus_shutdown(&ctx);
}

} // namespace
