// Notifications through the daemon as processes: `ubus subscribe`'s output
// and exit codes, a publisher hearing subscribers come and go, the
// fire-and-forget rule with a stopped subscriber, and the bound on what a
// stalled subscriber is queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "notify_proc.h"

using namespace ubus_test;

namespace {

class UbusNotify : public ::testing::Test {
protected:
	Child daemon;
	Talker publisher;
	std::vector<uint32_t> ids; // of pub, m1, m2, m3
	const std::string ubus = bin("ubus"), peer = test_bin("ubus_notify_peer");

	void SetUp() override
	{
		ASSERT_TRUE(start_daemon(daemon));
		ASSERT_TRUE(start_publisher(publisher, peer, {"pub", "m1", "m2", "m3"}, &ids));
	}

	std::string notify(const std::string &path, const std::string &args)
	{
		return call_line(ubus, path, "notify", args);
	}
};

TEST_F(UbusNotify, SubscribePrintsEachNotificationAtOnceAndOutlivesTheObject)
{
	Talker tool;
	ASSERT_TRUE(start_tool_subscriber(tool, publisher, ubus, {"pub", "m1"}));
	struct Case {
		const char *label;
		std::string args, line;
	} cases[] = {
		{"no data", R"({"type":"started"})", R"({ "started": {} })"},
		{"every type", R"({"type":"found","data":{"a":-5,"s":"x\"y\n","b":true,"d":1.5,"w":4294967296,"n":null}})",
		 R"({ "found": {"a":-5,"s":"x\"y\n","b":true,"d":1.500000,"w":4294967296,"n":null} })"},
		{"nested", R"({"type":"t","data":{"t":{"l":[1,"a",{}]}}})", R"({ "t": {"t":{"l":[1,"a",{}]}} })"},
		// the type is printed as it is
		{"odd type", R"({"type":"a\"b c"})", R"({ "a"b c": {} })"},
		{"waiting for the answer", R"({"type":"w","timeout":1000})", R"({ "w": {} })"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(notify("pub", c.args), R"({"rc":0,"failed":0})");
		EXPECT_EQ(tool.next(), c.line);
	}

	// the object goes away: the tool says nothing and goes on with the rest
	EXPECT_EQ(call_line(ubus, "pub", "remove"), "");
	EXPECT_EQ(publisher.next(), "removed pub 0");
	EXPECT_EQ(notify("m1", R"({"type":"still"})"), R"({"rc":0,"failed":0})");
	EXPECT_EQ(tool.next(), R"({ "still": {} })");
	EXPECT_EQ(tool.stop(SIGINT), 0);
}

TEST_F(UbusNotify, SubscribeRefusesWhatItCannotFollow)
{
	struct Case {
		const char *label;
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
		{"nothing to subscribe to", {"subscribe"}, 255, "You need to specify an object to subscribe to\n"},
		{"absent object", {"subscribe", "nope"}, 255, "Error while registering for event 'nope': Not found\n"},
		// OpenWrt's tool names the first object here, whichever failed
		{"absent second", {"subscribe", "pub", "nope"}, 255,
		 "Error while registering for event 'nope': Not found\n"},
		{"a time limit ends it quietly", {"-t", "1", "subscribe", "pub"}, 0, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		c.args.insert(c.args.begin(), ubus);
		Result r = run(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
	}
	EXPECT_EQ(daemon.stop(), 0);
	Result r = run({ubus, "subscribe", "pub"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "Failed to connect to ubus\n");
}

TEST_F(UbusNotify, PublisherHearsItsFirstSubscriberArriveAndItsLastLeave)
{
	Talker tool, sub;
	ASSERT_TRUE(start_tool_subscriber(tool, publisher, ubus, {"pub", "m1"}));
	// (the line for pub came before the one start_tool_subscriber waited for)
	ASSERT_TRUE(start_peer_subscriber(sub, peer, {"pub", "m2"}));
	EXPECT_EQ(publisher.next(), "subscribers m2 1"); // pub already had one
	// the peer unsubscribes from both when told to: pub keeps the tool
	EXPECT_EQ(notify("m2", R"({"type":"unsubscribe"})"), R"({"rc":0,"failed":0})");
	EXPECT_EQ(sub.next(), "unsubscribe {}");
	EXPECT_EQ(sub.next(), "unsubscribed 0");
	EXPECT_EQ(publisher.next(), "subscribers m2 0");
	// the last subscriber killed
	EXPECT_EQ(tool.stop(SIGKILL), 128 + SIGKILL);
	std::vector<std::string> lines = {publisher.next(), publisher.next()};
	std::sort(lines.begin(), lines.end());
	EXPECT_EQ(lines, (std::vector<std::string>{"subscribers m1 0", "subscribers pub 0"}));

	// a subscriber hears the object it follows go away
	Talker follower;
	ASSERT_TRUE(start_peer_subscriber(follower, peer, {"m3"}));
	EXPECT_EQ(publisher.next(), "subscribers m3 1");
	EXPECT_EQ(call_line(ubus, "m3", "remove"), "");
	EXPECT_EQ(publisher.next(), "removed m3 0");
	EXPECT_EQ(follower.next(), "gone " + hex32(ids[3]));
}

TEST_F(UbusNotify, AStoppedSubscriberHoldsUpOnlyWhoWaitsForIt)
{
	Talker stopped, awake;
	ASSERT_TRUE(start_peer_subscriber(stopped, peer, {"pub"}));
	ASSERT_TRUE(start_peer_subscriber(awake, peer, {"pub"}, {"-r", "3"}));
	ASSERT_TRUE(stop_child(stopped));

	// fire-and-forget returns at once, and the publisher answers calls
	EXPECT_EQ(notify("pub", R"({"type":"f","count":100})"), R"({"rc":0,"failed":0})");
	EXPECT_EQ(call_line(ubus, "pub", "ping"), R"({"pong":true})");
	// a time limit ends the wait for the stopped one
	EXPECT_EQ(notify("pub", R"({"type":"t","timeout":200})"), R"({"rc":7,"failed":1})");
	// timeout 0 waits for everyone: the call ends once the stopped one
	// answers, with both answers (the newest subscriber is idx 1)
	Talker waiting;
	ASSERT_TRUE(start_talker(waiting, {ubus, "-S", "call", "pub", "notify_async", R"({"type":"z"})"}));
	for (int i = 0; i < 101; i++)
		EXPECT_NE(awake.next(), "");
	EXPECT_EQ(awake.next(), "z {}");
	ASSERT_TRUE(resume_child(stopped));
	EXPECT_EQ(waiting.next(), R"({"rc":0,"done":0,"replies":0,"status":[[1,3],[2,0]],"completed":[0,0]})");
	EXPECT_EQ(waiting.wait(), 0);
	// nothing was lost for it meanwhile
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(stopped.next(), "f {}") << i;
	EXPECT_EQ(stopped.next(), "t {}");
	EXPECT_EQ(stopped.next(), "z {}");
}

TEST_F(UbusNotify, AStalledSubscriberIsQueuedAtMostAMebibyte)
{
	Talker tool;
	ASSERT_TRUE(start_tool_subscriber(tool, publisher, ubus, {"pub"}));
	const int sent = 20000;
	int got = stalled_delivery(tool, ubus, "pub", sent);
	EXPECT_GT(got, 0);
	EXPECT_LT(got, sent);
	std::printf("a stopped subscriber got %d of %d notifications\n", got, sent);
}

} // namespace
