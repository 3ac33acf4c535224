// tools/sandbox seen from the host: the fixed directories are fresh and
// private inside, --without and --mbus shape them, the command runs in its
// own pid namespace, its exit status comes back, and nothing it did is left
// on the host.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

namespace {

struct RunResult {
	int status; // exit status, or -1
	std::string out;
};

std::string sandbox_path()
{
	const char *src = getenv("RARU_SOURCE_DIR");
	return std::string(src ? src : ".") + "/tools/sandbox";
}

std::string shell_quote(const std::string &s)
{
	std::string out = "'";
	for (char c : s)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// Runs the shell command line `cmd` and collects its stdout.
RunResult shell(const std::string &cmd)
{
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return {-1, ""};
	std::string out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Runs `prefix tools/sandbox ARGS -- sh -c SCRIPT` and collects its stdout.
RunResult run(const std::string &args, const std::string &script, const std::string &prefix = "")
{
	return shell(prefix + shell_quote(sandbox_path()) + " " + args + " -- /bin/sh -c " + shell_quote(script) +
		     " 2>/dev/null");
}

// What `ls -A /tmp | LC_ALL=C sort` shows inside: the folders of the host's
// /tmp that the sandbox binds into its own, because the checkout, the
// working directory or a path that a RARU_* or LD_LIBRARY_PATH variable
// names (whole or as a list) lies in them, and `extra`. Empty for a checkout
// elsewhere.
std::string tmp_listing(std::set<std::string> extra = {})
{
	auto add = [&](const std::string &path) {
		if (path.rfind("/tmp/", 0) != 0)
			return;
		std::string top = path.substr(5, path.find('/', 5) - 5);
		if (!top.empty() && std::filesystem::is_directory("/tmp/" + top))
			extra.insert(top);
	};
	add(std::filesystem::path(sandbox_path()).parent_path().string());
	add(std::filesystem::current_path().string());
	for (char **e = environ; *e; e++) {
		std::string var = *e;
		if (var.rfind("RARU_", 0) != 0 && var.rfind("LD_LIBRARY_PATH=", 0) != 0)
			continue;
		std::string value = var.substr(var.find('=') + 1);
		add(value);
		for (size_t at = 0; at <= value.size();) {
			size_t end = value.find_first_of(": \t", at);
			add(value.substr(at, end - at));
			at = end == std::string::npos ? value.size() + 1 : end + 1;
		}
	}
	std::string out;
	for (const std::string &name : extra)
		out += name + "\n";
	return out;
}

class Sandbox : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "the sandbox needs root";
	}
};

const char kFixedDirs[] = "/etc/config /usr/local/share/raru_verive /var/run/raru_verive "
			  "/var/run/ubus /sys/devices/platform/78b1000.uart "
			  "/usr/share/rpcd /usr/libexec/rpcd /www";

struct Case {
	const char *label;
	std::string args;
	std::string script;
	int status;
	std::string out;
};

TEST_F(Sandbox, Inside)
{
	const std::string each = std::string("for d in ") + kFixedDirs + "; do ";
	const Case cases[] = {
		{"fixed directories exist and are empty", "",
		 each + "if [ -d $d ] && [ -z \"$(ls -A $d)\" ]; then echo -n y; else echo -n n; fi; done",
		 0, "yyyyyyyy"},
		{"fixed directories are writable", "",
		 each + "touch $d/x && echo -n y; done", 0, "yyyyyyyy"},
		{"--without leaves a directory out",
		 "--without /etc/config --without /var/run/ubus --without /www",
		 each + "if [ -e $d ]; then echo -n y; else echo -n n; fi; done", 0, "nyynyyyn"},
		{"/tmp holds only the host's trees the command needs, sticky and writable", "",
		 "ls -A /tmp | LC_ALL=C sort; [ -k /tmp ] && touch /tmp/x && echo ok", 0,
		 tmp_listing() + "ok\n"},
		{"the host's other trees are there, and the working directory", "",
		 "[ -x /bin/sh ] && [ -d /usr/share ] && [ -r /etc/passwd ] && [ -d \"$RARU_SOURCE_DIR\" ] && pwd",
		 0, std::filesystem::current_path().string() + "\n"},
		{"/run and /var/run are one fresh tree", "",
		 "ls -A /run | grep -vx mount | sort | tr '\\n' ' '; touch /run/x; "
		 "[ -e /var/run/x ] && echo same",
		 0,
		 "raru_verive ubus same\n"},
		{"/dev/shm is empty and writable", "",
		 "[ -z \"$(ls -A /dev/shm)\" ] && touch /dev/shm/x && echo ok", 0, "ok\n"},
		{"no /dev/mbus unless asked", "", "[ -e /dev/mbus ] || [ -L /dev/mbus ] || echo none", 0,
		 "none\n"},
		{"--mbus links /dev/mbus", "--mbus /dev/pts/7", "readlink /dev/mbus", 0, "/dev/pts/7\n"},
		{"own pseudo-terminals", "",
		 "exec 3<>/dev/ptmx && ls /dev/pts | tr '\\n' ' '; readlink /dev/ptmx", 0,
		 "0 ptmx pts/ptmx\n"},
		{"the command runs under process 1 of a new pid namespace", "", "echo $PPID", 0, "1\n"},
		{"no host processes are visible", "",
		 "[ $(ls -d /proc/[0-9]* | wc -l) -lt 10 ] && echo few", 0, "few\n"},
		{"private TMPDIR", "",
		 "[ \"$TMPDIR\" = /tmp ] && ls -A $TMPDIR | LC_ALL=C sort", 0, tmp_listing()},
		{"marks the environment", "", "echo $RARU_SANDBOX", 0, "1\n"},
		{"exit status passes through", "", "exit 5", 5, ""},
		{"a command that fails to start", "", "exec /nonexistent/command", 127, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		RunResult r = run(c.args, c.script);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
	}
}

TEST_F(Sandbox, BadArguments)
{
	EXPECT_EQ(run("--without /etc", "true").status, 2) << "only the fixed directories";
	EXPECT_EQ(run("--bogus", "true").status, 2);
}

bool host_has(const std::string &path)
{
	std::error_code ec;
	return std::filesystem::symlink_status(path, ec).type() !=
	       std::filesystem::file_type::not_found;
}

TEST_F(Sandbox, LeavesNothingOnTheHost)
{
	const std::string mark = "raru-sandbox-test-" + std::to_string(getpid());
	const std::string paths[] = {
		"/etc/config/" + mark,	 "/usr/local/share/raru_verive/" + mark,
		"/var/run/raru_verive",	 "/run/" + mark,
		"/dev/shm/" + mark,	 "/dev/" + mark,
		"/etc/" + mark,		 "/sys/devices/platform/78b1000.uart/" + mark,
		"/tmp/" + mark,		 "/www",
		"/usr/share/rpcd",	 "/usr/libexec/rpcd/" + mark,
	};
	bool had_run_dir = host_has("/var/run/raru_verive");
	bool had_dir[] = {host_has("/www"), host_has("/usr/share/rpcd")};
	std::string script;
	for (const std::string &p : paths)
		script += "mkdir -p $(dirname " + p + ") && touch " + p + " 2>/dev/null; ";
	// The sandbox keeps its scratch tree under the caller's TMPDIR: a fresh
	// one shows whether it is removed.
	char scratch[] = "/tmp/raru-sandbox-test.XXXXXX";
	ASSERT_NE(mkdtemp(scratch), nullptr);
	RunResult r = run("", script, std::string("TMPDIR=") + scratch + " ");
	ASSERT_EQ(r.status, 0);
	for (const std::string &p : paths) {
		if ((p == "/var/run/raru_verive" && had_run_dir) || (p == "/www" && had_dir[0]) ||
		    (p == "/usr/share/rpcd" && had_dir[1]))
			continue;
		EXPECT_FALSE(host_has(p)) << p << " leaked onto the host";
	}
	EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the scratch tree is removed";
	std::filesystem::remove_all(scratch);
}

// A checkout or a working directory under the host's /tmp stays usable in
// the private /tmp, and nothing else of the host's /tmp is there.
TEST_F(Sandbox, TreesUnderTmpStayVisible)
{
	char tree[] = "/tmp/raru-sandbox-tree.XXXXXX";
	ASSERT_NE(mkdtemp(tree), nullptr);
	const std::string root = tree;
	std::filesystem::create_directories(root + "/tools");
	std::filesystem::create_directories(root + "/work");
	std::filesystem::copy_file(sandbox_path(), root + "/tools/sandbox");
	RunResult r = shell("cd " + root + "/work && " + root +
			    "/tools/sandbox -- /bin/sh -c 'pwd; ls -A /tmp | LC_ALL=C sort; touch made' 2>&1");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, root + "/work\n" + tmp_listing({std::filesystem::path(root).filename().string()}));
	EXPECT_TRUE(host_has(root + "/work/made")) << "writes to the bound tree reach it";
	std::filesystem::remove_all(root);
}

// Every process the command left behind dies with it.
TEST_F(Sandbox, KillsWhatIsLeftRunning)
{
	const std::string tag = std::to_string(31000000 + getpid());
	RunResult r = run("", "setsid sleep " + tag + " >/dev/null 2>&1 & sleep " + tag +
				"1 >/dev/null 2>&1 & echo started");
	ASSERT_EQ(r.out, "started\n");
	auto survivors = [&] {
		int n = 0;
		for (const auto &e : std::filesystem::directory_iterator("/proc")) {
			std::ifstream f(e.path() / "cmdline");
			std::string cmd;
			std::getline(f, cmd);
			if (cmd.find(tag) != std::string::npos && cmd.find("sleep") == 0)
				n++;
		}
		return n;
	};
	int left = survivors();
	for (int i = 0; i < 40 && left; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		left = survivors();
	}
	EXPECT_EQ(left, 0);
}

TEST_F(Sandbox, WithoutRootItSaysSoAndSkips)
{
	if (system("command -v setpriv >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "setpriv not found";
	RunResult r = shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + sandbox_path() +
			    " -- /bin/true 2>&1");
	EXPECT_EQ(r.status, 77);
	EXPECT_NE(r.out.find("sandbox: cannot set up: needs root"), std::string::npos) << r.out;
}

} // namespace
