/* Internals of the ubus client library shared by its files: sending and
 * receiving messages, the request machinery and the dispatch of calls to
 * objects. Same thread rules as libubus.h. */
#ifndef __LIBUBUS_INTERNAL_H
#define __LIBUBUS_INTERNAL_H

#include "libubus.h"

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

/* A message received while a synchronous call waited, kept for later. */
struct ubus_pending_msg {
	struct list_head list;
	struct ubus_msghdr hdr; /* host byte order */
	struct blob_attr data[];
};

/* Splits a message root into tb[UBUS_ATTR_MAX] (last occurrence wins,
 * attributes of the wrong type are left out). Returns tb. */
struct blob_attr **ubus_parse_msg(struct blob_attr *msg, struct blob_attr **tb);

/* Writes one message (header + root msg). 0; -1 when the write failed;
 * -2 when msg is longer than UBUS_MAX_MSGLEN. */
int ubus_send_msg(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg, int type,
		  uint32_t peer);

/* Starts a request: numbers it, sends it and links it into ctx->requests.
 * 0, UBUS_STATUS_INVALID_ARGUMENT for an oversized message, or
 * UBUS_STATUS_NO_DATA when it could not be written. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, struct blob_attr *msg,
		       int type, uint32_t peer);

/* Reads and handles everything the socket holds; on end of file the
 * context is marked lost (sock.eof) and connection_lost is called. */
void ubus_handle_data(struct uloop_fd *u, unsigned int events);

/* Waits at most timeout ms (-1: forever) for the socket and handles what
 * arrives. 0, or -1 when the connection broke. */
int ubus_poll_data(struct ubus_context *ctx, int timeout);

/* Handles a DATA or STATUS message that answers req. */
void ubus_process_req_msg(struct ubus_context *ctx, struct ubus_request *req,
			  struct ubus_msghdr *hdr, struct blob_attr *data);

/* Handles one received message (from the socket or the pending queue). */
void ubus_process_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data);

/* Handles an INVOKE for one of ctx's objects and sends the final STATUS. */
void ubus_process_obj_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr,
			  struct blob_attr *data);

/* Runs the calls and object events queued during synchronous calls
 * (pending_timer). */
void ubus_process_pending(struct uloop_timeout *t);

/* Fails every open request after the connection was lost. */
void ubus_fail_requests(struct ubus_context *ctx);

/* Ends req with status: its complete_cb runs once. */
void ubus_finish_request(struct ubus_request *req, int status);

/* Whether a DATA or STATUS message from peer answers req (whose seq it
 * carries): the peer req was sent to or, for a notification, one of the
 * subscribers still to answer. */
bool ubus_req_matches(const struct ubus_request *req, uint32_t peer);

/* Handles a DATA or STATUS message that answers the notification req. */
void ubus_process_notify_msg(struct ubus_request *req, struct ubus_msghdr *hdr,
			     struct blob_attr *data);

/* After ubus_complete_request gave up on the notification req (time-out or
 * lost connection, status): its complete_cb runs with what the daemon
 * answered, or status if it did not. */
void ubus_notify_gave_up(struct ubus_request *req, int status);

/* Handles what the daemon tells about one of ctx's objects: NOTIFY (it
 * gained its first or lost its last subscriber) or UNSUBSCRIBE (an object
 * it subscribes to went away). */
void ubus_process_obj_event(struct ubus_context *ctx, struct ubus_msghdr *hdr,
			    struct blob_attr *data);

#endif
