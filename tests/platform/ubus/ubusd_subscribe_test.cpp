// The daemon's subscriptions without sockets: SUBSCRIBE, UNSUBSCRIBE and
// NOTIFY answered as OpenWrt's daemon answers them (the expectations come
// from traces of it), what the publisher and the subscribers are told when
// objects come and go, and a stalled subscriber's bounded queue.
#include <gtest/gtest.h>

#include "bus_fixture.h"

using namespace ubus_test;

namespace {

// A publisher P with "pub" and "pub2", a subscriber S with two subscriber
// objects, another client O with one.
struct World : BusFixture {
	uint32_t P, S, O, pub, pub2, sub, sub2, osub;

	World()
	{
		P = connect();
		S = connect();
		O = connect();
		pub = add(P, "pub");
		pub2 = add(P, "pub2");
		sub = add_subscriber(S);
		sub2 = add_subscriber(S);
		osub = add_subscriber(O);
	}

	// An object without path or signature, as libubus registers a subscriber.
	uint32_t add_subscriber(uint32_t client)
	{
		feed(client, msg(ADD_OBJECT, 1, 0, {}));
		take(client);
		return next - 1;
	}

	std::string active(uint16_t seq, uint32_t obj, uint8_t on)
	{
		return to_hex(msg(NOTIFY, seq, 0, {u32_attr(A_OBJID, obj), u8_attr(A_ACTIVE, on)}));
	}

	std::string unsubscribed(uint16_t seq, uint32_t subscriber, uint32_t target)
	{
		return to_hex(msg(UNSUBSCRIBE, seq, 0, {u32_attr(A_OBJID, subscriber), u32_attr(A_TARGET, target)}));
	}

	Bytes pair(uint8_t type, uint16_t seq, uint32_t subscriber, uint32_t target)
	{
		return msg(type, seq, 0, {u32_attr(A_OBJID, subscriber), u32_attr(A_TARGET, target)});
	}

	// The publisher's status for a notification that waits for answers.
	std::string listed(uint16_t seq, uint32_t obj, const std::vector<uint32_t> &subs)
	{
		Bytes list;
		for (uint32_t id : subs) {
			Bytes one = u32_attr(0, id);
			list.insert(list.end(), one.begin(), one.end());
		}
		return to_hex(msg(STATUS, seq, obj,
				  {u32_attr(A_OBJID, obj), attr(A_SUBSCRIBERS, list), u32_attr(A_STATUS, 0)}));
	}
};

// Each row runs on the state the rows before it left.
TEST(UbusdSubscribe, SubscriptionsAreCheckedAndCountedAsByOpenWrt)
{
	World w;
	const uint32_t unknown = 0x1234;
	struct Case {
		const char *label;
		uint8_t type;
		uint32_t from, subscriber, target;
		uint32_t status;
		std::vector<std::string> owner_hears; // the target's owner, when it is not `from`
	} cases[] = {
		{"unknown subscriber", SUBSCRIBE, w.S, unknown, w.pub, 4, {}},
		{"subscriber of another client", SUBSCRIBE, w.S, w.osub, w.pub, 2, {}},
		{"another's subscriber, unknown target", SUBSCRIBE, w.S, w.osub, unknown, 2, {}},
		{"unknown target", SUBSCRIBE, w.S, w.sub, unknown, 4, {}},
		{"a client's own object", SUBSCRIBE, w.P, w.pub2, w.pub, 2, {}},
		{"first subscriber", SUBSCRIBE, w.S, w.sub, w.pub, 0, {w.active(1, w.pub, 1)}},
		{"the same again counts twice", SUBSCRIBE, w.S, w.sub, w.pub, 0, {}},
		{"second subscriber", SUBSCRIBE, w.S, w.sub2, w.pub, 0, {}},
		{"a subscriber of a subscriber", SUBSCRIBE, w.O, w.osub, w.sub, 0, {w.active(1, w.sub, 1)}},
		{"not subscribed to it", UNSUBSCRIBE, w.S, w.sub2, w.pub2, 4, {}},
		{"another's subscriber", UNSUBSCRIBE, w.S, w.osub, w.pub, 2, {}},
		{"unknown subscriber", UNSUBSCRIBE, w.S, unknown, w.pub, 4, {}},
		{"one's own object, never subscribed", UNSUBSCRIBE, w.P, w.pub2, w.pub, 4, {}},
		{"one of two", UNSUBSCRIBE, w.S, w.sub2, w.pub, 0, {}},
		{"first of the doubled", UNSUBSCRIBE, w.S, w.sub, w.pub, 0, {}},
		{"the last", UNSUBSCRIBE, w.S, w.sub, w.pub, 0, {w.active(2, w.pub, 0)}},
		{"none left", UNSUBSCRIBE, w.S, w.sub, w.pub, 4, {}},
		{"gained again", SUBSCRIBE, w.S, w.sub, w.pub, 0, {w.active(3, w.pub, 1)}},
	};
	uint16_t seq = 10;
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		w.feed(c.from, w.pair(c.type, seq, c.subscriber, c.target));
		EXPECT_EQ(w.take(c.from), std::vector<std::string>{w.status(seq, 0, c.status)});
		uint32_t owner = c.target == w.sub ? w.S : w.P;
		if (owner != c.from) {
			EXPECT_EQ(w.take(owner), c.owner_hears);
		}
		seq++;
	}
	// either id missing
	for (auto &attrs : {std::vector<Bytes>{}, {u32_attr(A_OBJID, w.sub)}, {u32_attr(A_TARGET, w.pub)}})
		for (uint8_t type : {SUBSCRIBE, UNSUBSCRIBE}) {
			w.feed(w.S, msg(type, 99, 0, attrs));
			EXPECT_EQ(w.take(w.S), std::vector<std::string>{w.status(99, 0, 2)});
		}
}

TEST(UbusdSubscribe, NotificationsReachEverySubscriberNewestFirst)
{
	World w;
	w.feed(w.S, w.pair(SUBSCRIBE, 2, w.sub, w.pub));
	w.feed(w.O, w.pair(SUBSCRIBE, 2, w.osub, w.pub));
	w.take(w.S);
	w.take(w.O);
	w.take(w.P);
	Bytes data = attr(A_DATA, from_hex("8300000a 00017300 78000000"));
	auto passed_on = [&](uint16_t seq, uint32_t subscriber, bool no_reply) {
		std::vector<Bytes> attrs;
		if (no_reply)
			attrs.push_back(u8_attr(A_NO_REPLY, 1));
		for (const Bytes &a : {u32_attr(A_OBJID, subscriber), str_attr(A_METHOD, "ev"), str_attr(A_USER, "root"),
				       str_attr(A_GROUP, "root"), data})
			attrs.push_back(a);
		return std::vector<std::string>{to_hex(msg(INVOKE, seq, w.P, attrs))};
	};

	// answers wanted: the publisher gets the list to wait for
	w.feed(w.P, msg(NOTIFY, 5, w.pub, {u32_attr(A_OBJID, w.pub), str_attr(A_METHOD, "ev"), data}));
	EXPECT_EQ(w.take(w.P), std::vector<std::string>{w.listed(5, w.pub, {w.osub, w.sub})});
	EXPECT_EQ(w.take(w.O), passed_on(5, w.osub, false));
	EXPECT_EQ(w.take(w.S), passed_on(5, w.sub, false));
	// a subscriber's answer reaches the publisher, from the subscriber
	w.feed(w.S, msg(STATUS, 5, w.P, {u32_attr(A_STATUS, 3), u32_attr(A_OBJID, w.sub)}));
	EXPECT_EQ(w.take(w.P), std::vector<std::string>{
				       to_hex(msg(STATUS, 5, w.sub, {u32_attr(A_STATUS, 3), u32_attr(A_OBJID, w.sub)}))});

	// fire-and-forget: no status for the publisher, NO_REPLY passed on first
	for (uint8_t flag : {1, 2}) {
		w.feed(w.P, msg(NOTIFY, 6, w.pub,
				{u32_attr(A_OBJID, w.pub), str_attr(A_METHOD, "ev"), data, u8_attr(A_NO_REPLY, flag)}));
		EXPECT_TRUE(w.take(w.P).empty());
		EXPECT_EQ(w.take(w.S), passed_on(6, w.sub, true));
		w.take(w.O);
	}
	// nobody subscribes to pub2: an empty list; NO_REPLY 0 asks for answers
	w.feed(w.P, msg(NOTIFY, 7, w.pub2,
			{u32_attr(A_OBJID, w.pub2), str_attr(A_METHOD, "ev"), u8_attr(A_NO_REPLY, 0)}));
	EXPECT_EQ(w.take(w.P), std::vector<std::string>{w.listed(7, w.pub2, {})});

	// refusals are answered whether or not an answer was asked for
	struct Case {
		const char *label;
		uint32_t from;
		std::vector<Bytes> attrs;
		uint32_t status;
	} cases[] = {
		{"no object", w.P, {str_attr(A_METHOD, "ev")}, 2},
		{"no type", w.P, {u32_attr(A_OBJID, w.pub)}, 2},
		{"unknown object", w.P, {u32_attr(A_OBJID, 0x1234), str_attr(A_METHOD, "ev")}, 4},
		{"another's object", w.O, {u32_attr(A_OBJID, w.pub), str_attr(A_METHOD, "ev")}, 6},
	};
	for (auto &c : cases)
		for (bool no_reply : {false, true}) {
			SCOPED_TRACE(std::string(c.label) + (no_reply ? ", no reply" : ""));
			std::vector<Bytes> attrs = c.attrs;
			if (no_reply)
				attrs.push_back(u8_attr(A_NO_REPLY, 1));
			w.feed(c.from, msg(NOTIFY, 8, w.pub, attrs));
			EXPECT_EQ(w.take(c.from), std::vector<std::string>{w.status(8, w.pub, c.status)});
			EXPECT_TRUE(w.take(w.S).empty());
		}
}

TEST(UbusdSubscribe, RemovalEndsSubscriptionsAndTellsBothSides)
{
	World w;
	w.feed(w.S, w.pair(SUBSCRIBE, 2, w.sub, w.pub));
	w.feed(w.S, w.pair(SUBSCRIBE, 3, w.sub, w.pub)); // twice
	w.feed(w.S, w.pair(SUBSCRIBE, 4, w.sub2, w.pub2));
	w.feed(w.O, w.pair(SUBSCRIBE, 2, w.osub, w.pub2));
	w.take(w.S);
	w.take(w.O);
	w.take(w.P);

	// the publisher withdraws pub: the news comes between data and status
	uint32_t type = w.bus.objects.at(w.pub).type;
	w.feed(w.P, msg(REMOVE_OBJECT, 9, 0, {u32_attr(A_OBJID, w.pub)}));
	EXPECT_EQ(w.take(w.P),
		  (std::vector<std::string>{
			  to_hex(msg(DATA, 9, 0, {u32_attr(A_OBJID, w.pub), u32_attr(A_OBJTYPE, type)})),
			  w.active(2, w.pub, 0), w.status(9, 0, 0)}));
	EXPECT_EQ(w.take(w.S), (std::vector<std::string>{w.unsubscribed(1, w.sub, w.pub),
							 w.unsubscribed(2, w.sub, w.pub)}));
	EXPECT_TRUE(w.bus.objects.at(w.sub).targets.empty());

	// a subscriber object withdrawn: pub2 keeps the other one
	w.feed(w.S, msg(REMOVE_OBJECT, 10, 0, {u32_attr(A_OBJID, w.sub2)}));
	EXPECT_EQ(w.take(w.S).size(), 2u);
	EXPECT_TRUE(w.take(w.P).empty());
	// the last one's client dies
	ubusd::bus_remove_client(w.bus, w.O);
	EXPECT_EQ(w.take(w.P), std::vector<std::string>{w.active(2, w.pub2, 0)});
	EXPECT_TRUE(w.bus.objects.at(w.pub2).subscribers.empty());

	// the publisher dies with a subscriber on pub2
	w.feed(w.S, w.pair(SUBSCRIBE, 11, w.sub, w.pub2));
	w.take(w.S);
	ubusd::bus_remove_client(w.bus, w.P);
	EXPECT_EQ(w.take(w.S), std::vector<std::string>{w.unsubscribed(3, w.sub, w.pub2)});
	EXPECT_TRUE(w.bus.objects.at(w.sub).targets.empty());
}

TEST(UbusdSubscribe, AStalledSubscriberLosesTheNewestAndHoldsNobodyUp)
{
	World w;
	w.feed(w.S, w.pair(SUBSCRIBE, 2, w.sub, w.pub));
	w.take(w.S);
	w.take(w.P);
	Bytes notify_one = msg(NOTIFY, 1, w.pub,
			       {u32_attr(A_OBJID, w.pub), str_attr(A_METHOD, "ev"),
				attr(A_DATA, Bytes(1000, 0x55)), u8_attr(A_NO_REPLY, 1)});
	const int sent = 2000; // about 2 MB for the subscriber, which reads nothing
	for (int i = 0; i < sent; i++) {
		notify_one[2] = uint8_t(i >> 8);
		notify_one[3] = uint8_t(i);
		ASSERT_EQ(w.feed(w.P, notify_one), 0);
	}
	ubusd::Client &s = w.bus.clients.at(w.S);
	EXPECT_LE(s.out_bytes, ubusd::kMaxQueued);
	EXPECT_GT(s.dropped, 0u);
	EXPECT_EQ(s.out.size() + s.dropped, size_t(sent));
	// what is kept is the oldest, in order
	auto kept = w.take(w.S);
	for (size_t i = 0; i < kept.size(); i += 97)
		EXPECT_EQ(kept[i].substr(4, 4), to_hex(Bytes{uint8_t(i >> 8), uint8_t(i)})) << i;
	// the publisher was served throughout and still is
	EXPECT_TRUE(ubusd::bus_wants_input(w.bus.clients.at(w.P)));
	w.feed(w.P, msg(PING, 3, 0, {}));
	EXPECT_EQ(w.take(w.P).size(), 2u);
}

} // namespace
