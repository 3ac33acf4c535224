// Our bus against OpenWrt's own (RARU_OPENWRT_PREFIX): on each daemon, ours
// and OpenWrt's, with the test server (our libubus) attached, OpenWrt's ubus
// tool and ours must print the same for the same command, byte for byte and
// with the same exit status; notifications from a publisher on either
// library reach subscribers on either library and both tools alike.
// Skipped without the prefix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "notify_proc.h"

using namespace ubus_test;

namespace {

std::string prefix()
{
	const char *p = getenv("RARU_OPENWRT_PREFIX");
	return p ? p : "";
}

// Each command run by our tool and by OpenWrt's: the same output and status.
void expect_same_output(const std::string &ours, const std::string &theirs,
			const std::vector<std::vector<std::string>> &commands)
{
	for (const auto &command : commands) {
		std::string shown;
		for (const auto &a : command)
			shown += " " + a;
		SCOPED_TRACE("ubus" + shown);
		std::vector<std::string> a = command, b = command;
		a.insert(a.begin(), ours);
		b.insert(b.begin(), theirs);
		Result mine = run(a), real = run(b);
		EXPECT_EQ(mine.status, real.status);
		EXPECT_EQ(mine.out, real.out);
		EXPECT_EQ(mine.err, real.err);
	}
}

#define SKIP_WITHOUT_PREFIX()                                                                      \
	do {                                                                                       \
		if (prefix().empty())                                                              \
			GTEST_SKIP() << "RARU_OPENWRT_PREFIX is not set";                           \
		if (!getenv("RARU_SANDBOX"))                                                       \
			GTEST_SKIP() << "runs only inside tools/sandbox";                          \
	} while (0)

TEST(OpenWrtInterop, BothToolsPrintTheSameOnBothDaemons)
{
	SKIP_WITHOUT_PREFIX();
	const std::string ours = bin("ubus"), theirs = prefix() + "/bin/ubus";
	const std::vector<std::vector<std::string>> commands = {
		{"list"},
		{"list", "test*"},
		{"list", "nope"},
		{"-v", "list", "t*"},
		{"call", "test", "hello"},
		{"call", "test", "echo", "{\"a\": -5, \"s\": \"a\\\"b\\n\", \"b\": true}"},
		{"call", "test", "echo", "{\"w\": 4294967296, \"d\": 1.5, \"n\": null}"},
		{"call", "test", "echo", "{\"t\": {\"x\": 1, \"l\": [1, \"a\"]}}"},
		{"-S", "call", "test", "echo", "{\"a\": 1, \"s\": \"x\"}"},
		{"call", "test", "multi"},
		{"call", "test", "silent"},
		{"call", "test", "parse"},
		// (not status 2: on invalid arguments the tools print their usage,
		// and ours knows only list and call)
		{"call", "test", "fail", "{\"status\": 6}"},
		{"call", "test", "nope"},
		{"call", "nope", "hello"},
		{"call", "test", "echo", "not json"},
	};
	for (const std::string &daemon_path : {bin("ubusd"), prefix() + "/sbin/ubusd"}) {
		SCOPED_TRACE(daemon_path);
		Child daemon, server;
		uint32_t test_id = 0, trace_id = 0;
		ASSERT_TRUE(start_daemon_at(daemon, daemon_path));
		ASSERT_TRUE(start_server(server, &test_id, &trace_id));
		expect_same_output(ours, theirs, commands);
		EXPECT_EQ(server.stop(), 0);
		EXPECT_EQ(daemon.stop(), 0);
	}
}

std::vector<std::string> daemons()
{
	return {bin("ubusd"), prefix() + "/sbin/ubusd"};
}

// The notify peer built on OpenWrt's libubus (only with the prefix).
std::string their_peer()
{
	std::string p = test_bin("ubus_notify_peer_openwrt");
	return access(p.c_str(), X_OK) == 0 ? p : "";
}

// Every daemon with a publisher on either library; subscribed to it: both
// tools and a peer on either library (OpenWrt's answering 3). All four
// must take each notification alike, as OpenWrt's components among
// themselves do.
TEST(OpenWrtInterop, NotificationsCrossOurAndOpenWrtsComponents)
{
	SKIP_WITHOUT_PREFIX();
	if (their_peer().empty())
		GTEST_SKIP() << "no notify peer on OpenWrt's libubus (a cross or sanitizer build)";
	const std::string ours = bin("ubus"), theirs = prefix() + "/bin/ubus";
	const std::string our_peer = test_bin("ubus_notify_peer");
	struct Notification {
		const char *label;
		std::string args, tool_line, peer_line;
	} notifications[] = {
		{"no data", R"({"type":"started"})", R"({ "started": {} })", "started {}"},
		{"every type",
		 R"({"type":"found","data":{"a":-5,"s":"x\"y\n","b":true,"d":1.5,"w":4294967296,"n":null}})",
		 R"({ "found": {"a":-5,"s":"x\"y\n","b":true,"d":1.500000,"w":4294967296,"n":null} })",
		 R"(found {"a":-5,"s":"x\"y\n","b":true,"d":1.500000,"w":4294967296,"n":null})"},
		{"nested", R"({"type":"t","data":{"t":{"l":[1,"a",{}]}}})", R"({ "t": {"t":{"l":[1,"a",{}]}} })",
		 R"(t {"t":{"l":[1,"a",{}]}})"},
		{"answers awaited", R"({"type":"w","timeout":2000})", R"({ "w": {} })", "w {}"},
	};
	for (const std::string &daemon_path : daemons())
		for (const std::string &pub_peer : {our_peer, their_peer()}) {
			SCOPED_TRACE(daemon_path + " with the publisher " + pub_peer);
			Child daemon;
			Talker publisher, our_tool, their_tool, our_sub, their_sub;
			std::vector<uint32_t> ids;
			ASSERT_TRUE(start_daemon_at(daemon, daemon_path));
			ASSERT_TRUE(start_publisher(publisher, pub_peer, {"pub", "m1", "m2", "m3", "m4"}, &ids));
			ASSERT_TRUE(start_tool_subscriber(our_tool, publisher, ours, {"pub", "m1"}));
			ASSERT_TRUE(start_tool_subscriber(their_tool, publisher, theirs, {"pub", "m2"}));
			ASSERT_TRUE(start_peer_subscriber(our_sub, our_peer, {"pub", "m3"}));
			EXPECT_EQ(publisher.next(), "subscribers m3 1");
			ASSERT_TRUE(start_peer_subscriber(their_sub, their_peer(), {"pub", "m4"}, {"-r", "3"}));
			EXPECT_EQ(publisher.next(), "subscribers m4 1");
			Talker *tools[] = {&our_tool, &their_tool}, *peers[] = {&our_sub, &their_sub};

			for (auto &n : notifications) {
				SCOPED_TRACE(n.label);
				EXPECT_EQ(call_line(theirs, "pub", "notify", n.args), R"({"rc":0,"failed":0})");
				for (Talker *t : tools)
					EXPECT_EQ(t->next(), n.tool_line);
				for (Talker *t : peers)
					EXPECT_EQ(t->next(), n.peer_line);
			}
			// each subscriber's answer, newest first
			EXPECT_EQ(call_line(ours, "pub", "notify_async", R"({"type":"z"})"),
				  R"({"rc":0,"done":0,"replies":0,"status":[[1,3],[2,0],[3,0],[4,0]],"completed":[0,0]})");
			for (Talker *t : tools)
				EXPECT_EQ(t->next(), R"({ "z": {} })");
			for (Talker *t : peers)
				EXPECT_EQ(t->next(), "z {}");

			// a stopped subscriber holds up neither fire-and-forget nor calls
			ASSERT_TRUE(stop_child(their_tool));
			EXPECT_EQ(call_line(ours, "pub", "notify", R"({"type":"f","count":50})"), R"({"rc":0,"failed":0})");
			EXPECT_EQ(call_line(theirs, "pub", "ping"), R"({"pong":true})");
			ASSERT_TRUE(resume_child(their_tool));
			for (Talker *t : tools)
				for (int i = 0; i < 50; i++)
					ASSERT_EQ(t->next(), R"({ "f": {} })") << i;
			for (Talker *t : peers)
				for (int i = 0; i < 50; i++)
					ASSERT_EQ(t->next(), "f {}") << i;

			// the object goes away: the tools go on silently, the peers hear it
			EXPECT_EQ(call_line(theirs, "pub", "remove"), "");
			EXPECT_EQ(publisher.next(), "removed pub 0");
			for (Talker *t : peers)
				EXPECT_EQ(t->next(), "gone " + hex32(ids[0]));
			EXPECT_EQ(call_line(ours, "m1", "notify", R"({"type":"m"})"), R"({"rc":0,"failed":0})");
			EXPECT_EQ(call_line(ours, "m2", "notify", R"({"type":"m"})"), R"({"rc":0,"failed":0})");
			for (Talker *t : tools)
				EXPECT_EQ(t->next(), R"({ "m": {} })");
			// a killed subscriber leaves
			EXPECT_EQ(our_tool.stop(SIGKILL), 128 + SIGKILL);
			EXPECT_EQ(publisher.next(), "subscribers m1 0");
			EXPECT_EQ(their_tool.stop(SIGKILL), 128 + SIGKILL);
			EXPECT_EQ(publisher.next(), "subscribers m2 0");
			EXPECT_EQ(publisher.stop(), 0);
			EXPECT_EQ(daemon.stop(), 0);
		}
}

TEST(OpenWrtInterop, BothSubscribeToolsRefuseAlikeOnBothDaemons)
{
	SKIP_WITHOUT_PREFIX();
	const std::string ours = bin("ubus"), theirs = prefix() + "/bin/ubus";
	const std::vector<std::vector<std::string>> commands = {
		{"subscribe"},
		{"subscribe", "nope"},
		{"subscribe", "nope", "pub"},
		{"-t", "1", "subscribe", "pub"},
	};
	for (const std::string &daemon_path : daemons()) {
		SCOPED_TRACE(daemon_path);
		Child daemon;
		Talker publisher;
		ASSERT_TRUE(start_daemon_at(daemon, daemon_path));
		ASSERT_TRUE(start_publisher(publisher, test_bin("ubus_notify_peer"), {"pub"}));
		expect_same_output(ours, theirs, commands);
	}
}

// What a subscriber that stops reading still gets: ours queues as much as
// OpenWrt's (the same burst, the same subscriber, OpenWrt's tool). Where
// the kernel's share ends within a message varies: OpenWrt's daemon itself
// gives one more or one less from run to run.
TEST(OpenWrtInterop, BothDaemonsQueueAStalledSubscriberAlike)
{
	SKIP_WITHOUT_PREFIX();
	const std::string theirs = prefix() + "/bin/ubus";
	std::vector<int> got;
	for (const std::string &daemon_path : daemons()) {
		SCOPED_TRACE(daemon_path);
		Child daemon;
		Talker publisher, tool;
		ASSERT_TRUE(start_daemon_at(daemon, daemon_path));
		ASSERT_TRUE(start_publisher(publisher, test_bin("ubus_notify_peer"), {"pub"}));
		ASSERT_TRUE(start_tool_subscriber(tool, publisher, theirs, {"pub"}));
		got.push_back(stalled_delivery(tool, theirs, "pub", 20000));
		ASSERT_GT(got.back(), 0);
	}
	EXPECT_LE(std::abs(got[0] - got[1]), 1);
	std::printf("of 20000 notifications a stopped subscriber got %d from our daemon, %d from OpenWrt's\n",
		    got[0], got[1]);
}

} // namespace

