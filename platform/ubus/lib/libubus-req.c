/* Requests to the daemon and to other clients' objects: numbering, waiting
 * with a deadline, matching the replies, lookups and calls. */
#include <errno.h>
#include <string.h>
#include <time.h>

#include <platform_fault.h>

#include "libubus-internal.h"

/* Status of requests that end without the daemon's answer. */
#define UBUS_STATUS_WRITE_FAILED UBUS_STATUS_NO_DATA

/* Wipes req before use, so callbacks and priv must be set after this returns 0. The request is
   linked only once the message is written; after an error it is in no list and the caller can
   simply drop it. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, struct blob_attr *msg,
		       int type, uint32_t peer)
{
	int rc;

	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	INIT_LIST_HEAD(&req->pending);
	req->fd = -1;
	req->peer = peer;
	req->ctx = ctx;
	req->status_code = UBUS_STATUS_NO_DATA;
	req->seq = ++ctx->request_seq;
	rc = ubus_send_msg(ctx, req->seq, msg, type, peer);
	/* Must be tested before the general rc < 0, which would also catch -2. */
	if (rc == -2)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (rc < 0)
		return UBUS_STATUS_WRITE_FAILED;
	list_add(&req->list, &ctx->requests);
	return 0;
}

/* A second call for the same request does nothing, so complete_cb cannot run twice. The state is
   set and req unlinked before the callback, and req is not touched here after it. */
void ubus_finish_request(struct ubus_request *req, int status)
{
	if (req->status_msg)
		return;
	req->status_msg = true;
	req->status_code = status;
	list_del_init(&req->list);
	if (req->complete_cb)
		req->complete_cb(req, status);
}

/* A STATUS ends the request, while DATA leaves it open for more. raw_data_cb gets the whole
   message root; data_cb gets just the nested DATA attribute and is skipped when there is none. */
void ubus_process_req_msg(struct ubus_context *ctx, struct ubus_request *req,
			  struct ubus_msghdr *hdr, struct blob_attr *data)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)ctx;
	if (req->cancelled)
		return;
	if (req->notify) {
		ubus_process_notify_msg(req, hdr, data);
		return;
	}
	if (hdr->type == UBUS_MSG_STATUS) {
		ubus_parse_msg(data, tb);
		ubus_finish_request(req, tb[UBUS_ATTR_STATUS]
						 ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS])
						 : UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	if (req->raw_data_cb)
		req->raw_data_cb(req, hdr->type, data);
	if (req->data_cb) {
		ubus_parse_msg(data, tb);
		if (tb[UBUS_ATTR_DATA])
			req->data_cb(req, hdr->type, tb[UBUS_ATTR_DATA]);
	}
}

void ubus_fail_requests(struct ubus_context *ctx)
{
	struct ubus_request *req, *tmp;

	/* The safe iterator is needed because each pass unlinks the current entry. Asynchronous
	   requests end with UBUS_STATUS_TIMEOUT, whereas a blocked one returns
	   UBUS_STATUS_CONNECTION_FAILED from ubus_complete_request. */
	list_for_each_entry_safe(req, tmp, &ctx->requests, list)
	{
		/* a synchronous waiter reports the lost connection itself */
		if (req->blocked)
			list_del_init(&req->list);
		else
			ubus_finish_request(req, UBUS_STATUS_TIMEOUT);
	}
}

/* Purely local: nothing is sent and complete_cb does not run. A late reply finds no linked request
   and is ignored. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
	(void)ctx;
	list_del_init(&req->list);
	req->cancelled = true;
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	(void)ctx;
	(void)req; /* replies are matched from the socket callback */
}

/* The monotonic clock keeps deadlines unaffected by changes to the system time. 12 s and 345678901
   ns give 12345. */
static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Handles socket traffic until req has its status; a timeout of 0 or less sets no deadline. While
   stack_depth is raised, incoming calls are queued instead of served. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout)
{
	int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;
	int rc = -1;

	if (req->status_msg)
		return req->status_code;
	if (req->cancelled)
		return UBUS_STATUS_TIMEOUT;
	ctx->stack_depth++;
	req->blocked = true;
	while (!req->status_msg) {
		int wait = -1;

		if (timeout > 0) {
			/* Recomputed on every pass, so unrelated messages cannot stretch the wait. With a
			   timeout of 100 started at 5000, a wake-up at 5040 leaves 60. */
			int64_t left = deadline - now_ms();
			if (left <= 0) {
				ubus_abort_request(ctx, req);
				rc = UBUS_STATUS_TIMEOUT;
				if (req->notify)
					ubus_notify_gave_up(req, rc);
				break;
			}
			wait = (int)left;
		}
		if (ubus_poll_data(ctx, wait) < 0) {
			/* The status may have been read just before the connection broke; then it counts and
			   rc stays -1. */
			if (!req->status_msg) {
				ubus_abort_request(ctx, req);
				rc = UBUS_STATUS_CONNECTION_FAILED;
				if (req->notify)
					ubus_notify_gave_up(req, rc);
			}
			break;
		}
	}
	req->blocked = false;
	ctx->stack_depth--;
	/* Left to the outermost wait, because ubus_process_pending serves nothing while stack_depth is
	   above 0. */
	if (ctx->stack_depth == 0 && !list_empty(&ctx->pending))
		uloop_timeout_set(&ctx->pending_timer, 1);
	/* Still -1 means no local failure was recorded, so the status from the reply is returned. */
	if (rc < 0)
		rc = req->status_code;
	return rc;
}

int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj, const char *method,
		      struct blob_attr *msg, struct ubus_request *req)
{
	struct blob_buf b = {0};
	int rc;

	if (platform_fault_hit("ubus_invoke_async"))
		return UBUS_STATUS_WRITE_FAILED;
	if (!method)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (blob_buf_init(&b, 0) < 0)
		return UBUS_STATUS_NO_MEMORY;
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
	blob_put_string(&b, UBUS_ATTR_METHOD, method);
	/* An empty DATA attribute is sent even without arguments, since ubus_process_obj_msg rejects a
	   call that has none. */
	if (msg)
		blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
	else
		blob_put(&b, UBUS_ATTR_DATA, NULL, 0);
	/* The object id doubles as the peer, which ubus_req_matches later compares with the sender of
	   the reply. */
	rc = ubus_start_request(ctx, req, b.head, UBUS_MSG_INVOKE, obj);
	blob_buf_free(&b);
	return rc;
}

int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method,
		struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout)
{
	/* May live on the stack because ubus_complete_request returns only after req is finished or
	   aborted, and unlinked either way. */
	struct ubus_request req;
	int rc;

	if (platform_fault_hit("ubus_invoke"))
		return UBUS_STATUS_WRITE_FAILED;
	rc = ubus_invoke_async(ctx, obj, method, msg, &req);
	if (rc)
		return rc;
	req.data_cb = cb;
	req.priv = priv;
	return ubus_complete_request(ctx, &req, timeout);
}

struct lookup_priv {
	ubus_lookup_handler_t cb;
	void *priv;
};

/* Runs once per DATA message and skips those lacking an id, path or type. path and signature point
   into the receive buffer, so the callback must copy them before it makes another ubus call;
   signature may be NULL. */
static void lookup_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct lookup_priv *lp = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_object_data obj;

	(void)type;
	ubus_parse_msg(msg, tb);
	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH] || !tb[UBUS_ATTR_OBJTYPE])
		return;
	obj.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj.type_id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	obj.path = blob_data(tb[UBUS_ATTR_OBJPATH]);
	obj.signature = tb[UBUS_ATTR_SIGNATURE];
	lp->cb(req->ctx, &obj, lp->priv);
}

static int lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv)
{
	struct lookup_priv lp = {.cb = cb, .priv = priv};
	struct ubus_request req;
	struct blob_buf b = {0};
	int rc;

	if (blob_buf_init(&b, 0) < 0)
		return UBUS_STATUS_NO_MEMORY;
	/* A null path sends the lookup without a path attribute. */
	if (path)
		blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
	rc = ubus_start_request(ctx, &req, b.head, UBUS_MSG_LOOKUP, 0);
	blob_buf_free(&b);
	if (rc)
		return rc;
	req.raw_data_cb = lookup_data;
	req.priv = &lp;
	return ubus_complete_request(ctx, &req, 0);
}

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv)
{
	if (platform_fault_hit("ubus_lookup"))
		return UBUS_STATUS_WRITE_FAILED;
	return lookup(ctx, path, cb, priv);
}

/* If several objects are reported, the last one's id remains. */
static void lookup_id_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	uint32_t *id = priv;

	(void)ctx;
	*id = obj->id;
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	int rc;

	if (platform_fault_hit("ubus_lookup_id"))
		return UBUS_STATUS_WRITE_FAILED;
	if (!path || !id)
		return UBUS_STATUS_INVALID_ARGUMENT;
	*id = 0;
	rc = lookup(ctx, path, lookup_id_cb, id);
	/* The daemon's ids start at UBUS_SYSTEM_OBJECT_MAX, so 0 after a successful lookup means no
	   object was reported. */
	if (rc == 0 && *id == 0)
		rc = UBUS_STATUS_NOT_FOUND;
	return rc;
}
