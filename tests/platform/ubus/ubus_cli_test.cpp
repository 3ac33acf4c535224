// The ubus tool against ubusd and a test object published through libubus:
// listings, calls with every JSON type, replies, and the exit codes and
// messages with standard error on a pipe and on a terminal.
#include <gtest/gtest.h>

#include <regex>

#include "proc.h"
#include "ubusd_msg.h"

using namespace ubus_test;

namespace {

// Tests on this fixture share a bus where a daemon and the test object's server already run; the
// UbusCliAlone tests start their own, because they need an empty bus, a stopped daemon or another
// socket.
class UbusCli : public DaemonWithServer {
protected:
	// The arguments are taken by value, so putting the program's path in front changes a copy.
	// FailedCallsReportByTerminalOrPipe depends on this: it passes the same c.args twice.
	static Result ubus(std::vector<std::string> args, bool tty = false)
	{
		args.insert(args.begin(), bin("ubus"));
		return run(args, tty);
	}
};

// Just the first word of the help text is compared, so the wording after it can change without
// breaking these tests.
const char kUsageStart[] = "Usage: ";

TEST(UbusCliAlone, EmptyBusListsNothingAndNoDaemonFails)
{
	Child daemon;
	ASSERT_TRUE(start_daemon(daemon));
	Result r = run({bin("ubus"), "list"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	// The daemon has to be gone before the loop below, which tests the default socket with nobody
	// behind it.
	EXPECT_EQ(daemon.stop(), 0);

	// A failed connection reads the same on a pipe and on a terminal, unlike the failed calls
	// further down. An exit status keeps 8 bits, so 255 is what -1 looks like from outside.
	for (bool tty : {false, true}) {
		SCOPED_TRACE(tty ? "terminal" : "pipe");
		r = run({bin("ubus"), "call", "test", "hello"}, tty);
		EXPECT_EQ(r.status, 255);
		EXPECT_EQ(r.err, "Failed to connect to ubus\n");
	}
}

TEST(UbusCliAlone, SocketOptionPicksTheDaemon)
{
	Child daemon, server;
	std::string sock = tmp_path("other.sock");
	uint32_t test_id, trace_id;
	// The daemon comes first because the server connects to it, and both get the same path. The
	// ids the server reports are not needed here.
	ASSERT_TRUE(start_daemon(daemon, sock));
	ASSERT_TRUE(start_server(server, &test_id, &trace_id, sock));
	Result r = run({bin("ubus"), "-s", sock, "call", "test", "hello"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "{\n\t\"error\": 0,\n\t\"data\": \"OK\"\n}\n");
	r = run({bin("ubus"), "list"}); // nobody on the default socket
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "Failed to connect to ubus\n");
}

TEST_F(UbusCli, ListPrintsPathsInOrder)
{
	// Output is compared in full, so order and line ends count. A pattern without a match is an
	// error with status 4, not an empty listing with status 0.
	struct Case {
		const char *label;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
		{"all", {"list"}, 0, "other\ntest\ntest.sub\ntrace\n", ""},
		{"one path", {"list", "test"}, 0, "test\n", ""},
		{"prefix", {"list", "test*"}, 0, "test\ntest.sub\n", ""},
		{"no match", {"list", "nope"}, 4, "", "Command failed: Not found\n"},
		{"prefix without match", {"list", "nope*"}, 4, "", "Command failed: Not found\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		Result r = ubus(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
	}
}

TEST_F(UbusCli, VerboseListShowsIdsAndSignatures)
{
	// The pattern leaves out "other", which the plain listing above shows.
	Result r = ubus({"-v", "list", "t*"});
	EXPECT_EQ(r.status, 0);
	// The ids of "test" and "trace" are known and must match exactly; that of "test.sub" is not,
	// so any eight hex digits do. Braces and parentheses are escaped because they are regex
	// syntax.
	std::regex expected("'test' @" + hex32(test_id) +
			    "\n"
			    "\t\"hello\":\\{\\}\n"
			    "\t\"echo\":\\{\"a\":\"Integer\",\"s\":\"String\",\"b\":\"Boolean\","
			    "\"t\":\"Table\",\"l\":\"Array\",\"d\":\"\\(unknown\\)\",\"w\":\"\\(unknown\\)\","
			    "\"h\":\"\\(unknown\\)\",\"n\":\"\\(unknown\\)\"\\}\n"
			    "\t\"multi\":\\{\\}\n"
			    "\t\"silent\":\\{\\}\n"
			    "\t\"fail\":\\{\"status\":\"Integer\"\\}\n"
			    "\t\"parse\":\\{\\}\n"
			    "\t\"defer\":\\{\\}\n"
			    "'test.sub' @[0-9a-f]{8}\n"
			    "\t\"hello\":\\{\\}\n"
			    "'trace' @" +
			    hex32(trace_id) +
			    "\n"
			    "\t\"echo\":\\{\"a\":\"Integer\"\\}\n");
	// regex_match must cover the whole output, so an extra object or method fails the test too.
	EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

TEST_F(UbusCli, CallPrintsEachReplyAsIndentedJson)
{
	// Every case expects status 0 and nothing on standard error. 4294967296 is 2^32, one more than
	// 32 bits hold, and must come back whole; 2.0 must stay a double and print as 2.000000. The
	// "c" in the booleans case is not in echo's listed signature, yet is expected back.
	struct Case {
		const char *label;
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{"fixed reply", {"call", "test", "hello"}, "{\n\t\"error\": 0,\n\t\"data\": \"OK\"\n}\n"},
		{"integer", {"call", "test", "echo", "{\"a\": 7}"}, "{\n\t\"a\": 7\n}\n"},
		{"negative integer", {"call", "test", "echo", "{\"a\": -5}"}, "{\n\t\"a\": -5\n}\n"},
		{"integer past int32", {"call", "test", "echo", "{\"w\": 4294967296}"}, "{\n\t\"w\": 4294967296\n}\n"},
		{"string with escapes", {"call", "test", "echo", "{\"s\": \"a\\\"b\\n\"}"}, "{\n\t\"s\": \"a\\\"b\\n\"\n}\n"},
		{"booleans", {"call", "test", "echo", "{\"b\": true, \"c\": false}"}, "{\n\t\"b\": true,\n\t\"c\": false\n}\n"},
		{"fraction", {"call", "test", "echo", "{\"d\": 1.5}"}, "{\n\t\"d\": 1.500000\n}\n"},
		{"whole double", {"call", "test", "echo", "{\"d\": 2.0}"}, "{\n\t\"d\": 2.000000\n}\n"},
		{"null", {"call", "test", "echo", "{\"n\": null}"}, "{\n\t\"n\": null\n}\n"},
		{"nested", {"call", "test", "echo", "{\"t\": {\"x\": 1, \"l\": [1, \"a\"]}}"},
		 "{\n\t\"t\": {\n\t\t\"x\": 1,\n\t\t\"l\": [\n\t\t\t1,\n\t\t\t\"a\"\n\t\t]\n\t}\n}\n"},
		{"compact", {"-S", "call", "test", "echo", "{\"a\": 1, \"s\": \"x\"}"}, "{\"a\":1,\"s\":\"x\"}\n"},
		{"several replies", {"call", "test", "multi"}, "{\n\t\"n\": 1\n}\n{\n\t\"n\": 2\n}\n{\n\t\"n\": 3\n}\n"},
		{"no reply", {"call", "test", "silent"}, ""},
		{"no arguments parse as empty", {"call", "test", "parse"}, "{\n\t\"rc\": -22\n}\n"},
		{"empty object parses as empty", {"call", "test", "parse", "{}"}, "{\n\t\"rc\": -22\n}\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		Result r = ubus(c.args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(UbusCli, FailedCallsReportByTerminalOrPipe)
{
	// On a pipe, most failures exit with the negated status cut to 8 bits: a time-out, 7, shows as
	// 256 - 7 = 249, and the message quotes the command line. On a terminal the plain 7 and a
	// short message come out. An unknown object gives 4 both ways.
	struct Case {
		const char *label;
		std::vector<std::string> args;
		int pipe_status;
		std::string pipe_err; // "Usage: ..." follows where usage is true
		bool usage;
		int tty_status;
		std::string tty_err;
	} cases[] = {
		{"unknown object", {"call", "nope", "hello"}, 4, "Command failed: Not found\n", false, 4,
		 "Command failed: Not found\n"},
		{"unknown method", {"call", "test", "nope"}, 253,
		 "Command failed: ubus call test nope (Method not found)\n", false, 3,
		 "Command failed: Method not found\n"},
		{"handler status 2", {"call", "test", "fail", "{\"status\": 2}"}, 254,
		 "Command failed: ubus call test fail {\"status\": 2} (Invalid argument)\n", true, 2,
		 "Command failed: Invalid argument\n"},
		{"handler status 9", {"call", "test", "fail", "{\"status\": 9}"}, 247,
		 "Command failed: ubus call test fail {\"status\": 9} (Unknown error)\n", false, 9,
		 "Command failed: Unknown error\n"},
		{"time-out", {"-t", "1", "call", "test", "defer"}, 249,
		 "Command failed: ubus call test defer (Request timed out)\n", false, 7,
		 "Command failed: Request timed out\n"},
		{"bad JSON", {"call", "test", "echo", "{"}, 244,
		 "Command failed: ubus call test echo { (Parsing message data failed)\n", false, 12,
		 "Command failed: Parsing message data failed\n"},
		{"JSON not an object", {"call", "test", "echo", "[1]"}, 244,
		 "Command failed: ubus call test echo [1] (Parsing message data failed)\n", false, 12,
		 "Command failed: Parsing message data failed\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		Result r = ubus(c.args);
		EXPECT_EQ(r.status, c.pipe_status);
		if (c.usage) {
			EXPECT_EQ(r.err.substr(0, c.pipe_err.size()), c.pipe_err);
			// The help text must follow directly after the message, so the comparison starts at
			// the message's length.
			EXPECT_EQ(r.err.substr(c.pipe_err.size(), strlen(kUsageStart)), kUsageStart);
		} else {
			EXPECT_EQ(r.err, c.pipe_err);
		}
		EXPECT_EQ(r.out, "");
		// The second run differs only in the terminal, so the time-out case waits its second
		// twice.
		Result t = ubus(c.args, true);
		EXPECT_EQ(t.status, c.tty_status);
		EXPECT_EQ(t.err, c.tty_err);
	}
}

TEST_F(UbusCli, BadCommandLinesPrintUsage)
{
	// A command the tool cannot pick exits with 1; a known command with wrong arguments exits with
	// 254, which is 256 - 2, as for "Invalid argument" above.
	struct Case {
		const char *label;
		std::vector<std::string> args;
		int status;
	} cases[] = {
		{"no command", {}, 1},
		{"unknown command", {"frobnicate"}, 1},
		{"call without method", {"call", "test"}, 254},
		{"list with two paths", {"list", "a", "b"}, 254},
		{"unknown option", {"-x", "list"}, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		Result r = ubus(c.args);
		EXPECT_EQ(r.status, c.status);
		// Other text may come before the help, so it is searched for anywhere in the output.
		EXPECT_NE(r.err.find(kUsageStart), std::string::npos) << r.err;
	}
}

} // namespace
