/* A publisher or a subscriber of object notifications for the whole-process
 * tests, written to libubus's API alone, so that the same file builds
 * against our library and against OpenWrt's. Each line it prints is an
 * event a test waits for.
 *
 *   notify_peer [-s SOCKET] publish PATH...
 *     prints "ready PATH ID" per object, "subscribers PATH 0|1" whenever
 *     the daemon says that changed, "removed PATH RC" after a remove.
 *     Methods of each object:
 *       notify {type, timeout, count, data, numbered}  count x ubus_notify
 *         (-1 by default) with data, or with {"n": 0..count-1} when
 *         numbered: {"rc": last result, "failed": results other than 0}
 *       notify_async {type, timeout, data}  ubus_notify_async, then
 *         ubus_complete_request(timeout): {"rc", "done", "replies": data_cb
 *         calls, "status": [[idx, ret] per status_cb, by idx], "completed":
 *         [idx, ret] of complete_cb, absent when it did not run}
 *       ping  {"pong": true}
 *       remove  withdraws the object after the reply
 *   notify_peer [-s SOCKET] subscribe [-r STATUS] PATH...
 *     prints "subscribed PATH" or "Failed to subscribe PATH: TEXT" per
 *     path, then "TYPE JSON" per notification (answered with STATUS, 0 by
 *     default) and "gone ID" when a subscribed object goes away. A
 *     notification of type "unsubscribe" unsubscribes from every path
 *     ("unsubscribed RC"); one of type "reply" is answered with a reply
 *     carrying its own data first.
 * Ends on SIGTERM or when the daemon goes away. */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubus.h>
#include <libubox/blobmsg_json.h>

#define MAX_PATHS 8

static struct ubus_context *ctx;
static struct blob_buf b;

static void lost(struct ubus_context *c)
{
	(void)c;
	uloop_end();
}

/* ---- publisher ---- */

struct pub {
	struct ubus_object obj;
	struct uloop_timeout remove;
};

static struct pub pubs[MAX_PATHS];
static int n_pubs;

static struct pub *pub_of(struct ubus_object *obj)
{
	return (struct pub *)obj;
}

static void on_subscribers(struct ubus_context *c, struct ubus_object *obj)
{
	(void)c;
	printf("subscribers %s %d\n", obj->name, obj->has_subscribers ? 1 : 0);
	fflush(stdout);
}

enum { N_TYPE, N_TIMEOUT, N_COUNT, N_DATA, N_NUMBERED, __N_MAX };
static const struct blobmsg_policy notify_policy[__N_MAX] = {
	[N_TYPE] = {.name = "type", .type = BLOBMSG_TYPE_STRING},
	[N_TIMEOUT] = {.name = "timeout", .type = BLOBMSG_TYPE_INT32},
	[N_COUNT] = {.name = "count", .type = BLOBMSG_TYPE_INT32},
	[N_DATA] = {.name = "data", .type = BLOBMSG_TYPE_TABLE},
	[N_NUMBERED] = {.name = "numbered", .type = BLOBMSG_TYPE_BOOL},
};

struct notify_args {
	const char *type;
	int timeout;
	int count;
	bool numbered;
	struct blob_buf data;
};

static void parse_notify(struct blob_attr *msg, struct notify_args *a, int timeout)
{
	struct blob_attr *tb[__N_MAX];
	struct blob_attr *cur;
	unsigned int rem;

	blobmsg_parse(notify_policy, __N_MAX, tb, blob_data(msg), blob_len(msg));
	a->type = tb[N_TYPE] ? blobmsg_get_string(tb[N_TYPE]) : "event";
	a->timeout = tb[N_TIMEOUT] ? (int)blobmsg_get_u32(tb[N_TIMEOUT]) : timeout;
	a->count = tb[N_COUNT] ? (int)blobmsg_get_u32(tb[N_COUNT]) : 1;
	a->numbered = tb[N_NUMBERED] && blobmsg_get_bool(tb[N_NUMBERED]);
	memset(&a->data, 0, sizeof(a->data));
	blob_buf_init(&a->data, 0);
	if (tb[N_DATA])
		blobmsg_for_each_attr(cur, tb[N_DATA], rem)
			blobmsg_add_blob(&a->data, cur);
}

static int do_notify(struct ubus_context *c, struct ubus_object *obj,
		     struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	struct notify_args a;
	int rc = 0, failed = 0;

	(void)method;
	parse_notify(msg, &a, -1);
	for (int i = 0; i < a.count; i++) {
		struct blob_attr *data = a.data.head;

		if (a.numbered) {
			blob_buf_init(&b, 0);
			blobmsg_add_u32(&b, "n", (uint32_t)i);
			data = b.head;
		}
		rc = ubus_notify(c, obj, a.type, data, a.timeout);
		if (rc)
			failed++;
	}
	blob_buf_free(&a.data);
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "rc", (uint32_t)rc);
	blobmsg_add_u32(&b, "failed", (uint32_t)failed);
	ubus_send_reply(c, req, b.head);
	return 0;
}

struct async_notify {
	struct ubus_notify_request nreq;
	int status[UBUS_MAX_NOTIFY_PEERS + 1]; /* by idx: answers arrive in any order */
	bool answered[UBUS_MAX_NOTIFY_PEERS + 1];
	int completed[2];
	bool complete_ran;
	int replies; /* data_cb calls */
};

static void async_data(struct ubus_notify_request *nreq, int type, struct blob_attr *msg)
{
	(void)type;
	(void)msg;
	((struct async_notify *)nreq)->replies++;
}

static void async_status(struct ubus_notify_request *nreq, int idx, int ret)
{
	struct async_notify *an = (struct async_notify *)nreq;

	if (idx >= 0 && idx <= UBUS_MAX_NOTIFY_PEERS) {
		an->status[idx] = ret;
		an->answered[idx] = true;
	}
}

static void async_complete(struct ubus_notify_request *nreq, int idx, int ret)
{
	struct async_notify *an = (struct async_notify *)nreq;

	an->complete_ran = true;
	an->completed[0] = idx;
	an->completed[1] = ret;
}

/* [idx, ret] */
static void put_pair(int idx, int ret)
{
	void *a = blobmsg_open_array(&b, NULL);

	blobmsg_add_u32(&b, NULL, (uint32_t)idx);
	blobmsg_add_u32(&b, NULL, (uint32_t)ret);
	blobmsg_close_array(&b, a);
}

static int do_notify_async(struct ubus_context *c, struct ubus_object *obj,
			   struct ubus_request_data *req, const char *method,
			   struct blob_attr *msg)
{
	struct async_notify an;
	struct notify_args a;
	int rc, done = -1;
	void *list;

	(void)method;
	memset(&an, 0, sizeof(an));
	parse_notify(msg, &a, 0);
	rc = ubus_notify_async(c, obj, a.type, a.data.head, &an.nreq);
	if (rc == 0) {
		an.nreq.status_cb = async_status;
		an.nreq.complete_cb = async_complete;
		an.nreq.data_cb = async_data;
		done = ubus_complete_request(c, &an.nreq.req, a.timeout);
	}
	blob_buf_free(&a.data);
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "rc", (uint32_t)rc);
	blobmsg_add_u32(&b, "done", (uint32_t)done);
	blobmsg_add_u32(&b, "replies", (uint32_t)an.replies);
	list = blobmsg_open_array(&b, "status");
	for (int i = 0; i <= UBUS_MAX_NOTIFY_PEERS; i++)
		if (an.answered[i])
			put_pair(i, an.status[i]);
	blobmsg_close_array(&b, list);
	if (an.complete_ran) {
		list = blobmsg_open_array(&b, "completed");
		blobmsg_add_u32(&b, NULL, (uint32_t)an.completed[0]);
		blobmsg_add_u32(&b, NULL, (uint32_t)an.completed[1]);
		blobmsg_close_array(&b, list);
	}
	ubus_send_reply(c, req, b.head);
	return 0;
}

static int do_ping(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
		   const char *method, struct blob_attr *msg)
{
	(void)obj;
	(void)method;
	(void)msg;
	blob_buf_init(&b, 0);
	blobmsg_add_u8(&b, "pong", 1);
	ubus_send_reply(c, req, b.head);
	return 0;
}

static void remove_now(struct uloop_timeout *t)
{
	struct pub *p = (struct pub *)((char *)t - offsetof(struct pub, remove));
	const char *name = p->obj.name;

	printf("removed %s %d\n", name, ubus_remove_object(ctx, &p->obj));
	fflush(stdout);
}

static int do_remove(struct ubus_context *c, struct ubus_object *obj,
		     struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	(void)c;
	(void)req;
	(void)method;
	(void)msg;
	/* after the reply: the daemon drops a reply from a removed object */
	uloop_timeout_set(&pub_of(obj)->remove, 1);
	return 0;
}

static const struct ubus_method pub_methods[] = {
	UBUS_METHOD("notify", do_notify, notify_policy),
	UBUS_METHOD("notify_async", do_notify_async, notify_policy),
	UBUS_METHOD_NOARG("ping", do_ping),
	UBUS_METHOD_NOARG("remove", do_remove),
};
static struct ubus_object_type pub_type = UBUS_OBJECT_TYPE("notify_peer", pub_methods);

static int publish(int n, char **paths)
{
	for (int i = 0; i < n && i < MAX_PATHS; i++) {
		struct pub *p = &pubs[n_pubs++];
		int rc;

		p->obj.name = paths[i];
		p->obj.type = &pub_type;
		p->obj.methods = pub_methods;
		p->obj.n_methods = ARRAY_SIZE(pub_methods);
		p->obj.subscribe_cb = on_subscribers;
		p->remove.cb = remove_now;
		rc = ubus_add_object(ctx, &p->obj);
		if (rc) {
			fprintf(stderr, "Failed to publish %s: %s\n", paths[i], ubus_strerror(rc));
			return 1;
		}
		printf("ready %s %08x\n", paths[i], p->obj.id);
	}
	fflush(stdout);
	return 0;
}

/* ---- subscriber ---- */

static struct ubus_subscriber sub;
static char **sub_paths;
static uint32_t sub_ids[MAX_PATHS];
static int n_sub_paths;
static int answer_status;

static int on_notify(struct ubus_context *c, struct ubus_object *obj,
		     struct ubus_request_data *req, const char *type, struct blob_attr *msg)
{
	char *json = msg ? blobmsg_format_json(msg, true) : NULL;

	(void)obj;
	printf("%s %s\n", type, json ? json : "-");
	free(json);
	if (!strcmp(type, "unsubscribe")) {
		int rc = 0;

		for (int i = 0; i < n_sub_paths; i++)
			if (sub_ids[i])
				rc = ubus_unsubscribe(c, &sub, sub_ids[i]);
		printf("unsubscribed %d\n", rc);
	} else if (!strcmp(type, "reply") && msg) {
		ubus_send_reply(c, req, msg);
	}
	fflush(stdout);
	return answer_status;
}

static void on_gone(struct ubus_context *c, struct ubus_subscriber *s, uint32_t id)
{
	(void)c;
	(void)s;
	printf("gone %08x\n", id);
	fflush(stdout);
}

static int subscribe(int n, char **paths)
{
	int rc;

	sub.cb = on_notify;
	sub.remove_cb = on_gone;
	rc = ubus_register_subscriber(ctx, &sub);
	if (rc) {
		fprintf(stderr, "Failed to register the subscriber: %s\n", ubus_strerror(rc));
		return 1;
	}
	sub_paths = paths;
	n_sub_paths = n < MAX_PATHS ? n : MAX_PATHS;
	for (int i = 0; i < n_sub_paths; i++) {
		rc = ubus_lookup_id(ctx, paths[i], &sub_ids[i]);
		if (rc == 0)
			rc = ubus_subscribe(ctx, &sub, sub_ids[i]);
		if (rc) {
			sub_ids[i] = 0;
			printf("Failed to subscribe %s: %s\n", paths[i], ubus_strerror(rc));
		} else {
			printf("subscribed %s\n", paths[i]);
		}
	}
	fflush(stdout);
	return 0;
}

int main(int argc, char **argv)
{
	const char *socket = NULL;
	int ch, rc;

	while ((ch = getopt(argc, argv, "+s:")) != -1) {
		if (ch != 's')
			return 2;
		socket = optarg;
	}
	if (argc - optind < 2)
		return 2;
	uloop_init();
	ctx = ubus_connect(socket);
	if (!ctx) {
		fprintf(stderr, "Failed to connect to ubus\n");
		return 1;
	}
	ctx->connection_lost = lost;
	ubus_add_uloop(ctx);
	if (!strcmp(argv[optind], "publish")) {
		rc = publish(argc - optind - 1, argv + optind + 1);
	} else if (!strcmp(argv[optind], "subscribe")) {
		int first = optind + 1;

		if (argc - first >= 2 && !strcmp(argv[first], "-r")) {
			answer_status = atoi(argv[first + 1]);
			first += 2;
		}
		rc = subscribe(argc - first, argv + first);
	} else {
		rc = 2;
	}
	if (rc == 0)
		uloop_run();
	ubus_free(ctx);
	uloop_done();
	return rc;
}
