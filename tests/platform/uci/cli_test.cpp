// The reader's command line: `uci get` and `uci show` print what OpenWrt's
// uci prints for the same files (the rows were taken from it; with
// RARU_OPENWRT_PREFIX its uci runs beside ours), unnamed sections under the
// names OpenWrt's tools give them.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_dir.h"
#include "support/project_binary.h"

namespace {

// The status stays -1 when the command could not be started. An exit code is 0 to 255, so -1
// matches no row and the test fails instead of passing on empty output.
struct Output {
	int status = -1;
	std::string out, err;
};

// Wraps a word in single quotes so that the shell takes blanks, '@' and '[' as they are. A single
// quote can't stand inside such quotes, so it closes them, adds an escaped quote and opens them
// again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &s)
{
	std::string q = "'";
	for (char c : s) {
		if (c == '\'')
			q.append("'\\''");
		else
			q.push_back(c);
	}
	q.push_back('\'');
	return q;
}

// Runs `tool -c dir args...`; the tool's own path in what it prints reads "uci".
Output run_uci(const std::string &tool, const ConfigDir &dir, const std::vector<std::string> &args)
{
	// popen passes on stdout alone, so stderr goes through a file. It lies in the directory that a
	// plain `show` lists, and the row for that expects just dhcp and network, so the tool must
	// pass over this name.
	std::string err_file = dir.path.string() + "/.stderr";
	std::vector<std::string> words = {tool, "-c", dir.path.string(), "-p", dir.path.string() + "/.saved"};
	// The row's words come last, so that its own options, such as -X or -q, still stand before the
	// command.
	words.insert(words.end(), args.begin(), args.end());
	words = project_binary::command(words); // a cross build's binary runs under its emulator
	std::string cmd;
	for (const auto &w : words) {
		cmd.append(shell_quoted(w));
		cmd.push_back(' ');
	}
	cmd.append("2>");
	cmd.append(shell_quoted(err_file));
	Output o;
	FILE *f = popen(cmd.c_str(), "r");
	if (!f)
		return o;
	char buf[4096];
	size_t n;
	// Reads to the end before pclose, so that a tool with much to print is never cut off by a
	// closed pipe.
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		o.out.append(buf, n);
	int st = pclose(f);
	// The exit code is the one the shell passes on. A shell ended by a signal has none and gives
	// -1.
	o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	// Read after pclose has waited for the shell, when the error text is complete.
	std::ifstream in(err_file);
	std::stringstream ss;
	ss << in.rdbuf();
	o.err = ss.str();
	std::string err;
	// Copies the text up to each match, puts "uci" in its place and goes on after the match. With
	// the tool at /b/uci, "/b/uci: Parse error" becomes "uci: Parse error". The tool's path must
	// not be empty, or the search would never move on.
	for (size_t from = 0;;) {
		size_t at = o.err.find(tool, from);
		err.append(o.err, from, at == std::string::npos ? std::string::npos : at - from);
		if (at == std::string::npos)
			break;
		err.append("uci");
		from = at + tool.size();
	}
	o.err = err;
	return o;
}

// The order of sections matters: dnsmasq is 1, lan is 2 and the hosts are 3 and 4, hence cfg01,
// cfg03 and cfg04 in the rows. The empty values test that 'x' stays and that leasetime is not
// shown.
const char kDhcp[] = "config dnsmasq\n"
		     "\toption domain 'lan'\n"
		     "\tlist server '/lan/'\n"
		     "\tlist server 'a b'\n"
		     "\tlist server \"it's\"\n"
		     "config dhcp 'lan'\n"
		     "\toption interface 'lan'\n"
		     "\toption leasetime ''\n"
		     "config host\n"
		     "\toption name 'x'\n"
		     "\toption name ''\n"
		     "config host\n";
const char kNet[] = "config interface 'wan'\n"
		    "\toption proto 'dhcp'\n";

struct Row {
	const char *label;
	std::vector<std::string> args;
	int status;
	const char *out;
	// Rows without an error text demand an empty stderr, which is the point of the -q row.
	const char *err = "";
	bool openwrt_err = true; // OpenWrt's error text is the same
};

// `show` quotes each list item and escapes a quote in it, while `get` quotes just the item with a
// blank. That is why it's looks different in the two.
const Row kRows[] = {
	{"a package, unnamed sections as @type[index]", {"show", "dhcp"}, 0,
	 "dhcp.@dnsmasq[0]=dnsmasq\n"
	 "dhcp.@dnsmasq[0].domain='lan'\n"
	 "dhcp.@dnsmasq[0].server='/lan/' 'a b' 'it'\\''s'\n"
	 "dhcp.lan=dhcp\n"
	 "dhcp.lan.interface='lan'\n"
	 "dhcp.@host[0]=host\n"
	 "dhcp.@host[0].name='x'\n"
	 "dhcp.@host[1]=host\n"},
	{"-X: the names OpenWrt generates", {"-X", "show", "dhcp"}, 0,
	 "dhcp.cfg01411c=dnsmasq\n"
	 "dhcp.cfg01411c.domain='lan'\n"
	 "dhcp.cfg01411c.server='/lan/' 'a b' 'it'\\''s'\n"
	 "dhcp.lan=dhcp\n"
	 "dhcp.lan.interface='lan'\n"
	 "dhcp.cfg03fe63=host\n"
	 "dhcp.cfg03fe63.name='x'\n"
	 "dhcp.cfg04fe63=host\n"},
	{"a generated name as OpenWrt's tools print it", {"get", "dhcp.cfg01411c.domain"}, 0, "lan\n"},
	{"the same option by type and index", {"get", "dhcp.@dnsmasq[0].domain"}, 0, "lan\n"},
	{"the last of a type", {"get", "dhcp.@host[-1]"}, 0, "host\n"},
	{"a section by itself shows its own name", {"show", "dhcp.@host[0]"}, 0,
	 "dhcp.cfg03fe63=host\ndhcp.cfg03fe63.name='x'\n"},
	{"one option", {"show", "dhcp.@dnsmasq[0].domain"}, 0, "dhcp.cfg01411c.domain='lan'\n"},
	{"a list: items with blanks quoted", {"get", "dhcp.@dnsmasq[0].server"}, 0, "/lan/ 'a b' it's\n"},
	{"a section gives its type", {"get", "dhcp.lan"}, 0, "dhcp\n"},
	{"a whole package prints nothing", {"get", "dhcp"}, 0, ""},
	{"an empty option is no option", {"get", "dhcp.lan.leasetime"}, 1, "", "uci: Entry not found\n"},
	{"quiet", {"-q", "get", "dhcp.lan.nope"}, 1, ""},
	{"an index past the end", {"get", "dhcp.@host[2]"}, 1, "", "uci: Entry not found\n"},
	{"no such package", {"show", "nope"}, 1, "", "uci: Entry not found\n"},
	{"a value asks for nothing", {"get", "dhcp.lan=x"}, 1, ""},
	{"every package in name order", {"show"}, 0,
	 "dhcp.@dnsmasq[0]=dnsmasq\n"
	 "dhcp.@dnsmasq[0].domain='lan'\n"
	 "dhcp.@dnsmasq[0].server='/lan/' 'a b' 'it'\\''s'\n"
	 "dhcp.lan=dhcp\n"
	 "dhcp.lan.interface='lan'\n"
	 "dhcp.@host[0]=host\n"
	 "dhcp.@host[0].name='x'\n"
	 "dhcp.@host[1]=host\n"
	 "network.wan=interface\n"
	 "network.wan.proto='dhcp'\n"},
	{"too many parts", {"get", "dhcp.lan.interface.x"}, 1, "", "uci: Parse error\n"},
	// OpenWrt's says "Invalid argument" here
	{"an empty part", {"get", "dhcp..interface"}, 1, "", "uci: Parse error\n", false},
};

TEST(UciCli, GetAndShowPrintAsOpenWrtsUci)
{
	ConfigDir dir;
	dir.write("dhcp", kDhcp);
	dir.write("network", kNet);
	const char *prefix = getenv("RARU_OPENWRT_PREFIX");
	const std::string ours = std::string(getenv("RARU_BIN_DIR")) + "/uci";
	for (const Row &r : kRows) {
		SCOPED_TRACE(r.label);
		Output o = run_uci(ours, dir, r.args);
		EXPECT_EQ(o.status, r.status);
		EXPECT_EQ(o.out, r.out);
		EXPECT_EQ(o.err, r.err);
		// Without a prefix, unset or empty, the rows still check our own tool.
		if (!prefix || !*prefix)
			continue;
		Output real = run_uci(std::string(prefix) + "/bin/uci", dir, r.args);
		EXPECT_EQ(real.status, r.status);
		EXPECT_EQ(real.out, r.out);
		if (r.openwrt_err) {
			EXPECT_EQ(real.err, r.err);
		}
	}
}

TEST(UciCli, WrongUseShowsTheUsage)
{
	ConfigDir dir;
	const std::string ours = std::string(getenv("RARU_BIN_DIR")) + "/uci";
	// In turn: no command, a missing argument, one argument too many, a command that is not
	// accepted and an unknown option. The directory stays empty, since usage errors must not
	// depend on files.
	for (const auto &args : std::vector<std::vector<std::string>>{
		     {}, {"get"}, {"show", "a", "b"}, {"set", "a.b.c=d"}, {"-Z", "show"}}) {
		Output o = run_uci(ours, dir, args);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out, "");
		EXPECT_NE(o.err.find("Usage: uci [<options>] <command> [<arguments>]"), std::string::npos);
	}
}

} // namespace
