// The daemon's message handling without sockets: what each request gets
// back, what is forwarded to whom, and what is refused or dropped.
#include <gtest/gtest.h>

#include "bus_fixture.h"

using namespace ubus_test;
using ubusd::Client;

namespace {

TEST(UbusdBus, HelloCarriesARandomIdOfAtLeast1024)
{
	BusFixture f;
	// Ids come from the fixture's counter, so the test knows which one to expect: 1022 and 1023
	// are drawn and thrown away, and 1024 is the first one usable.
	f.next = 1022; // 1022 and 1023 are reserved and skipped
	uint32_t id = ubusd::bus_add_client(f.bus, -1, "root", "root").id;
	EXPECT_EQ(id, 1024u);
	// The greeting has no attributes: the new id, 0x400 = 1024, sits in the peer field and the
	// root length of 4 covers just its own header.
	EXPECT_EQ(f.take(id), std::vector<std::string>{"00000000 00000400 00000004"});
}

TEST(UbusdBus, AddObjectRepliesIdAndTypeThenStatus)
{
	BusFixture f;
	uint32_t a = f.connect();
	f.feed(a, msg(ADD_OBJECT, 7, 0, {str_attr(A_OBJPATH, "test"), echo_signature()}));
	// Adding an object with a signature draws two ids, first the type's and then the object's, so
	// they are the last two values the counter gave out. Swapping the draws in the daemon would
	// break this line.
	uint32_t type = f.next - 2, obj = f.next - 1;
	EXPECT_EQ(f.take(a), (std::vector<std::string>{
				     to_hex(msg(DATA, 7, 0, {u32_attr(A_OBJID, obj), u32_attr(A_OBJTYPE, type)})),
				     f.status(7, 0, 0)}));

	// the same path again is refused; a second object may share the type
	f.feed(a, msg(ADD_OBJECT, 8, 0, {str_attr(A_OBJPATH, "test"), echo_signature()}));
	// Code 2 is ubus's "invalid argument". The refusal comes alone, with no DATA message before
	// it.
	EXPECT_EQ(f.take(a), std::vector<std::string>{f.status(8, 0, 2)});
	f.feed(a, msg(ADD_OBJECT, 9, 0, {str_attr(A_OBJPATH, "test2"), u32_attr(A_OBJTYPE, type)}));
	// No signature was sent, so no type id is drawn: the newest counter value is the object, and
	// the reply leaves the type out.
	EXPECT_EQ(f.take(a), (std::vector<std::string>{
				     to_hex(msg(DATA, 9, 0, {u32_attr(A_OBJID, f.next - 1)})), f.status(9, 0, 0)}));
	// Type 5 was not handed out by this bus, and an object cannot refer to a type that does not
	// exist.
	f.feed(a, msg(ADD_OBJECT, 10, 0, {str_attr(A_OBJPATH, "test3"), u32_attr(A_OBJTYPE, 5)}));
	EXPECT_EQ(f.take(a), std::vector<std::string>{f.status(10, 0, 2)});
	// a signature whose method has no name is refused
	f.feed(a, msg(ADD_OBJECT, 11, 0,
		      {str_attr(A_OBJPATH, "bad"), attr(A_SIGNATURE, from_hex("82000008 00000000"))}));
	EXPECT_EQ(f.take(a), std::vector<std::string>{f.status(11, 0, 2)});
}

// A path without a star must match exactly, so "test" finds neither "test.a" nor "test.b" and gets
// 4, not found. With a trailing star the part before it is a prefix. An empty path is an invalid
// argument, not a request for everything.
TEST(UbusdBus, LookupMatchesOnePathAPrefixOrAll)
{
	BusFixture f;
	uint32_t a = f.connect(), b = f.connect();
	uint32_t ids[3];
	// The paths are added out of order on purpose: replies come sorted by path, so the full list
	// is indexes 2, 1, 0 and a daemon answering in the order of adding would fail.
	const char *paths[3] = {"test.b", "test.a", "other"};
	for (int i = 0; i < 3; i++)
		ids[i] = f.add(a, paths[i]);
	auto data = [&](int i) {
		// The type id is read from the bus because the daemon chose it; the rest of the expected
		// reply follows from what was added.
		uint32_t type = f.bus.objects.at(ids[i]).type;
		return to_hex(msg(DATA, 3, 0,
				  {str_attr(A_OBJPATH, paths[i]), u32_attr(A_OBJID, ids[i]),
				   u32_attr(A_OBJTYPE, type), echo_signature()}));
	};
	struct Case {
		const char *label;
		std::vector<Bytes> attrs;
		std::vector<std::string> expected;
	} cases[] = {
		{"one path", {str_attr(A_OBJPATH, "test.a")}, {data(1), f.status(3, 0, 0)}},
		{"no match", {str_attr(A_OBJPATH, "test")}, {f.status(3, 0, 4)}},
		{"empty path", {str_attr(A_OBJPATH, "")}, {f.status(3, 0, 2)}},
		{"prefix in strcmp order", {str_attr(A_OBJPATH, "test.*")}, {data(1), data(0), f.status(3, 0, 0)}},
		{"prefix without match", {str_attr(A_OBJPATH, "x*")}, {f.status(3, 0, 4)}},
		{"lone star is every path", {str_attr(A_OBJPATH, "*")}, {data(2), data(1), data(0), f.status(3, 0, 0)}},
		{"no path lists all", {}, {data(2), data(1), data(0), f.status(3, 0, 0)}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		// The asking client owns none of the objects, so lookup is shown to work across clients.
		f.feed(b, msg(LOOKUP, 3, 0, c.attrs));
		EXPECT_EQ(f.take(b), c.expected);
	}
}

TEST(UbusdBus, LookupOfAllArrivesWholePastTheQueueLimit)
{
	BusFixture f;
	uint32_t a = f.connect(), b = f.connect();
	constexpr int kObjects = 16000; // about 1.3 MiB of replies
	for (int i = 0; i < kObjects; i++) {
		f.feed(a, msg(ADD_OBJECT, 1, 0, {str_attr(A_OBJPATH, "obj." + std::to_string(i)), echo_signature()}));
		// Emptying the owner's queue after each add keeps its unread replies from piling up and
		// holding back its further requests.
		f.take(a);
	}
	f.feed(b, msg(LOOKUP, 2, 0, {}));
	auto out = f.take(b);
	// One DATA message for each object plus the closing status. A reply cut at the queue limit
	// would come up short here.
	ASSERT_EQ(out.size(), size_t(kObjects + 1));
	EXPECT_EQ(out.back(), f.status(2, 0, 0));
}

TEST(UbusdBus, RemoveObjectChecksOwner)
{
	BusFixture f;
	uint32_t a = f.connect(), b = f.connect();
	uint32_t obj = f.add(a, "test");
	uint32_t type = f.bus.objects.at(obj).type;
	f.feed(b, msg(REMOVE_OBJECT, 2, 0, {u32_attr(A_OBJID, obj)}));
	// Code 6 is "permission denied". The refusal must leave the object in place, since its owner's
	// removal further down still has to succeed.
	EXPECT_EQ(f.take(b), std::vector<std::string>{f.status(2, 0, 6)});
	f.feed(a, msg(REMOVE_OBJECT, 3, 0, {u32_attr(A_OBJID, obj + 100)}));
	EXPECT_EQ(f.take(a), std::vector<std::string>{f.status(3, 0, 4)});
	f.feed(a, msg(REMOVE_OBJECT, 4, 0, {u32_attr(A_OBJID, obj)}));
	EXPECT_EQ(f.take(a), (std::vector<std::string>{
				     to_hex(msg(DATA, 4, 0, {u32_attr(A_OBJID, obj), u32_attr(A_OBJTYPE, type)})),
				     f.status(4, 0, 0)}));
	// Once the owner has removed it, the path is gone for other clients too, hence 4, not found.
	f.feed(b, msg(LOOKUP, 5, 0, {str_attr(A_OBJPATH, "test")}));
	EXPECT_EQ(f.take(b), std::vector<std::string>{f.status(5, 0, 4)});
}

TEST(UbusdBus, InvokeIsForwardedWithTheCallersIdentity)
{
	BusFixture f;
	uint32_t owner = f.connect(), caller = f.connect("alice", "staff");
	uint32_t obj = f.add(owner, "test");
	Bytes method = str_attr(A_METHOD, "echo");
	Bytes data = attr(A_DATA, from_hex("8500000c 00016100 00000007"));

	struct Case {
		const char *label;
		// The peer field of the request header. A refusal carries it back, but it does not select
		// the object: the row without the id attribute is refused although its peer is a valid
		// object.
		uint32_t peer;
		std::vector<Bytes> attrs;
		std::vector<std::string> caller_gets;
		bool forwarded;
	} cases[] = {
		{"no method", obj, {u32_attr(A_OBJID, obj), data}, {f.status(9, obj, 2)}, false},
		{"no object id", obj, {method, data}, {f.status(9, obj, 2)}, false},
		{"unknown object", obj + 1, {u32_attr(A_OBJID, obj + 1), method, data}, {f.status(9, obj + 1, 4)}, false},
		{"forwarded", obj, {u32_attr(A_OBJID, obj), method, data}, {}, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		f.feed(caller, msg(INVOKE, 9, c.peer, c.attrs));
		// A forwarded call gives the caller nothing yet, not even a status, because the answer has
		// to come from the owner.
		EXPECT_EQ(f.take(caller), c.caller_gets);
		auto got = f.take(owner);
		if (c.forwarded)
			EXPECT_EQ(got, std::vector<std::string>{to_hex(msg(
					       INVOKE, 9, caller,
					       {u32_attr(A_OBJID, obj), method, str_attr(12, "alice"),
						str_attr(13, "staff"), data}))});
		else
			EXPECT_TRUE(got.empty());
	}
}

TEST(UbusdBus, RepliesReachTheCallerOnlyFromTheOwner)
{
	BusFixture f;
	uint32_t owner = f.connect(), caller = f.connect(), other = f.connect();
	uint32_t obj = f.add(owner, "test");
	// Gives the third client an object of its own, so its rows show that owning some object is not
	// enough: it must be the one the reply names.
	uint32_t foreign = f.add(other, "foreign");
	Bytes reply = attr(A_DATA, from_hex("85000010 00056572 726f7200 00000000"));

	struct Case {
		const char *label;
		uint32_t from;
		Bytes message;
		std::vector<std::string> caller_gets;
	} cases[] = {
		{"data", owner, msg(DATA, 4, caller, {u32_attr(A_OBJID, obj), reply}),
		 {to_hex(msg(DATA, 4, obj, {u32_attr(A_OBJID, obj), reply}))}},
		{"final status", owner, msg(STATUS, 4, caller, {u32_attr(A_STATUS, 0), u32_attr(A_OBJID, obj)}),
		 {to_hex(msg(STATUS, 4, obj, {u32_attr(A_STATUS, 0), u32_attr(A_OBJID, obj)}))}},
		{"not the owner", other, msg(DATA, 4, caller, {u32_attr(A_OBJID, obj), reply}), {}},
		{"owner of another object", other, msg(STATUS, 4, caller, {u32_attr(A_STATUS, 0), u32_attr(A_OBJID, obj)}), {}},
		{"no object id", owner, msg(DATA, 4, caller, {reply}), {}},
		{"data without DATA", owner, msg(DATA, 4, caller, {u32_attr(A_OBJID, obj)}), {}},
		{"status without STATUS", owner, msg(STATUS, 4, caller, {u32_attr(A_OBJID, obj)}), {}},
		{"unknown caller", owner, msg(DATA, 4, caller + 999, {u32_attr(A_OBJID, obj), reply}), {}},
	};
	(void)foreign;
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		// No call precedes these replies, so the daemon passes them on by the object's owner and
		// the caller's id alone, without matching them to a pending call. On the way the peer
		// changes from the caller to the object.
		f.feed(c.from, c.message);
		EXPECT_EQ(f.take(caller), c.caller_gets);
		EXPECT_TRUE(f.take(c.from).empty()); // never answered
	}
}

TEST(UbusdBus, PingEchoesAndUnknownTypesAreRefused)
{
	BusFixture f;
	uint32_t a = f.connect();
	Bytes ping = msg(PING, 5, 77, {str_attr(A_OBJPATH, "x")});
	f.feed(a, ping);
	Bytes echo = ping;
	// Byte 1 of the header is the message type. The rest of the ping, its peer 77 and its
	// attribute included, must come back unchanged.
	echo[1] = DATA;
	EXPECT_EQ(f.take(a), (std::vector<std::string>{to_hex(echo), f.status(5, 77, 0)}));
	f.feed(a, msg(42, 6, 123, {}));
	// Code 1 is "invalid command", for a type the daemon does not know; monitoring below is known
	// but gets 8, "not supported".
	EXPECT_EQ(f.take(a), std::vector<std::string>{f.status(6, 123, 1)});
	f.feed(a, msg(MONITOR, 7, 0, {}));
	EXPECT_EQ(f.take(a), std::vector<std::string>{f.status(7, 0, 8)});
}

TEST(UbusdBus, ObjectsGoAwayWithTheirClient)
{
	BusFixture f;
	uint32_t a = f.connect(), b = f.connect();
	uint32_t obj = f.add(a, "test");
	ubusd::bus_remove_client(f.bus, a);
	EXPECT_TRUE(f.bus.objects.empty());
	// A type lives only as long as an object uses it, so removing the last object must empty this
	// table as well.
	EXPECT_TRUE(f.bus.types.empty());
	f.feed(b, msg(INVOKE, 2, obj, {u32_attr(A_OBJID, obj), str_attr(A_METHOD, "echo")}));
	EXPECT_EQ(f.take(b), std::vector<std::string>{f.status(2, obj, 4)});
	f.add(b, "test"); // the path is free again
}

// Malformed input: a framing error drops the client, a bad message is
// refused; either way the daemon goes on serving.
TEST(UbusdBus, MalformedMessagesAreRefusedOrDropTheSender)
{
	Bytes oversize = msg(PING, 1, 0, {});
	// Bytes 8 to 11 are the root's header, with the length in the last three, high byte first. It
	// is refused on the announcement alone, before any of the body arrives.
	oversize[9] = 0x10; // root raw length 0x100004: padded past 1 MiB
	oversize[11] = 0x04;
	Bytes extended_root = msg(PING, 1, 0, {});
	extended_root[8] = 0x80;
	Bytes past_root = msg(LOOKUP, 1, 0, {});
	Bytes tail = from_hex("02000010 74657374");
	past_root.insert(past_root.end(), tail.begin(), tail.end());
	// The root length counts its own 4-byte header, so 4 + 8 = 12. Left at 4, the tail would be
	// taken for the start of another message instead of a bad attribute.
	past_root[11] = 12; // the root holds the 8 bytes, the attribute claims 16

	struct Case {
		const char *label;
		Bytes input;
		// What bus_feed returns: -1 when the stream can no longer be split into messages, 0
		// otherwise. With 0 and no replies, the input is an incomplete message still being waited
		// for.
		int rc;
		std::vector<std::string> replies;
	} cases[] = {
		{"root shorter than its header", from_hex("00030001 00000000 00000002"), -1, {}},
		{"oversize announcement", oversize, -1, {}},
		{"truncated root waits for the rest", from_hex("00030001 00000000 00000010 02000008"), 0, {}},
		{"root with the extended bit", extended_root, 0, {"00010001 00000000 0000000c 01000008 00000002"}},
		{"attribute past the root", past_root, 0, {"00010001 00000000 0000000c 01000008 00000002"}},
		{"string without its NUL", msg(LOOKUP, 1, 0, {attr(A_OBJPATH, {'t', 'e', 's', 't'})}), 0,
		 {"00010001 00000000 0000000c 01000008 00000002"}},
		{"int32 of two bytes", msg(INVOKE, 1, 0, {attr(A_OBJID, {0, 1}), str_attr(A_METHOD, "x")}), 0,
		 {"00010001 00000000 0000000c 01000008 00000002"}},
		{"unknown type", msg(200, 1, 0, {}), 0, {"00010001 00000000 0000000c 01000008 00000001"}},
		// as in OpenWrt's daemon: not a reason to refuse, the path after it counts
		{"attribute shorter than its header is passed over",
		 msg(LOOKUP, 1, 0, {from_hex("02000002"), str_attr(A_OBJPATH, "nope")}), 0,
		 {"00010001 00000000 0000000c 01000008 00000004"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		BusFixture f;
		uint32_t bad = f.connect(), good = f.connect();
		EXPECT_EQ(f.feed(bad, c.input), c.rc);
		EXPECT_EQ(f.take(bad), c.replies);
		// bus_feed only reports the framing error; removing the client is left to its caller.
		if (c.rc < 0)
			ubusd::bus_remove_client(f.bus, bad);
		f.feed(good, msg(PING, 2, 0, {}));
		// The echo and its status: the other client is served as before.
		EXPECT_EQ(f.take(good).size(), 2u);
	}
}

TEST(UbusdBus, MessagesArriveInAnyPieces)
{
	BusFixture f;
	uint32_t a = f.connect();
	Bytes two = msg(PING, 1, 0, {str_attr(A_OBJPATH, "abc")});
	Bytes second = msg(PING, 2, 0, {});
	two.insert(two.end(), second.begin(), second.end());
	// One byte at a time puts a break at each possible place, inside headers, lengths and strings
	// and between the two messages. Each ping then yields an echo and a status, four messages in
	// all.
	for (uint8_t byte : two)
		EXPECT_EQ(ubusd::bus_feed(f.bus, a, &byte, 1), 0);
	EXPECT_EQ(f.take(a).size(), 4u);
}

TEST(UbusdBus, AFullQueueDropsWhatOthersSendButNeverOwnReplies)
{
	BusFixture f;
	uint32_t slow = f.connect(), caller = f.connect();
	uint32_t obj = f.add(slow, "test");
	Bytes call = msg(INVOKE, 1, obj,
			 {u32_attr(A_OBJID, obj), str_attr(A_METHOD, "echo"), attr(A_DATA, Bytes(4000, 0x55))});
	// 600 calls of over 4000 bytes come to more than 2.4 MB, well past what the queue of an owner
	// that reads nothing may hold.
	for (int i = 0; i < 600; i++)
		f.feed(caller, call);
	Client &c = f.bus.clients.at(slow);
	EXPECT_LE(c.out_bytes, ubusd::kMaxQueued);
	EXPECT_GT(c.dropped, 0u);
	EXPECT_TRUE(f.take(caller).empty()); // calls wait for the owner, not refused

	// its own requests are still answered in full, past the limit, and
	// then the daemon reads no more of them until it catches up
	size_t before = c.out.size();
	// The echo and the status are both queued although the queue is already near its limit, since
	// the limit applies to what other clients send.
	f.feed(slow, msg(PING, 2, 0, {attr(A_DATA, Bytes(8000, 0x55))}));
	EXPECT_EQ(c.out.size(), before + 2);
	EXPECT_FALSE(ubusd::bus_wants_input(c));
	f.take(slow);
	EXPECT_TRUE(ubusd::bus_wants_input(c));
}

TEST(UbusdBus, RequestsPastAFullQueueWaitUntilItDrains)
{
	BusFixture f;
	uint32_t a = f.connect();
	// many small requests in one read: a lookup of all gets 101 replies,
	// about 6 MB for all of them
	for (int i = 0; i < 100; i++)
		f.add(a, ("obj." + std::to_string(i)).c_str());
	constexpr int kRequests = 1000;
	Bytes burst;
	for (int i = 1; i <= kRequests; i++) {
		Bytes m = msg(LOOKUP, uint16_t(i), 0, {});
		burst.insert(burst.end(), m.begin(), m.end());
	}
	ASSERT_EQ(f.feed(a, burst), 0);
	Client &c = f.bus.clients.at(a);
	size_t one_reply = 0;
	std::vector<std::string> got;
	// The cap on rounds ends the loop if feeding stops making progress; the count after it then
	// fails instead of the test hanging.
	for (int rounds = 0; got.size() < size_t(kRequests) * 101 && rounds < kRequests; rounds++) {
		if (rounds == 0) {
			// Holds all that the first feed queued. Each round is then bounded by the limit plus
			// this amount.
			one_reply = c.out_bytes; // the first of them may pass the limit, no more
			EXPECT_TRUE(c.held);
		}
		EXPECT_LT(c.out_bytes, ubusd::kMaxQueued + one_reply);
		auto out = f.take(a);
		got.insert(got.end(), out.begin(), out.end());
		// Feeding no bytes makes the daemon go on with the requests it holds; emptying the queue
		// does not by itself restart them.
		ASSERT_EQ(ubusd::bus_feed(f.bus, a, nullptr, 0), 0);
	}
	ASSERT_EQ(got.size(), size_t(kRequests) * 101);
	EXPECT_FALSE(c.held);
	// Each lookup gives 100 objects and a status, so request i ends at index i * 101 - 1: 100 for
	// the first, 33733 for request 334.
	for (int i = 1; i <= kRequests; i += 333) // in order, each one complete
		EXPECT_EQ(got[size_t(i) * 101 - 1], f.status(uint16_t(i), 0, 0)) << i;
}

} // namespace
