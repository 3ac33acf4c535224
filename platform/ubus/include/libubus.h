/* Client side of the ubus message bus: a connection to the bus daemon, the
 * objects a process publishes, the calls it makes and the notifications it
 * sends and subscribes to. Single-threaded: every
 * call is made from the thread that runs the event loop (uloop), and handlers
 * run synchronously inside the socket callback. No lock. */
#ifndef __LIBUBUS_H
#define __LIBUBUS_H

#ifdef __cplusplus
extern "C" {
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libubox/avl.h>
#include <libubox/list.h>
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>

#include "ubusmsg.h"
#include "ubus_common.h"

#define UBUS_MAX_NOTIFY_PEERS 16

struct ubus_context;
struct ubus_msg_src;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;
struct ubus_event_handler;
struct ubus_subscriber;
struct ubus_notify_request;

struct ubus_msghdr_buf {
	struct ubus_msghdr hdr;
	struct blob_attr *data;
};

typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx, struct ubus_object_data *obj,
				      void *priv);
typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req, const char *method,
			      struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_remove_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *obj,
				      uint32_t id);
typedef void (*ubus_event_handler_t)(struct ubus_context *ctx, struct ubus_event_handler *ev,
				     const char *type, struct blob_attr *msg);
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);
typedef void (*ubus_fd_handler_t)(struct ubus_request *req, int fd);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);
typedef void (*ubus_notify_complete_handler_t)(struct ubus_notify_request *req, int idx, int ret);
typedef void (*ubus_notify_data_handler_t)(struct ubus_notify_request *req, int type,
					   struct blob_attr *msg);
typedef void (*ubus_connect_handler_t)(struct ubus_context *ctx);
typedef bool (*ubus_new_object_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *sub,
					  const char *path);

#define UBUS_OBJECT_TYPE(_name, _methods)                                                          \
	{                                                                                          \
		.name = _name, .id = 0, .methods = _methods, .n_methods = ARRAY_SIZE(_methods)     \
	}

#define __UBUS_METHOD_BASE(_name, _handler, _mask, _tags)                                          \
	.name = _name, .handler = _handler, .mask = _mask, .tags = _tags

#define __UBUS_METHOD_NOARG(_name, _handler, _tags)                                                \
	__UBUS_METHOD_BASE(_name, _handler, 0, _tags), .policy = NULL, .n_policy = 0

#define __UBUS_METHOD(_name, _handler, _mask, _policy, _tags)                                      \
	__UBUS_METHOD_BASE(_name, _handler, _mask, _tags), .policy = _policy,                      \
		.n_policy = ARRAY_SIZE(_policy)

#define UBUS_METHOD(_name, _handler, _policy)                                                      \
	{                                                                                          \
		__UBUS_METHOD(_name, _handler, 0, _policy, 0)                                      \
	}

#define UBUS_METHOD_TAG(_name, _handler, _policy, _tags)                                           \
	{                                                                                          \
		__UBUS_METHOD(_name, _handler, 0, _policy, _tags)                                  \
	}

#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask)                                          \
	{                                                                                          \
		__UBUS_METHOD(_name, _handler, _mask, _policy, 0)                                  \
	}

#define UBUS_METHOD_NOARG(_name, _handler)                                                         \
	{                                                                                          \
		__UBUS_METHOD_NOARG(_name, _handler, 0)                                            \
	}

#define UBUS_METHOD_TAG_NOARG(_name, _handler, _tags)                                              \
	{                                                                                          \
		__UBUS_METHOD_NOARG(_name, _handler, _tags)                                        \
	}

/* Local only: tags are never sent to the daemon. */
#define UBUS_TAG_STATUS (1ul << 0)
#define UBUS_TAG_ADMIN (1ul << 1)
#define UBUS_TAG_PRIVATE (1ul << 2)

struct ubus_method {
	const char *name; /* NULL matches every method */
	ubus_handler_t handler;

	unsigned long mask; /* non-zero: advertise only policy entries whose bit is set */
	unsigned long tags;
	const struct blobmsg_policy *policy;
	int n_policy;
};

struct ubus_object_type {
	const char *name;
	uint32_t id; /* 0 until the daemon assigns one */

	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_object {
	struct avl_node avl;

	const char *name;
	uint32_t id;

	const char *path;
	struct ubus_object_type *type;

	ubus_state_handler_t subscribe_cb;
	bool has_subscribers;

	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_subscriber {
	struct list_head list;
	struct ubus_object obj;

	ubus_handler_t cb;
	ubus_remove_handler_t remove_cb;
	ubus_new_object_handler_t new_obj_cb;
};

struct ubus_event_handler {
	struct ubus_object obj;

	ubus_event_handler_t cb;
};

/* Only sock (sock.fd), connection_lost and local_id are for users; the
 * rest belongs to the library. */
struct ubus_context {
	struct list_head requests;
	struct avl_tree objects;
	struct list_head pending;

	struct uloop_fd sock;
	struct uloop_timeout pending_timer;

	uint32_t local_id;
	uint16_t request_seq;
	bool cancel_poll;
	int stack_depth;

	void (*connection_lost)(struct ubus_context *ctx);
	void (*monitor_cb)(struct ubus_context *ctx, uint32_t seq, struct blob_attr *data);

	struct ubus_msghdr_buf msgbuf;
	uint32_t msgbuf_data_len;
	int msgbuf_reduction_counter;

	union {
		struct {
			struct list_head auto_subscribers;
			struct ubus_event_handler auto_subscribe_event_handler;
		};
		struct {
			ubus_handler_t request_handler;
		};
	};
};

struct ubus_object_data {
	uint32_t id;
	uint32_t type_id;
	const char *path;
	struct blob_attr *signature;
};

struct ubus_acl_key {
	const char *user;
	const char *group;
	const char *object;
};

struct ubus_request_data {
	uint32_t object;
	uint32_t peer;
	uint16_t seq;

	struct ubus_acl_key acl;

	/* internal use */
	bool deferred;
	int fd;
	int req_fd;
};

struct ubus_request {
	struct list_head list;

	struct list_head pending;
	int status_code;
	bool status_msg;
	bool blocked;
	bool cancelled;
	bool notify;

	uint32_t peer;
	uint16_t seq;

	ubus_data_handler_t raw_data_cb;
	ubus_data_handler_t data_cb;
	ubus_fd_handler_t fd_cb;
	ubus_complete_handler_t complete_cb;

	int fd;

	struct ubus_context *ctx;
	void *priv;
};

struct ubus_notify_request {
	struct ubus_request req;

	ubus_notify_complete_handler_t status_cb;
	ubus_notify_complete_handler_t complete_cb;
	ubus_notify_data_handler_t data_cb;

	uint32_t pending;
	uint32_t id[UBUS_MAX_NOTIFY_PEERS + 1];
};

/* Connects ctx to the daemon at path (NULL: UBUS_UNIX_SOCKET). Calls
 * uloop_init, zero-fills *ctx first and installs the default
 * connection_lost (set your own only after this call). 0, or -1 on any
 * failure; then sock.fd is -1 or an already closed number and
 * ubus_shutdown on ctx is harmless. ctx must stay where it is until
 * ubus_shutdown. */
int ubus_connect_ctx(struct ubus_context *ctx, const char *path);

/* Heap variant of ubus_connect_ctx: the connection, or NULL. Free with
 * ubus_free. */
struct ubus_context *ubus_connect(const char *path);

/* Connects again to path (NULL: default) after a lost connection, keeping
 * the context's objects (they are announced again). 0, or a status code. */
int ubus_reconnect(struct ubus_context *ctx, const char *path);

/* Closes the connection and frees what the library holds for it. The daemon
 * drops the context's objects. Safe on a context whose connect failed. Call
 * before uloop_done. */
void ubus_shutdown(struct ubus_context *ctx);

/* ubus_shutdown, then frees a context from ubus_connect. NULL is ignored. */
void ubus_free(struct ubus_context *ctx);

/* Status code text; out of range: "Unknown error: N" (a static buffer). */
const char *ubus_strerror(int error);

/* Serves the connection from the event loop (level-triggered reads). */
static inline void ubus_add_uloop(struct ubus_context *ctx)
{
	uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

/* Reads and dispatches what the daemon sent, for users that do not run
 * uloop. */
static inline void ubus_handle_event(struct ubus_context *ctx)
{
	ctx->sock.cb(&ctx->sock, ULOOP_READ);
}

/* Publishes obj (path obj->name, signature from obj->type->methods) and
 * waits for the daemon without a timeout. 0 and obj->id, obj->type->id set;
 * else the daemon's status (2: the name is taken) or 5 when no id came
 * back. obj and its type must live until it is removed or the connection
 * is shut down. */
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);

/* Withdraws obj. 0, or the daemon's status (4: unknown). */
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

/* Calls cb for each object whose path matches path (NULL: all objects; a
 * trailing '*' matches a prefix). The data passed to cb lives only during
 * the call. 0, or the daemon's status (4: nothing matches). */
int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb,
		void *priv);

/* 0 and *id for the object at path, or 4 when there is none. */
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* Calls method of object obj with the arguments in msg (its payload; NULL:
 * none) and waits at most timeout ms (0: forever). cb gets each reply with
 * type UBUS_MSG_DATA and the DATA attribute. The final status, 7 on time-out,
 * 10 when the connection is lost, 2 when the message is too long. */
int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method,
		struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout);

/* Starts the same call without waiting; finish it with ubus_complete_request
 * or ubus_complete_request_async. 0, or a status code. */
int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj, const char *method,
		      struct blob_attr *msg, struct ubus_request *req);

/* Waits at most timeout ms (0: forever) for req to end: its final status,
 * 7 on time-out. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout);

/* Lets req end from the event loop; req->complete_cb runs then. */
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req);

/* Forgets req; no callback of it runs afterwards. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req);

/* Sends one reply (DATA, the payload of msg: pass b.head) to the caller of
 * req; may be called several times per request. 0, or 5 when the message
 * could not be written. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg);

/* Keeps a request open after its handler returns: new_req receives what is
 * needed to answer it later with ubus_complete_deferred_request. */
static inline void ubus_defer_request(struct ubus_context *ctx, struct ubus_request_data *req,
				      struct ubus_request_data *new_req)
{
	(void)ctx;
	*new_req = *req;
	req->deferred = true;
}

/* Ends a deferred request with status ret. */
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req,
				    int ret);

/* ---- Notifications (subscriptions to objects) ----
 * A publisher learns from the daemon when its object gains its first and
 * loses its last subscriber (also when one dies): obj->has_subscribers is
 * set and obj->subscribe_cb, if any, runs from the event loop. */

/* Sends a notification of kind type with the payload of msg (NULL: empty)
 * to every subscriber of obj, a published object of ctx's. timeout < 0:
 * fire-and-forget, returns at once, 0 (5 when the message could not be
 * written, 2 when it is too long). timeout 0 waits for every subscriber's
 * answer, timeout > 0 at most that many ms: 0 once all have answered
 * (whatever their statuses), 7 when one has not in time, or the daemon's
 * refusal (4: obj unknown, 6: not ctx's). While it waits, calls to ctx's
 * objects are not served (they are served from the loop afterwards). It
 * sends even when obj->has_subscribers is false, as OpenWrt's libubus does:
 * test the flag to save the message. */
int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		struct blob_attr *msg, int timeout);

/* Starts a notification that waits for answers; finish it with
 * ubus_complete_request(ctx, &req->req, timeout) or
 * ubus_complete_request_async. Set req->status_cb, complete_cb and data_cb
 * after this call: status_cb(req, idx, status) runs for each subscriber's
 * answer, idx 1..16 with req->id[idx] its subscriber object (only the 16
 * newest subscribers, UBUS_MAX_NOTIFY_PEERS, are waited for, as with
 * OpenWrt's libubus); data_cb for each reply a subscriber sends;
 * complete_cb(req, 0, status) once at the end, also after a time-out, with
 * the daemon's status. 0, or a status code as for ubus_notify. */
int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		      struct blob_attr *msg, struct ubus_notify_request *req);

/* Publishes sub's object (no path) so that it can subscribe; waits for the
 * daemon. sub->cb gets each notification (method = its type, msg = its DATA
 * attribute) and its return is the answer the publisher waits for;
 * sub->remove_cb(ctx, sub, id), if set, runs when object id, subscribed
 * to, goes away. 0, the daemon's status, or 8 when sub->new_obj_cb is set
 * (subscribing to objects as they appear needs bus events, which are not
 * provided). sub must live until it is unregistered or ctx is shut down. */
int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *sub);

/* Withdraws sub's object: its subscriptions end with it. 0, or the
 * daemon's status. */
static inline int ubus_unregister_subscriber(struct ubus_context *ctx,
					     struct ubus_subscriber *sub)
{
	if (!list_empty(&sub->list))
		list_del_init(&sub->list);
	return ubus_remove_object(ctx, &sub->obj);
}

/* Subscribes sub to the notifications of object id; waits for the daemon.
 * 0; 4 when id is unknown (or sub not registered); 2 when id is one of
 * ctx's own objects. Subscribing twice delivers each notification twice and
 * takes two ubus_unsubscribe calls, as with OpenWrt's daemon. */
int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *sub, uint32_t id);

/* Ends one subscription of sub to object id. 0, or 4 when there is none. */
int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *sub, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
