/* ubus: the command-line tool of the message bus. Lists the published
 * objects, calls their methods with JSON arguments and prints the
 * notifications of objects it subscribes to. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubus.h>
#include <libubox/blobmsg_json.h>

struct cli {
	const char *prog;
	int timeout;	  /* seconds */
	bool timeout_set; /* -t given: it also ends a subscription */
	bool simple;	  /* -S: compact output */
	bool verbose;
};

static struct cli cli = {.timeout = 30};

static int usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tSet the unix domain socket to connect to\n"
		" -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		" -S:\t\t\tUse simplified output (for scripts)\n"
		" -v:\t\t\tMore verbose output\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall an object method\n"
		" - subscribe <path> [<path>...]\tSubscribe to object(s) notifications\n"
		"\n",
		prog);
	return 1;
}

/* Text printed for an argument type in a signature; NULL keeps the value. */
static const char *format_type(void *priv, struct blob_attr *attr)
{
	static const char *const names[] = {
		[BLOBMSG_TYPE_INT8] = "\"Boolean\"", [BLOBMSG_TYPE_INT32] = "\"Integer\"",
		[BLOBMSG_TYPE_STRING] = "\"String\"", [BLOBMSG_TYPE_ARRAY] = "\"Array\"",
		[BLOBMSG_TYPE_TABLE] = "\"Table\"",
	};
	uint32_t type;

	(void)priv;
	if (blob_id(attr) != BLOBMSG_TYPE_INT32)
		return NULL;
	type = blobmsg_get_u32(attr);
	if (type < ARRAY_SIZE(names) && names[type])
		return names[type];
	return "\"(unknown)\"";
}

static void list_result(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	struct blob_attr *cur;
	unsigned int rem;

	(void)ctx;
	(void)priv;
	if (!cli.verbose) {
		printf("%s\n", obj->path);
		return;
	}
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	blob_for_each_attr(cur, obj->signature, rem)
	{
		char *s = blobmsg_format_json_with_cb(cur, false, format_type, NULL, -1);
		if (!s)
			continue;
		printf("\t%s\n", s);
		free(s);
	}
}

static int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc > 1)
		return -2;
	return ubus_lookup(ctx, argc == 1 ? argv[0] : NULL, list_result, NULL);
}

static void call_result(struct ubus_request *req, int type, struct blob_attr *msg)
{
	char *s;

	(void)req;
	(void)type;
	if (!msg)
		return;
	s = blobmsg_format_json_indent(msg, true, cli.simple ? -1 : 0);
	if (!s)
		return;
	printf("%s\n", s);
	free(s);
}

/* In scripts (stderr not a terminal) a failed call names itself and exits
 * with the negated status. */
static int call_failed(int status, int argc, char **argv)
{
	if (isatty(fileno(stderr)))
		return status;
	fprintf(stderr, "Command failed: ubus call");
	for (int i = 0; i < argc; i++)
		fprintf(stderr, " %s", argv[i]);
	fprintf(stderr, " (%s)\n", ubus_strerror(status));
	return -status;
}

static int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
	struct blob_buf b = {0};
	uint32_t id;
	int rc;

	if (argc < 2 || argc > 3)
		return -2;
	blob_buf_init(&b, 0);
	if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2])) {
		blob_buf_free(&b);
		return call_failed(UBUS_STATUS_PARSE_ERROR, argc, argv);
	}
	rc = ubus_lookup_id(ctx, argv[0], &id);
	if (rc == 0) {
		rc = ubus_invoke(ctx, id, argv[1], b.head, call_result, NULL, cli.timeout * 1000);
		if (rc)
			rc = call_failed(rc, argc, argv);
	}
	blob_buf_free(&b);
	return rc;
}

/* One line per notification, at once (the reader may be a pipe). */
static int print_notification(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req, const char *type,
			      struct blob_attr *msg)
{
	char *s = blobmsg_format_json(msg, true);

	(void)ctx;
	(void)obj;
	(void)req;
	printf("{ \"%s\": %s }\n", type, s ? s : "");
	fflush(stdout);
	free(s);
	return 0;
}

static void subscription_over(struct uloop_timeout *t)
{
	(void)t;
	uloop_end();
}

/* Runs until SIGINT or SIGTERM, or for -t seconds when given; an object
 * that goes away is not followed again. */
static int cmd_subscribe(struct ubus_context *ctx, int argc, char **argv)
{
	static struct ubus_subscriber sub = {.cb = print_notification};
	struct uloop_timeout over = {.cb = subscription_over};
	int rc;

	if (argc < 1) {
		fprintf(stderr, "You need to specify an object to subscribe to\n");
		return -1;
	}
	rc = ubus_register_subscriber(ctx, &sub);
	for (int i = 0; i < argc && rc == 0; i++) {
		uint32_t id;

		rc = ubus_lookup_id(ctx, argv[i], &id);
		if (rc == 0)
			rc = ubus_subscribe(ctx, &sub, id);
		if (rc) {
			/* (OpenWrt's tool names the first object whichever failed) */
			fprintf(stderr, "Error while registering for event '%s': %s\n", argv[i],
				ubus_strerror(rc));
			return -1;
		}
	}
	if (rc) {
		fprintf(stderr, "Failed to register the subscriber: %s\n", ubus_strerror(rc));
		return -1;
	}
	ubus_add_uloop(ctx);
	if (cli.timeout_set && cli.timeout > 0)
		uloop_timeout_set(&over, cli.timeout * 1000);
	uloop_run();
	uloop_timeout_cancel(&over);
	return 0;
}

static const struct {
	const char *name;
	int (*run)(struct ubus_context *ctx, int argc, char **argv);
	bool loop; /* runs the event loop, which ends it on SIGINT and SIGTERM */
} commands[] = {
	{"list", cmd_list, false},
	{"call", cmd_call, false},
	{"subscribe", cmd_subscribe, true},
};

int main(int argc, char **argv)
{
	const char *socket = NULL;
	struct ubus_context *ctx;
	int rc = -1;
	int ch;

	cli.prog = argv[0];
	while ((ch = getopt(argc, argv, "vSs:t:")) != -1) {
		switch (ch) {
		case 's':
			socket = optarg;
			break;
		case 't':
			cli.timeout = atoi(optarg);
			cli.timeout_set = true;
			break;
		case 'S':
			cli.simple = true;
			break;
		case 'v':
			cli.verbose = true;
			break;
		default:
			return usage(cli.prog);
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1)
		return usage(cli.prog);

	ctx = ubus_connect(socket);
	if (!ctx) {
		fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}
	for (size_t i = 0; i < ARRAY_SIZE(commands); i++) {
		if (strcmp(commands[i].name, argv[0]) != 0)
			continue;
		/* Without the event loop nothing would see uloop's flag: let
		 * Ctrl-C end a waiting call. */
		if (!commands[i].loop) {
			signal(SIGINT, SIG_DFL);
			signal(SIGTERM, SIG_DFL);
		}
		rc = commands[i].run(ctx, argc - 1, argv + 1);
		if (rc > 0)
			fprintf(stderr, "Command failed: %s\n", ubus_strerror(rc));
		else if (rc == -2)
			usage(cli.prog);
		ubus_free(ctx);
		return rc;
	}
	ubus_free(ctx);
	return usage(cli.prog);
}
