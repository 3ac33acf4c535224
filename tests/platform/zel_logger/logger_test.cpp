// The logger: level filter, the exact "<level>text" lines on standard
// error with one newline, long messages, concurrent writers, and the
// syslog priority and identity.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <zel_logger.h>

#include "stderr_capture.h"

namespace {

TEST(ZelLogger, LevelFilter)
{
	struct Case {
		const char *label;
		int level;
		std::string expected;
	} cases[] = {
		{"debug lets everything through", 0, "<0>m0\n<1>m1\n<2>m2\n<3>m3\n<4>m4\n<5>m5\n<6>m6\n<7>m7\n"},
		{"level 3 drops 0 to 2", 3, "<3>m3\n<4>m4\n<5>m5\n<6>m6\n<7>m7\n"},
		{"level 4 drops 3", 4, "<4>m4\n<5>m5\n<6>m6\n<7>m7\n"},
		{"emergency only", 7, "<7>m7\n"},
	};
	StderrCapture err;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(logger_init(c.level, LOGGER_OUTPUT_STDERR, "zel_logger_test"), 0);
		EXPECT_EQ(log_get_level(), c.level);
		for (int level = 0; level <= 7; level++)
			_log(level, "m%d\n", level);
		EXPECT_EQ(err.take(), c.expected);
	}
}

TEST(ZelLogger, LineFormat)
{
	struct Case {
		const char *label;
		// Captureless lambdas convert to this plain pointer, so a row can hold its own literal
		// format. The returned string is empty and ignored; the result is read from the capture.
		std::string (*emit)();
		std::string expected;
	};
	// each row logs at level 3 through a literal format, as callers do
	const Case cases[] = {
		{"newline kept, none added", [] { _log(3, "Failed to open\n"); return std::string(); },
		 "<3>Failed to open\n"},
		{"newline added when missing", [] { _log(3, "no newline"); return std::string(); },
		 "<3>no newline\n"},
		{"empty message is an empty line", [] { _log(3, "%s", ""); return std::string(); },
		 "<3>\n"},
		{"two newlines stay two", [] { _log(3, "two\n\n"); return std::string(); },
		 "<3>two\n\n"},
		{"printf arguments", [] { _log(3, "Failed to set baudrate to %d\n", 9600); return std::string(); },
		 "<3>Failed to set baudrate to 9600\n"},
		{"percent sign", [] { _log(3, "100%%\n"); return std::string(); }, "<3>100%\n"},
		{"text argument passes through", [] { _log(3, "%s", "a%sb\\n"); return std::string(); },
		 "<3>a%sb\\n\n"},
		{"level 0 prefix", [] { _log(0, "x\n"); return std::string(); }, "<0>x\n"},
	};
	logger_init(0, LOGGER_OUTPUT_STDERR, "zel_logger_test");
	StderrCapture err;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		c.emit();
		EXPECT_EQ(err.take(), c.expected);
	}
}

TEST(ZelLogger, LongMessagesStayWhole)
{
	logger_init(0, LOGGER_OUTPUT_STDERR, "zel_logger_test");
	StderrCapture err;
	// lengths around the logger's stack buffer, and far beyond it
	const size_t lengths[] = {1, 2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2048, 5000, 70000};
	// Both newline variants matter at a buffer's edge: with three bytes of prefix, length 2044
	// gives 2047 bytes when the text brings its newline and 2048 when the logger adds it.
	for (size_t len : lengths) {
		for (bool newline : {false, true}) {
			SCOPED_TRACE(std::to_string(len) + (newline ? " with newline" : " without"));
			std::string text(len, 'x');
			// Marks every 97th character by its position (index 97 becomes 't'), so a chunk that
			// is repeated or moved can be noticed even when the total length is right.
			for (size_t i = 0; i < len; i += 97)
				text[i] = char('a' + i % 26);
			// Overwrites the last character instead of appending, so the length stays `len`; at
			// length 1 the message is a lone newline.
			if (newline)
				text.back() = '\n';
			_log(4, "%s", text.c_str());
			std::string expected = "<4>" + text + (newline ? "" : "\n");
			std::string got = err.take();
			EXPECT_EQ(got.size(), expected.size());
			// A plain comparison reports only true or false, where EXPECT_EQ would print up to
			// 70000 characters twice.
			EXPECT_TRUE(got == expected);
		}
	}
}

TEST(ZelLogger, ThreadsWriteWholeLines)
{
	logger_init(0, LOGGER_OUTPUT_STDERR, "zel_logger_test");
	StderrCapture err;
	constexpr int kThreads = 4, kMessages = 400;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([t] {
			// The fill tells the threads apart: 3000 times 'A' for thread 0, then 10 'B', 20 'C'
			// and 30 'D', so long and short lines compete.
			std::string pad(t == 0 ? 3000 : 10 * t, char('A' + t));
			for (int i = 0; i < kMessages; i++)
				_log(1, "thread %d message %d %s\n", t, i, pad.c_str());
		});
	}
	// The capture may be read only after all writers have finished.
	for (std::thread &th : threads)
		th.join();
	std::map<int, int> next; // per thread: the message number expected next
	int lines = 0;
	for (const std::string &line : err.lines()) {
		int t = -1, i = -1, used = 0;
		// %n is not counted in the result, hence 2. It stores where the padding starts: 22 for
		// "<1>thread 2 message 0 ".
		ASSERT_EQ(sscanf(line.c_str(), "<1>thread %d message %d %n", &t, &i, &used), 2) << line;
		// Must come before the padding check, which computes a string length from `t`.
		ASSERT_TRUE(t >= 0 && t < kThreads) << line;
		EXPECT_EQ(line.substr(size_t(used)), std::string(t == 0 ? 3000 : 10 * t, char('A' + t)));
		EXPECT_EQ(i, next[t]) << "each thread's lines in its order";
		// Continuing from the number just seen reports a gap once, not again for all later lines.
		next[t] = i + 1;
		lines++;
	}
	// The order check cannot notice messages missing at a thread's end; the total of 1600 does.
	EXPECT_EQ(lines, kThreads * kMessages);
}

// A datagram socket at /dev/log (the sandbox's private /dev) that receives
// what syslog sends.
struct SyslogSink {
	int fd = -1;
	SyslogSink()
	{
		// bind() fails on a path that already exists.
		unlink("/dev/log");
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, "/dev/log");
		if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0)
			ADD_FAILURE() << "cannot bind /dev/log: " << strerror(errno);
		// With this limit a message that does not arrive becomes "(nothing)" and a failed check
		// instead of a hang.
		struct timeval tv = {2, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	}
	~SyslogSink()
	{
		close(fd);
		unlink("/dev/log");
	}
	std::string receive()
	{
		char buf[8192];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		return n > 0 ? std::string(buf, size_t(n)) : std::string("(nothing)");
	}
};

TEST(ZelLogger, SyslogPriorityAndIdentity)
{
	// Must precede the sink, whose constructor removes whatever stands at /dev/log.
	if (!getenv("RARU_SANDBOX"))
		GTEST_SKIP() << "needs the sandbox's private /dev";
	SyslogSink sink;
	StderrCapture err;
	logger_init(0, LOGGER_OUTPUT_STDERR, "zel_logger_test");
	for (int level = 0; level <= 7; level++) {
		SCOPED_TRACE(level);
		_log(level, "syslog line %d\n", level);
		std::string msg = sink.receive();
		// "<PRI>timestamp ident[pid]: text": daemon facility, severity 7 - level
		// Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on "<" + string.
		std::string pri = "<";
		// LOG_DAEMON is 24, so level 0 gives "<31>" and level 7 gives "<24>".
		pri += std::to_string(LOG_DAEMON | (7 - level));
		pri += '>';
		EXPECT_EQ(msg.substr(0, pri.size()), pri) << msg;
		std::string tail = "zel_logger_test[" + std::to_string(getpid()) + "]: syslog line " +
				   std::to_string(level);
		EXPECT_NE(msg.find(tail), std::string::npos) << msg;
	}
	logger_init(5, LOGGER_OUTPUT_STDERR, "zel_logger_test");
	_log(4, "dropped\n");
	_log(5, "kept\n");
	// Had "dropped" reached syslog, it would be the first datagram in the queue and this would
	// fail.
	EXPECT_NE(sink.receive().find("kept"), std::string::npos) << "filtered like stderr";
	// Nothing was taken during the loop, so the capture still holds all eight earlier lines.
	EXPECT_EQ(err.take(), [] {
		std::string s;
		for (int level = 0; level <= 7; level++)
			s += '<' + std::to_string(level) + ">syslog line " + std::to_string(level) + "\n";
		return s + "<5>kept\n";
	}());
}

} // namespace
