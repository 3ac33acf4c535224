/* A bus client for the whole-process tests: publishes the objects "test",
 * "test.sub", "other" and "trace" and answers with fixed shapes, then prints
 * "ready". Runs until SIGTERM or until the daemon goes away. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <libubus.h>

#include "handlers.h"

/* Reply buffer shared by multi and parse. Each use begins with blob_buf_init, which discards the
   previous message, so a handler has to send its reply before anything else fills the buffer.
   Handlers run one at a time in the uloop thread, so no lock is needed. */
static struct blob_buf b;

/* These values index both echo_policy and the table that parse fills, so a new entry goes before
   __ECHO_MAX, which sizes both. */
enum { ECHO_A, ECHO_S, ECHO_B, ECHO_T, ECHO_L, ECHO_D, ECHO_W, ECHO_H, ECHO_N, __ECHO_MAX };
/* BLOBMSG_TYPE_UNSPEC lets "n" match a value of whatever type; the other names match only their
   own type. */
static const struct blobmsg_policy echo_policy[__ECHO_MAX] = {
	[ECHO_A] = {.name = "a", .type = BLOBMSG_TYPE_INT32},
	[ECHO_S] = {.name = "s", .type = BLOBMSG_TYPE_STRING},
	[ECHO_B] = {.name = "b", .type = BLOBMSG_TYPE_BOOL},
	[ECHO_T] = {.name = "t", .type = BLOBMSG_TYPE_TABLE},
	[ECHO_L] = {.name = "l", .type = BLOBMSG_TYPE_ARRAY},
	[ECHO_D] = {.name = "d", .type = BLOBMSG_TYPE_DOUBLE},
	[ECHO_W] = {.name = "w", .type = BLOBMSG_TYPE_INT64},
	[ECHO_H] = {.name = "h", .type = BLOBMSG_TYPE_INT16},
	[ECHO_N] = {.name = "n", .type = BLOBMSG_TYPE_UNSPEC},
};

enum { FAIL_STATUS, __FAIL_MAX };
static const struct blobmsg_policy fail_policy[__FAIL_MAX] = {
	[FAIL_STATUS] = {.name = "status", .type = BLOBMSG_TYPE_INT32},
};

/* Replies with the arguments exactly as received. */
static int echo(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		const char *method, struct blob_attr *msg)
{
	(void)obj;
	(void)method;
	/* Whatever error the send returns, the caller gets the one status UBUS_STATUS_UNKNOWN_ERROR. */
	return ubus_send_reply(ctx, req, msg) ? UBUS_STATUS_UNKNOWN_ERROR : 0;
}

/* Answers one request with three data messages, {"n":1}, {"n":2} and {"n":3}, before the final
   status. */
static int multi(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		 const char *method, struct blob_attr *msg)
{
	(void)obj;
	(void)method;
	(void)msg;
	for (int i = 1; i <= 3; i++) {
		/* Started afresh each round; otherwise the second reply would carry the first "n" as well. */
		blob_buf_init(&b, 0);
		blobmsg_add_u32(&b, "n", (uint32_t)i);
		ubus_send_reply(ctx, req, b.head);
	}
	return 0;
}

/* The handler's return value becomes the call's status: {"status": 6} ends the call with 6. A
   missing "status", or one that is not an INT32, leaves its slot null and gives
   UBUS_STATUS_INVALID_ARGUMENT. */
static int fail(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__FAIL_MAX];

	(void)ctx;
	(void)obj;
	(void)req;
	(void)method;
	blobmsg_parse(fail_policy, __FAIL_MAX, tb, blob_data(msg), blob_len(msg));
	return tb[FAIL_STATUS] ? (int)blobmsg_get_u32(tb[FAIL_STATUS]) : UBUS_STATUS_INVALID_ARGUMENT;
}

/* Replies what blobmsg_parse made of the arguments. */
static int parse(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		 const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__ECHO_MAX];

	(void)obj;
	(void)method;
	blob_buf_init(&b, 0);
	/* Only the return code is reported; the attributes collected in tb are not looked at. */
	blobmsg_add_u32(&b, "rc",
			(uint32_t)blobmsg_parse(echo_policy, __ECHO_MAX, tb, blob_data(msg),
						blob_len(msg)));
	ubus_send_reply(ctx, req, b.head);
	return 0;
}

/* Never answers: the caller waits until its time-out or a lost daemon. */
static int defer(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		 const char *method, struct blob_attr *msg)
{
	struct ubus_request_data later;

	(void)obj;
	(void)method;
	(void)msg;
	/* Marks the request as deferred, so returning 0 does not complete it. The handle is a local
	   that is dropped here, so nothing can finish the call later. */
	ubus_defer_request(ctx, req, &later);
	return 0;
}

static const struct ubus_method test_methods[] = {
	UBUS_METHOD_NOARG("hello", reply_ok), UBUS_METHOD("echo", echo, echo_policy),
	UBUS_METHOD_NOARG("multi", multi), UBUS_METHOD_NOARG("silent", reply_nothing),
	UBUS_METHOD("fail", fail, fail_policy), UBUS_METHOD_NOARG("parse", parse),
	UBUS_METHOD_NOARG("defer", defer),
};
static struct ubus_object_type test_type = UBUS_OBJECT_TYPE("test", test_methods);
static struct ubus_object test_obj = {
	.name = "test", .type = &test_type, .methods = test_methods,
	.n_methods = ARRAY_SIZE(test_methods),
};

static const struct ubus_method small_methods[] = {
	UBUS_METHOD_NOARG("hello", reply_ok),
};
static struct ubus_object_type small_type = UBUS_OBJECT_TYPE("small", small_methods);
/* Shares its type and method table with "other". Its name also matches a pattern such as "test*",
   while "other" does not. */
static struct ubus_object sub_obj = {
	.name = "test.sub", .type = &small_type, .methods = small_methods,
	.n_methods = ARRAY_SIZE(small_methods),
};
static struct ubus_object other_obj = {
	.name = "other", .type = &small_type, .methods = small_methods,
	.n_methods = ARRAY_SIZE(small_methods),
};

/* The method of the byte traces: "echo" with one INT32 argument "a". */
static const struct blobmsg_policy trace_policy[] = {
	{.name = "a", .type = BLOBMSG_TYPE_INT32},
};
/* Same handler as in "test", but the advertised signature has just "a"; echo itself does not check
   arguments against it. */
static const struct ubus_method trace_methods[] = {
	UBUS_METHOD("echo", echo, trace_policy),
};
static struct ubus_object_type trace_type = UBUS_OBJECT_TYPE("trace", trace_methods);
static struct ubus_object trace_obj = {
	.name = "trace", .type = &trace_type, .methods = trace_methods,
	.n_methods = ARRAY_SIZE(trace_methods),
};

/* Announced from inside the loop: a SIGTERM that came before uloop_run
 * would be forgotten when the loop starts. */
static void announce(struct uloop_timeout *t)
{
	(void)t;
	/* start_server scans this line for the two ids in this order. The flush matters because stdout
	   on a pipe is block-buffered, and the reader would otherwise time out. */
	printf("ready %08x %08x\n", test_obj.id, trace_obj.id);
	fflush(stdout);
}

static void lost(struct ubus_context *ctx)
{
	(void)ctx;
	uloop_end();
}

int main(int argc, char **argv)
{
	struct ubus_context ctx;
	const char *path = NULL;
	int ch;

	while ((ch = getopt(argc, argv, "s:")) != -1)
		if (ch == 's')
			path = optarg;
	if (ubus_connect_ctx(&ctx, path) != 0) {
		fprintf(stderr, "Failed to connect to ubus\n");
		return 1;
	}
	ctx.connection_lost = lost;
	ubus_add_uloop(&ctx);
	/* Stops at the first failure and exits without a "ready" line, which start_server reports as
	   false. */
	if (ubus_add_object(&ctx, &test_obj) || ubus_add_object(&ctx, &sub_obj) ||
	    ubus_add_object(&ctx, &other_obj) || ubus_add_object(&ctx, &trace_obj)) {
		fprintf(stderr, "Failed to add UBUS object\n");
		return 1;
	}
	/* Lives on main's stack, which is enough because main stays inside uloop_run while the timer
	   is pending. */
	struct uloop_timeout ready = {.cb = announce};
	uloop_timeout_set(&ready, 0);
	uloop_run();
	/* Closes the connection while uloop still exists. The context is a local, so it is shut down
	   rather than freed. */
	ubus_shutdown(&ctx);
	blob_buf_free(&b);
	uloop_done();
	return 0;
}
