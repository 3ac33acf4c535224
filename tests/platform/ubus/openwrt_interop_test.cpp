// Our bus against OpenWrt's own (RARU_OPENWRT_PREFIX): on each daemon, ours
// and OpenWrt's, with the test server (our libubus) attached, OpenWrt's ubus
// tool and ours must print the same for the same command, byte for byte and
// with the same exit status. Skipped without the prefix.
#include <gtest/gtest.h>

#include "proc.h"

using namespace ubus_test;

namespace {

std::string prefix()
{
	const char *p = getenv("RARU_OPENWRT_PREFIX");
	return p ? p : "";
}

// Starts the daemon at `path` on the default socket and waits until it accepts.
bool start_daemon_at(Child &d, const std::string &path)
{
	spawn(d, {path}, false);
	// A bound that only a daemon that never comes up reaches.
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (std::chrono::steady_clock::now() < end) {
		int fd = connect_unix("/var/run/ubus/ubus.sock");
		if (fd >= 0) {
			close(fd);
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

TEST(OpenWrtInterop, BothToolsPrintTheSameOnBothDaemons)
{
	if (prefix().empty())
		GTEST_SKIP() << "RARU_OPENWRT_PREFIX is not set";
	if (!getenv("RARU_SANDBOX"))
		GTEST_SKIP() << "runs only inside tools/sandbox";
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
		EXPECT_EQ(server.stop(), 0);
		EXPECT_EQ(daemon.stop(), 0);
	}
}

} // namespace
