// libubus's notifications against a scripted daemon: the exact bytes a
// publisher and a subscriber write (as OpenWrt's library writes them, from
// traces of it), and what each takes from the daemon. The daemon's answers
// are written before the call that waits for them, so no thread is needed.
#include <gtest/gtest.h>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <thread>

#include "fake_daemon.h"
#include "ubusd_msg.h"

using namespace ubus_test;

namespace {

constexpr uint32_t kObj = 0x5000, kSub = 0x7000, kClient = 0xabc, kPublisherClient = 0xdef;

int noop(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
	 struct blob_attr *)
{
	return 0;
}
constexpr struct ubus_method kMethods[] = {UBUS_METHOD_NOARG("x", noop)};
struct ubus_object_type kType = UBUS_OBJECT_TYPE("pub", kMethods);

// A context connected to the scripted daemon.
struct Scripted {
	FakeDaemon fake;
	struct ubus_context ctx;

	Scripted()
	{
		std::thread t([&] { fake.accept_with_hello(kClient); });
		EXPECT_EQ(ubus_connect_ctx(&ctx, fake.path.c_str()), 0);
		t.join();
		ubus_add_uloop(&ctx);
	}
	~Scripted() { ubus_shutdown(&ctx); }

	// Queues the daemon's answer to request seq: optional DATA, then STATUS.
	void answer(uint16_t seq, uint32_t status, std::vector<Bytes> data = {})
	{
		if (!data.empty())
			fake.send_bytes(msg(DATA, seq, 0, data));
		fake.send_bytes(msg(STATUS, seq, 0, {u32_attr(A_STATUS, status)}));
	}

	// Turns the loop until cond holds (a guard of 2 s against a hang).
	template <class F> bool loop_until(F cond)
	{
		for (int i = 0; i < 40 && !cond(); i++)
			uloop_run_timeout(50);
		return cond();
	}
};

// {"i": 0, "s": "x"}: the arguments of the traced notifications.
Bytes data_is()
{
	return from_hex("8500000c 00016900 00000000 8300000a 00017300 78000000");
}

struct blob_attr *data_is_blob(struct blob_buf &b)
{
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "i", 0);
	blobmsg_add_string(&b, "s", "x");
	return b.head;
}

struct Published : Scripted {
	struct ubus_object obj = {};
	struct blob_buf b = {};

	Published()
	{
		obj.name = "pub";
		obj.type = &kType;
		obj.methods = kMethods;
		obj.n_methods = 1;
		answer(1, 0, {u32_attr(A_OBJID, kObj), u32_attr(A_OBJTYPE, 0x6000)});
		EXPECT_EQ(ubus_add_object(&ctx, &obj), 0);
		fake.read_msg();
	}
	~Published() { blob_buf_free(&b); }

	// The daemon's answer to a notification: the subscribers to wait for.
	void accept_notification(uint16_t seq, const std::vector<uint32_t> &subs, uint32_t status = 0)
	{
		Bytes list;
		for (uint32_t id : subs) {
			Bytes one = u32_attr(0, id);
			list.insert(list.end(), one.begin(), one.end());
		}
		fake.send_bytes(msg(STATUS, seq, kObj,
				    {u32_attr(A_OBJID, kObj), attr(A_SUBSCRIBERS, list),
				     u32_attr(A_STATUS, status)}));
	}

	// A subscriber's answer, passed on by the daemon.
	void subscriber_answers(uint16_t seq, uint32_t sub, uint32_t status)
	{
		fake.send_bytes(msg(STATUS, seq, sub, {u32_attr(A_STATUS, status), u32_attr(A_OBJID, sub)}));
	}
};

TEST(UbusNotifyLib, FireAndForgetWritesOneMessageAndWaitsForNothing)
{
	Published p;
	struct Case {
		const char *label;
		bool with_data;
		std::string written;
	} cases[] = {
		{"with data", true,
		 "000a0002 00005000 00000038 03000008 00005000 04000006 61000000 0700001c "
		 "8500000c 00016900 00000000 8300000a 00017300 78000000 0a000005 01000000"},
		// NULL sends empty arguments
		{"without", false,
		 "000a0003 00005000 00000020 03000008 00005000 04000006 61000000 07000004 0a000005 01000000"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		// nobody answers: it must return without reading
		EXPECT_EQ(ubus_notify(&p.ctx, &p.obj, "a", c.with_data ? data_is_blob(p.b) : nullptr, -1), 0);
		EXPECT_EQ(p.fake.read_msg(), c.written);
	}
	// sent whether or not anyone subscribes, as OpenWrt's library does
	EXPECT_FALSE(p.obj.has_subscribers);
}

TEST(UbusNotifyLib, WaitingNotificationTakesEverySubscribersAnswer)
{
	Published p;
	// the daemon lists two subscribers, newest first; one answers 3
	p.accept_notification(2, {0x7002, 0x7001});
	p.subscriber_answers(2, 0x7001, 3);
	p.subscriber_answers(2, 0x7002, 0);
	EXPECT_EQ(ubus_notify(&p.ctx, &p.obj, "b", data_is_blob(p.b), 0), 0);
	EXPECT_EQ(p.fake.read_msg(), "000a0002 00005000 00000030 03000008 00005000 04000006 62000000 0700001c "
				     "8500000c 00016900 00000000 8300000a 00017300 78000000");

	// one that never answers: a positive timeout ends the wait
	p.accept_notification(3, {0x7002, 0x7001});
	p.subscriber_answers(3, 0x7002, 0);
	EXPECT_EQ(ubus_notify(&p.ctx, &p.obj, "c", nullptr, 100), UBUS_STATUS_TIMEOUT);
	// its late answer is dropped, and the next notification is unaffected
	p.subscriber_answers(3, 0x7001, 0);
	p.accept_notification(4, {});
	EXPECT_EQ(ubus_notify(&p.ctx, &p.obj, "d", nullptr, 0), 0);

	// a refusal of the daemon is reported (OpenWrt's library returns 0)
	uint16_t seq = 5;
	for (uint32_t refusal : {UBUS_STATUS_NOT_FOUND, UBUS_STATUS_PERMISSION_DENIED}) {
		SCOPED_TRACE(refusal);
		p.fake.send_bytes(msg(STATUS, seq++, kObj, {u32_attr(A_STATUS, refusal)}));
		EXPECT_EQ(ubus_notify(&p.ctx, &p.obj, "e", nullptr, 0), int(refusal));
	}
}

// The request form, step by step: which callback runs when, with what.
struct Recorder {
	struct ubus_notify_request nreq;
	std::vector<std::pair<int, int>> statuses, completions;
	int replies = 0;
};

Recorder *recorder_of(struct ubus_notify_request *r)
{
	return static_cast<Recorder *>(r->req.priv);
}

// After ubus_notify_async, which starts the request afresh.
void record(Recorder &r)
{
	r.nreq.req.priv = &r;
	r.nreq.status_cb = [](struct ubus_notify_request *n, int idx, int ret) {
		recorder_of(n)->statuses.emplace_back(idx, ret);
	};
	r.nreq.complete_cb = [](struct ubus_notify_request *n, int idx, int ret) {
		recorder_of(n)->completions.emplace_back(idx, ret);
	};
	r.nreq.data_cb = [](struct ubus_notify_request *n, int, struct blob_attr *) { recorder_of(n)->replies++; };
}

TEST(UbusNotifyLib, RequestFormReportsEachAnswerThenCompletesOnce)
{
	Published p;
	Recorder r;
	ASSERT_EQ(ubus_notify_async(&p.ctx, &p.obj, "f", nullptr, &r.nreq), 0);
	record(r);
	ubus_complete_request_async(&p.ctx, &r.nreq.req);
	p.fake.read_msg();
	EXPECT_EQ(r.nreq.id[0], kObj);
	EXPECT_EQ(r.nreq.pending, 1u); // the daemon's answer

	p.accept_notification(2, {0x7002, 0x7001});
	ASSERT_TRUE(p.loop_until([&] { return r.nreq.pending == 6u; }));
	EXPECT_EQ(r.nreq.id[1], 0x7002u);
	EXPECT_EQ(r.nreq.id[2], 0x7001u);
	// a reply a subscriber sends reaches data_cb
	p.fake.send_bytes(msg(DATA, 2, 0x7001, {u32_attr(A_OBJID, 0x7001), attr(A_DATA, data_is())}));
	p.subscriber_answers(2, 0x7001, 3);
	ASSERT_TRUE(p.loop_until([&] { return !r.statuses.empty(); }));
	EXPECT_EQ(r.replies, 1);
	EXPECT_EQ(r.statuses, (std::vector<std::pair<int, int>>{{2, 3}}));
	EXPECT_TRUE(r.completions.empty());
	p.subscriber_answers(2, 0x7001, 0); // answered already: not counted twice
	p.subscriber_answers(2, 0x7002, 0);
	ASSERT_TRUE(p.loop_until([&] { return !r.completions.empty(); }));
	EXPECT_EQ(r.statuses, (std::vector<std::pair<int, int>>{{2, 3}, {1, 0}}));
	EXPECT_EQ(r.completions, (std::vector<std::pair<int, int>>{{0, 0}}));

	// no subscribers: complete at once; a time-out completes too
	struct Case {
		const char *label;
		std::vector<uint32_t> subs;
		int timeout, rc;
	} cases[] = {
		{"nobody subscribes", {}, 0, 0},
		{"a subscriber never answers", {0x7001}, 50, UBUS_STATUS_TIMEOUT},
	};
	uint16_t seq = 3;
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		Recorder q;
		ASSERT_EQ(ubus_notify_async(&p.ctx, &p.obj, "g", nullptr, &q.nreq), 0);
		record(q);
		p.accept_notification(seq++, c.subs);
		EXPECT_EQ(ubus_complete_request(&p.ctx, &q.nreq.req, c.timeout), c.rc);
		EXPECT_EQ(q.completions, (std::vector<std::pair<int, int>>{{0, 0}}));
		p.fake.read_msg();
	}
}

TEST(UbusNotifyLib, OnlyTheSixteenNewestSubscribersAreWaitedFor)
{
	Published p;
	Recorder r;
	ASSERT_EQ(ubus_notify_async(&p.ctx, &p.obj, "h", nullptr, &r.nreq), 0);
	std::vector<uint32_t> subs;
	for (uint32_t i = 0; i < 20; i++)
		subs.push_back(0x7100 + i);
	p.accept_notification(2, subs);
	for (uint32_t i = 0; i < UBUS_MAX_NOTIFY_PEERS; i++)
		p.subscriber_answers(2, 0x7100 + i, 0);
	record(r);
	EXPECT_EQ(ubus_complete_request(&p.ctx, &r.nreq.req, 2000), 0);
	EXPECT_EQ(r.statuses.size(), size_t(UBUS_MAX_NOTIFY_PEERS));
	EXPECT_EQ(r.nreq.id[UBUS_MAX_NOTIFY_PEERS], 0x710fu);
}

TEST(UbusNotifyLib, PublisherHearsWhenItGainsAndLosesSubscribers)
{
	Published p;
	static int calls;
	calls = 0;
	p.obj.subscribe_cb = [](struct ubus_context *, struct ubus_object *) { calls++; };
	struct Case {
		uint8_t active;
		bool has;
	} cases[] = {{1, true}, {0, false}};
	uint16_t seq = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(int(c.active));
		int before = calls;
		p.fake.send_bytes(msg(NOTIFY, seq++, 0, {u32_attr(A_OBJID, kObj), u8_attr(A_ACTIVE, c.active)}));
		ASSERT_TRUE(p.loop_until([&] { return calls == before + 1; }));
		EXPECT_EQ(p.obj.has_subscribers, c.has);
	}

	// while a synchronous call waits, the news waits for the loop too
	p.fake.send_bytes(msg(NOTIFY, seq++, 0, {u32_attr(A_OBJID, kObj), u8_attr(A_ACTIVE, 1)}));
	p.fake.send_bytes(msg(STATUS, 2, 0x1234, {u32_attr(A_STATUS, 0), u32_attr(A_OBJID, 0x1234)}));
	EXPECT_EQ(ubus_invoke(&p.ctx, 0x1234, "y", nullptr, nullptr, nullptr, 2000), 0);
	EXPECT_EQ(calls, 2);
	ASSERT_TRUE(p.loop_until([&] { return calls == 3; }));
	EXPECT_TRUE(p.obj.has_subscribers);
}

struct Subscribed : Scripted {
	struct ubus_subscriber sub = {};
	std::vector<std::string> heard; // "TYPE JSON"
	std::vector<uint32_t> gone;
	int answer_with = 0;

	// The callbacks' way back (the subscriber has no pointer of the user's).
	static Subscribed *&current()
	{
		static Subscribed *s;
		return s;
	}
	static Subscribed *self(struct ubus_object *) { return current(); }

	Subscribed()
	{
		current() = this;
		sub.cb = [](struct ubus_context *, struct ubus_object *obj, struct ubus_request_data *,
			    const char *type, struct blob_attr *m) {
			char *json = blobmsg_format_json(m, true);
			self(obj)->heard.push_back(std::string(type) + " " + json);
			free(json);
			return self(obj)->answer_with;
		};
		sub.remove_cb = [](struct ubus_context *, struct ubus_subscriber *s, uint32_t id) {
			self(&s->obj)->gone.push_back(id);
		};
		answer(1, 0, {u32_attr(A_OBJID, kSub)});
		EXPECT_EQ(ubus_register_subscriber(&ctx, &sub), 0);
		// an object without path or signature
		EXPECT_EQ(fake.read_msg(), "00060001 00000000 00000004");
		EXPECT_EQ(sub.obj.id, kSub);
	}

	// A notification as the daemon passes it on (attributes in its order).
	Bytes notification(uint16_t seq, const char *type, bool no_reply, bool with_data = true)
	{
		std::vector<Bytes> attrs;
		if (no_reply)
			attrs.push_back(u8_attr(A_NO_REPLY, 1));
		attrs.push_back(u32_attr(A_OBJID, kSub));
		attrs.push_back(str_attr(A_METHOD, type));
		attrs.push_back(str_attr(A_USER, "root"));
		attrs.push_back(str_attr(A_GROUP, "root"));
		if (with_data)
			attrs.push_back(attr(A_DATA, data_is()));
		return msg(INVOKE, seq, kPublisherClient, attrs);
	}
};

TEST(UbusNotifyLib, SubscriberRegistersSubscribesAndUnsubscribes)
{
	Subscribed s;
	struct Case {
		const char *label;
		std::function<int()> call;
		uint32_t answer;
		std::string written;
	} cases[] = {
		{"subscribe", [&] { return ubus_subscribe(&s.ctx, &s.sub, kObj); }, 0,
		 "00080002 00000000 00000014 03000008 00007000 08000008 00005000"},
		{"subscribe to an unknown object", [&] { return ubus_subscribe(&s.ctx, &s.sub, 0x5001); }, 4,
		 "00080003 00000000 00000014 03000008 00007000 08000008 00005001"},
		{"unsubscribe", [&] { return ubus_unsubscribe(&s.ctx, &s.sub, kObj); }, 0,
		 "00090004 00000000 00000014 03000008 00007000 08000008 00005000"},
	};
	uint16_t seq = 2;
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		s.answer(seq++, c.answer);
		EXPECT_EQ(c.call(), int(c.answer));
		EXPECT_EQ(s.fake.read_msg(), c.written);
	}

	// following objects as they appear needs bus events: refused plainly
	struct ubus_subscriber auto_sub = {};
	auto_sub.new_obj_cb = [](struct ubus_context *, struct ubus_subscriber *, const char *) { return true; };
	EXPECT_EQ(ubus_register_subscriber(&s.ctx, &auto_sub), UBUS_STATUS_NOT_SUPPORTED);
	EXPECT_FALSE(s.fake.readable());
}

TEST(UbusNotifyLib, SubscriberTakesNotificationsAndAnswersOnlyWhenAsked)
{
	Subscribed s;
	s.answer_with = 3;
	// without NO_REPLY the answer is the callback's result; with it none is
	// sent, so the next thing written answers the notification after it
	s.fake.send_bytes(s.notification(5, "quiet", true));
	s.fake.send_bytes(s.notification(6, "asked", false));
	ASSERT_TRUE(s.loop_until([&] { return s.heard.size() == 2; }));
	EXPECT_EQ(s.heard, (std::vector<std::string>{"quiet {\"i\":0,\"s\":\"x\"}", "asked {\"i\":0,\"s\":\"x\"}"}));
	EXPECT_EQ(s.fake.read_msg(), "00010006 00000def 00000014 01000008 00000003 03000008 00007000");

	// without arguments it never reaches the callback (as in OpenWrt's)
	s.fake.send_bytes(s.notification(7, "bare", false, false));
	ASSERT_TRUE(s.loop_until([&] { return s.fake.readable(); }));
	EXPECT_EQ(s.fake.read_msg(), "00010007 00000def 00000014 01000008 00000002 03000008 00007000");
	EXPECT_EQ(s.heard.size(), 2u);

	// an object subscribed to goes away
	s.fake.send_bytes(msg(UNSUBSCRIBE, 1, 0, {u32_attr(A_OBJID, kSub), u32_attr(A_TARGET, kObj)}));
	ASSERT_TRUE(s.loop_until([&] { return !s.gone.empty(); }));
	EXPECT_EQ(s.gone, std::vector<uint32_t>{kObj});
}

} // namespace
