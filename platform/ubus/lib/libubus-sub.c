/* Notifications: a publisher's notifications and the answers it may wait
 * for, a subscriber's registration and subscriptions, and what the daemon
 * tells an object about either. */
#include <string.h>

#include <platform_fault.h>

#include "libubus-internal.h"

/* A subscriber's object takes every method: each is a notification. */
static int deliver_notification(struct ubus_context *ctx, struct ubus_object *obj,
				struct ubus_request_data *req, const char *method,
				struct blob_attr *msg)
{
	/* The cast back to the enclosing subscriber holds because ubus_register_subscriber, which
	   embeds obj in a struct ubus_subscriber, is the one place that installs this handler. */
	struct ubus_subscriber *sub = container_of(obj, struct ubus_subscriber, obj);

	/* A subscriber without a callback answers 0, so a publisher waiting for it gets a success
	   instead of an error. */
	return sub->cb ? sub->cb(ctx, obj, req, method, msg) : 0;
}

static const struct ubus_method subscriber_methods[] = {
	{.name = NULL, .handler = deliver_notification},
};

/* The address of the static table doubles as a type tag. ubus_register_subscriber alone assigns
   it, so a match proves that obj sits inside a struct ubus_subscriber and that container_of may be
   used on it. */
static bool is_subscriber(const struct ubus_object *obj)
{
	return obj->methods == subscriber_methods;
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *sub)
{
	if (platform_fault_hit("ubus_register_subscriber"))
		return UBUS_STATUS_NO_DATA;
	if (!sub)
		return UBUS_STATUS_INVALID_ARGUMENT;
	/* Tested before any field is written, so a refused subscriber is left as the caller filled it. */
	if (sub->new_obj_cb)
		return UBUS_STATUS_NOT_SUPPORTED;
	INIT_LIST_HEAD(&sub->list);
	/* Set before the object is added, because both the dispatch of notifications and is_subscriber
	   depend on this pointer. */
	sub->obj.methods = subscriber_methods;
	sub->obj.n_methods = ARRAY_SIZE(subscriber_methods);
	return ubus_add_object(ctx, &sub->obj);
}

/* SUBSCRIBE or UNSUBSCRIBE of sub's object to target; waits for the daemon. */
static int subscription_request(struct ubus_context *ctx, struct ubus_subscriber *sub,
				uint32_t target, int type)
{
	struct ubus_request req;
	struct blob_buf b = {0};
	int rc;

	if (!sub)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (blob_buf_init(&b, 0) < 0)
		return UBUS_STATUS_NO_MEMORY;
	blob_put_int32(&b, UBUS_ATTR_OBJID, sub->obj.id);
	blob_put_int32(&b, UBUS_ATTR_TARGET, target);
	/* The buffer is needed only until the request has been started and is freed on either outcome.
	   The request itself lives on this stack frame, so it has to be completed before returning. */
	rc = ubus_start_request(ctx, &req, b.head, type, 0);
	blob_buf_free(&b);
	if (rc)
		return rc;
	return ubus_complete_request(ctx, &req, 0);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *sub, uint32_t id)
{
	if (platform_fault_hit("ubus_subscribe"))
		return UBUS_STATUS_NO_DATA;
	return subscription_request(ctx, sub, id, UBUS_MSG_SUBSCRIBE);
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *sub, uint32_t id)
{
	if (platform_fault_hit("ubus_unsubscribe"))
		return UBUS_STATUS_NO_DATA;
	return subscription_request(ctx, sub, id, UBUS_MSG_UNSUBSCRIBE);
}

/* The message of a notification: OBJID, METHOD, DATA, as OpenWrt's. */
static int put_notification(struct blob_buf *b, struct ubus_object *obj, const char *type,
			    struct blob_attr *msg)
{
	if (blob_buf_init(b, 0) < 0)
		return UBUS_STATUS_NO_MEMORY;
	blob_put_int32(b, UBUS_ATTR_OBJID, obj->id);
	blob_put_string(b, UBUS_ATTR_METHOD, type);
	/* The payload of msg is wrapped again under the DATA id, whatever id msg itself carried.
	   Without msg an empty DATA is sent, so the attribute is present in both cases. */
	if (msg)
		blob_put(b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
	else
		blob_put(b, UBUS_ATTR_DATA, NULL, 0);
	return 0;
}

/* Adapts the completion of the embedded plain request to the notify callback. The index handed on
   is 0, the daemon's slot, since this reports the notification as a whole and not one subscriber. */
static void notify_complete(struct ubus_request *req, int ret)
{
	struct ubus_notify_request *nreq = container_of(req, struct ubus_notify_request, req);

	if (nreq->complete_cb)
		nreq->complete_cb(nreq, 0, ret);
}

static int notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
			struct blob_attr *msg, struct ubus_notify_request *nreq)
{
	struct blob_buf b = {0};
	int rc;

	if (!obj || !type || !nreq)
		return UBUS_STATUS_INVALID_ARGUMENT;
	rc = put_notification(&b, obj, type, msg);
	if (rc == 0)
		rc = ubus_start_request(ctx, &nreq->req, b.head, UBUS_MSG_NOTIFY, obj->id);
	blob_buf_free(&b);
	if (rc)
		return rc;
	/* This flag tells the rest of the library that req is embedded in a ubus_notify_request;
	   ubus_req_matches does its container_of only when it is set. */
	nreq->req.notify = true;
	nreq->req.complete_cb = notify_complete;
	/* Callbacks are cleared after the start, so a caller of ubus_notify_async must set them once
	   it has returned 0; whatever was set earlier is lost. */
	nreq->status_cb = NULL;
	nreq->complete_cb = NULL;
	nreq->data_cb = NULL;
	/* bit 0: the daemon's answer, with the list of subscribers; bit i:
	 * the answer of the subscriber object id[i] */
	memset(nreq->id, 0, sizeof(nreq->id));
	nreq->id[0] = obj->id;
	nreq->pending = 1;
	return 0;
}

int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		      struct blob_attr *msg, struct ubus_notify_request *req)
{
	if (platform_fault_hit("ubus_notify_async"))
		return UBUS_STATUS_NO_DATA;
	return notify_async(ctx, obj, type, msg, req);
}

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		struct blob_attr *msg, int timeout)
{
	struct ubus_notify_request nreq;
	struct blob_buf b = {0};
	int rc;

	if (platform_fault_hit("ubus_notify"))
		return UBUS_STATUS_NO_DATA;
	if (timeout >= 0) {
		/* The request is on the stack with its callbacks cleared, so answers of single subscribers
		   are discarded and the caller learns only the final status. */
		rc = notify_async(ctx, obj, type, msg, &nreq);
		return rc ? rc : ubus_complete_request(ctx, &nreq.req, timeout);
	}
	/* Fire-and-forget: nobody answers, so nothing waits. The daemon answers
	 * only a refusal, which matches no request and is dropped. */
	if (!obj || !type)
		return UBUS_STATUS_INVALID_ARGUMENT;
	rc = put_notification(&b, obj, type, msg);
	if (rc == 0) {
		blob_put_int8(&b, UBUS_ATTR_NO_REPLY, 1);
		/* Takes a fresh sequence number but registers no request, which is why no later answer can
		   be matched to it. */
		rc = ubus_send_msg(ctx, ++ctx->request_seq, b.head, UBUS_MSG_NOTIFY, obj->id);
		/* Translates the send result to a status: -2 becomes INVALID_ARGUMENT, another negative
		   value such as -1 becomes NO_DATA, and the rest becomes 0. */
		rc = rc == -2 ? UBUS_STATUS_INVALID_ARGUMENT : rc < 0 ? UBUS_STATUS_NO_DATA : 0;
	}
	blob_buf_free(&b);
	return rc;
}

/* Tells whether a message from peer belongs to req. For a notification, subscribers whose bit is
   still pending match too; once one has sent its status its bit is gone, and its slot no longer
   matches. */
bool ubus_req_matches(const struct ubus_request *req, uint32_t peer)
{
	const struct ubus_notify_request *nreq;

	if (req->peer == peer)
		return true;
	if (!req->notify)
		return false;
	nreq = container_of(req, struct ubus_notify_request, req);
	for (int i = 1; i <= UBUS_MAX_NOTIFY_PEERS; i++)
		if ((nreq->pending & (1u << i)) && nreq->id[i] == peer)
			return true;
	return false;
}

/* The daemon's answer: refused, or the subscribers to wait for. */
static void take_subscribers(struct ubus_notify_request *nreq, struct blob_attr **tb)
{
	struct ubus_request *req = &nreq->req;
	struct blob_attr *cur;
	unsigned int rem;
	int status = tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS])
					  : UBUS_STATUS_INVALID_ARGUMENT;
	int n = 0;

	/* The daemon's bit goes first, so that after the loop a pending of 0 means there is nobody to
	   wait for. */
	nreq->pending &= ~1u;
	/* Kept for ubus_notify_gave_up, which reports it if subscribers stay silent later. */
	req->status_code = status;
	if (status == 0 && tb[UBUS_ATTR_SUBSCRIBERS]) {
		blob_for_each_attr(cur, tb[UBUS_ATTR_SUBSCRIBERS], rem)
		{
			/* Subscribers past the limit get no slot, so the notification completes without
			   waiting for them. */
			if (n == UBUS_MAX_NOTIFY_PEERS)
				break;
			if (blob_id(cur) != 0 || blob_len(cur) != sizeof(uint32_t))
				continue;
			/* Slots start at 1 because bit 0 is the daemon's. With two subscribers pending goes
			   from 0 to 2 and then to 6. An id listed twice takes two slots and is awaited twice. */
			nreq->id[++n] = blob_get_u32(cur);
			nreq->pending |= 1u << n;
		}
	}
	if (status != 0 || nreq->pending == 0)
		ubus_finish_request(req, status);
}

void ubus_process_notify_msg(struct ubus_request *req, struct ubus_msghdr *hdr,
			     struct blob_attr *data)
{
	struct ubus_notify_request *nreq = container_of(req, struct ubus_notify_request, req);
	struct blob_attr *tb[UBUS_ATTR_MAX];
	int idx = 0;

	ubus_parse_msg(data, tb);
	/* The daemon answers under the id of the notifying object. Once bit 0 is cleared this branch
	   is closed, so an object subscribed to itself can still be found in the loop below. */
	if (hdr->peer == nreq->id[0] && (nreq->pending & 1u)) {
		if (hdr->type == UBUS_MSG_STATUS)
			take_subscribers(nreq, tb);
		return;
	}
	/* Stops at the lowest pending slot. For an id held in slots 1 and 2, the first status clears
	   slot 1 and the second clears slot 2. */
	for (int i = 1; i <= UBUS_MAX_NOTIFY_PEERS && !idx; i++)
		if ((nreq->pending & (1u << i)) && nreq->id[i] == hdr->peer)
			idx = i;
	if (!idx)
		return;
	/* Data leaves the slot pending, so a subscriber may send several pieces; its status is what
	   ends its part. */
	if (hdr->type == UBUS_MSG_DATA) {
		if (nreq->data_cb && tb[UBUS_ATTR_DATA])
			nreq->data_cb(nreq, hdr->type, tb[UBUS_ATTR_DATA]);
		return;
	}
	/* Cleared before the callback runs, so the callback sees pending without this subscriber. */
	nreq->pending &= ~(1u << idx);
	if (nreq->status_cb)
		nreq->status_cb(nreq, idx,
				tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS])
						     : UBUS_STATUS_INVALID_ARGUMENT);
	/* The request ends with 0 whatever the subscribers answered; their own codes reach the caller
	   only through status_cb. */
	if (nreq->pending == 0)
		ubus_finish_request(req, 0);
}

void ubus_notify_gave_up(struct ubus_request *req, int status)
{
	struct ubus_notify_request *nreq = container_of(req, struct ubus_notify_request, req);

	/* If the daemon itself never answered, the given status stands. Otherwise the status it sent
	   is reported, so a silent subscriber does not turn an accepted notification into a failure. */
	notify_complete(req, nreq->pending & 1u ? status : req->status_code);
}

void ubus_process_obj_event(struct ubus_context *ctx, struct ubus_msghdr *hdr,
			    struct blob_attr *data)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_object *obj;
	uint32_t id;

	ubus_parse_msg(data, tb);
	if (!tb[UBUS_ATTR_OBJID])
		return;
	id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj = avl_find_element(&ctx->objects, &id, obj, avl);
	if (!obj)
		return;
	if (hdr->type == UBUS_MSG_NOTIFY && tb[UBUS_ATTR_ACTIVE]) {
		/* Updated before the callback, which can therefore read the new state from obj. */
		obj->has_subscribers = blob_get_int8(tb[UBUS_ATTR_ACTIVE]) != 0;
		if (obj->subscribe_cb)
			obj->subscribe_cb(ctx, obj);
	} else if (hdr->type == UBUS_MSG_UNSUBSCRIBE && tb[UBUS_ATTR_TARGET] && is_subscriber(obj)) {
		/* The table check in the condition above is what makes this cast valid; a plain object
		   with the same id is skipped. */
		struct ubus_subscriber *sub = container_of(obj, struct ubus_subscriber, obj);

		if (sub->remove_cb)
			sub->remove_cb(ctx, sub, blob_get_u32(tb[UBUS_ATTR_TARGET]));
	}
}
