// Whole-process helpers of the notification tests: a publisher and
// subscribers (notify_peer, `ubus subscribe`) whose printed lines are the
// events a test waits for, and stopping a subscriber for real.
#pragma once

#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "proc.h"
#include "ubusd_msg.h"

namespace ubus_test {

// A process whose standard output is read line by line.
struct Talker : Child {
	// The next line, or "" after 5 s (a guard: lines come at once).
	std::string next() { return read_line(out); }
};

inline bool start_talker(Talker &t, std::vector<std::string> args)
{
	spawn(t, std::move(args), true);
	return t.pid > 0;
}

// Publishes paths through notify_peer `peer`; ids[i] is the id of paths[i].
inline bool start_publisher(Talker &t, const std::string &peer, const std::vector<std::string> &paths,
			    std::vector<uint32_t> *ids = nullptr)
{
	std::vector<std::string> args = {peer, "publish"};
	args.insert(args.end(), paths.begin(), paths.end());
	if (!start_talker(t, args))
		return false;
	for (const std::string &p : paths) {
		unsigned id = 0;
		char name[64];
		if (sscanf(t.next().c_str(), "ready %63s %x", name, &id) != 2 || p != name)
			return false;
		if (ids)
			ids->push_back(id);
	}
	return true;
}

// Subscribes `ubus` (a tool) to paths; the last of them must be a path
// nobody else subscribes to: the publisher's line for it says that the
// tool has subscribed to all of them (the tool itself says nothing).
inline bool start_tool_subscriber(Talker &t, Talker &publisher, const std::string &ubus,
				  const std::vector<std::string> &paths)
{
	std::vector<std::string> args = {ubus, "subscribe"};
	args.insert(args.end(), paths.begin(), paths.end());
	if (!start_talker(t, args))
		return false;
	std::string want = "subscribers " + paths.back() + " 1";
	for (std::string line = publisher.next(); !line.empty(); line = publisher.next())
		if (line == want)
			return true;
	return false;
}

// Subscribes notify_peer `peer` to paths (extra: its options first).
inline bool start_peer_subscriber(Talker &t, const std::string &peer, const std::vector<std::string> &paths,
				  const std::vector<std::string> &extra = {})
{
	std::vector<std::string> args = {peer, "subscribe"};
	args.insert(args.end(), extra.begin(), extra.end());
	args.insert(args.end(), paths.begin(), paths.end());
	if (!start_talker(t, args))
		return false;
	for (const std::string &p : paths)
		if (t.next() != "subscribed " + p)
			return false;
	return true;
}

// Stops or resumes a child and waits until it has.
inline bool stop_child(Child &c)
{
	int st = 0;
	return kill(c.pid, SIGSTOP) == 0 && waitpid(c.pid, &st, WUNTRACED) == c.pid && WIFSTOPPED(st);
}

inline bool resume_child(Child &c)
{
	int st = 0;
	return kill(c.pid, SIGCONT) == 0 && waitpid(c.pid, &st, WCONTINUED) == c.pid && WIFCONTINUED(st);
}

// `ubus -S call PATH METHOD ARGS` with the tool `ubus`: its one line.
inline std::string call_line(const std::string &ubus, const std::string &path, const std::string &method,
			     const std::string &args = "{}")
{
	Result r = run({ubus, "-S", "call", path, method, args});
	std::string out = r.out;
	if (!out.empty() && out.back() == '\n')
		out.pop_back();
	return r.status == 0 ? out : "status " + std::to_string(r.status) + ": " + r.err;
}

// Stops `ubus subscribe` tool, has the publisher of path send it `sent`
// numbered notifications, resumes it and returns how many it printed, the
// oldest, in order, before the first that reached it after it caught up
// (-1 when something else came or it did not catch up).
inline int stalled_delivery(Talker &tool, const std::string &ubus, const std::string &path, int sent)
{
	const std::string ok = R"({"rc":0,"failed":0})", end = R"({ "end": {} })";
	if (!stop_child(tool) ||
	    call_line(ubus, path, "notify",
		      R"({"type":"ev","numbered":true,"count":)" + std::to_string(sent) + "}") != ok ||
	    call_line(ubus, path, "ping") != R"({"pong":true})" || !resume_child(tool))
		return -1;
	// it prints what it was queued, read meanwhile
	std::vector<std::string> lines;
	std::thread reader([&] {
		for (std::string line = tool.next(); !line.empty(); line = tool.next()) {
			lines.push_back(line);
			if (line == end)
				return;
		}
	});
	// once it has caught up a notification reaches it again (one still
	// queued behind the rest may time out: that one is printed later)
	std::string rc;
	for (int i = 0; i < 50 && rc != ok; i++)
		rc = call_line(ubus, path, "notify", R"({"type":"end","timeout":200})");
	reader.join();
	if (rc != ok || lines.empty() || lines.back() != end)
		return -1;
	int got = int(lines.size()) - 1;
	for (int i = 0; i < got; i++)
		if (lines[size_t(i)] != "{ \"ev\": {\"n\":" + std::to_string(i) + "} }")
			return -1;
	return got;
}

} // namespace ubus_test
