/* Calls per second through ubusd to a trivial handler. Prints figures, checks
 * nothing. Starts its own ubusd on a socket under TMPDIR; run it inside
 * tools/sandbox (ubusd creates its default socket directory):
 *   tools/sandbox -- build/bench/ubus_bench [seconds]
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libubus.h>

/* the same handlers as the bus tests' server */
#include "handlers.h"

static const struct ubus_method methods[] = {
	UBUS_METHOD_NOARG("ping", reply_ok),
	UBUS_METHOD_NOARG("quiet", reply_nothing),
};
static struct ubus_object_type type = UBUS_OBJECT_TYPE("bench", methods);
static struct ubus_object obj = {
	.name = "bench", .type = &type, .methods = methods, .n_methods = ARRAY_SIZE(methods),
};

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void serve(const char *sock)
{
	struct ubus_context ctx;

	if (ubus_connect_ctx(&ctx, sock) || ubus_add_object(&ctx, &obj))
		_exit(1);
	ubus_add_uloop(&ctx);
	uloop_run();
	_exit(0);
}

static void count_reply(struct ubus_request *req, int type, struct blob_attr *msg)
{
	(void)type;
	(void)msg;
	++*(long *)req->priv;
}

/* Calls method for `seconds`; prints calls per second and mean latency. */
static void measure(struct ubus_context *ctx, uint32_t id, const char *method, double seconds)
{
	long calls = 0, replies = 0, failed = 0;
	double start = now(), end = start + seconds, t;

	do {
		for (int i = 0; i < 100; i++)
			if (ubus_invoke(ctx, id, method, NULL, count_reply, &replies, 5000))
				failed++;
		calls += 100;
	} while ((t = now()) < end);
	printf("%-8s %9.0f calls/s  %7.1f us/call  (%ld calls, %ld replies, %ld failed)\n", method,
	       calls / (t - start), (t - start) * 1e6 / calls, calls, replies, failed);
	fflush(stdout); /* the tool runs below fork this process */
}

static pid_t spawn(char *const argv[])
{
	pid_t pid = fork();

	if (pid == 0) {
		execv(argv[0], argv);
		_exit(127);
	}
	return pid;
}

int main(int argc, char **argv)
{
	double seconds = argc > 1 ? atof(argv[1]) : 2.0;
	const char *tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
	char sock[256], daemon[4096], cli[4200];
	struct ubus_context *ctx = NULL;
	pid_t ubusd, server;
	uint32_t id;

	snprintf(sock, sizeof(sock), "%s/ubus-bench.%d.sock", tmp, (int)getpid());
	/* the binaries sit in build/bin, this one in build/bench */
	snprintf(daemon, sizeof(daemon), "%s", argv[0]);
	*strrchr(daemon, '/') = 0;
	snprintf(cli, sizeof(cli), "%s/../bin/ubus", daemon);
	strncat(daemon, "/../bin/ubusd", sizeof(daemon) - strlen(daemon) - 1);

	ubusd = spawn((char *const[]){daemon, "-s", sock, NULL});
	for (int i = 0; i < 200 && !ctx; i++) {
		usleep(10000);
		ctx = ubus_connect(sock);
	}
	if (!ctx) {
		fprintf(stderr, "ubusd did not come up at %s\n", sock);
		return 1;
	}
	server = fork();
	if (server == 0)
		serve(sock);
	while (ubus_lookup_id(ctx, "bench", &id))
		usleep(1000);

	printf("ubus: calls through ubusd to a trivial handler, %.1f s each\n", seconds);
	measure(ctx, id, "ping", seconds);
	measure(ctx, id, "quiet", seconds);

	/* whole tool runs: process start, connect, lookup, call, one reply */
	{
		int runs = 50, st;
		double start = now();
		for (int i = 0; i < runs; i++) {
			char *args[] = {cli, "-s", sock, "call", "bench", "ping", NULL};
			pid_t p = fork();
			if (p == 0) {
				if (!freopen("/dev/null", "w", stdout))
					_exit(127);
				execv(cli, args);
				_exit(127);
			}
			waitpid(p, &st, 0);
		}
		printf("tool     %9.1f runs/s  %7.2f ms/run   (%d runs of 'ubus call')\n",
		       runs / (now() - start), (now() - start) * 1e3 / runs, runs);
	}

	ubus_free(ctx);
	kill(server, SIGTERM);
	waitpid(server, NULL, 0);
	kill(ubusd, SIGTERM);
	waitpid(ubusd, NULL, 0);
	return 0;
}
