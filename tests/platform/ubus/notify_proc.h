// Whole-process helpers of the notification tests: a publisher and
// subscribers (notify_peer, `ubus subscribe`) whose printed lines are the
// events a test waits for, and stopping a subscriber for real.
#pragma once

#include <sys/wait.h>

#include <string>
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

} // namespace ubus_test
