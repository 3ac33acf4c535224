/* Socket I/O of the client library: writing whole messages, reading them
 * back with their sanity checks, and dispatching what arrives. */
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libubus-internal.h"

static const struct blob_attr_info ubus_policy[UBUS_ATTR_MAX] = {
	[UBUS_ATTR_STATUS] = {.type = BLOB_ATTR_INT32},
	[UBUS_ATTR_OBJPATH] = {.type = BLOB_ATTR_STRING},
	[UBUS_ATTR_OBJID] = {.type = BLOB_ATTR_INT32},
	[UBUS_ATTR_METHOD] = {.type = BLOB_ATTR_STRING},
	[UBUS_ATTR_OBJTYPE] = {.type = BLOB_ATTR_INT32},
	[UBUS_ATTR_SIGNATURE] = {.type = BLOB_ATTR_NESTED},
	[UBUS_ATTR_DATA] = {.type = BLOB_ATTR_NESTED},
	[UBUS_ATTR_TARGET] = {.type = BLOB_ATTR_INT32},
	[UBUS_ATTR_ACTIVE] = {.type = BLOB_ATTR_INT8},
	[UBUS_ATTR_NO_REPLY] = {.type = BLOB_ATTR_INT8},
	[UBUS_ATTR_SUBSCRIBERS] = {.type = BLOB_ATTR_NESTED},
	[UBUS_ATTR_USER] = {.type = BLOB_ATTR_STRING},
	[UBUS_ATTR_GROUP] = {.type = BLOB_ATTR_STRING},
};

struct blob_attr **ubus_parse_msg(struct blob_attr *msg, struct blob_attr **tb)
{
	blob_parse(msg, tb, ubus_policy, UBUS_ATTR_MAX);
	return tb;
}

/* Waits until fd is ready for events; 0, or -1 on a poll error. */
static int wait_fd(int fd, short events)
{
	struct pollfd pfd = {.fd = fd, .events = events};

	for (;;) {
		int n = poll(&pfd, 1, -1);
		if (n > 0)
			return 0;
		if (n < 0 && errno != EINTR)
			return -1;
	}
}

int ubus_send_msg(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg, int type,
		  uint32_t peer)
{
	struct ubus_msghdr hdr = {
		.version = 0,
		.type = (uint8_t)type,
		.seq = htons((uint16_t)seq),
		.peer = htonl(peer),
	};
	struct iovec iov[2] = {
		{.iov_base = &hdr, .iov_len = sizeof(hdr)},
		{.iov_base = msg, .iov_len = blob_raw_len(msg)},
	};
	size_t left = iov[0].iov_len + iov[1].iov_len;

	if (blob_pad_len(msg) > UBUS_MAX_MSGLEN)
		return -2;
	if (ctx->sock.fd < 0)
		return -1;
	while (left > 0) {
		struct msghdr mh = {.msg_iov = iov, .msg_iovlen = 2};
		ssize_t n = sendmsg(ctx->sock.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);

		if (n < 0) {
			if (errno == EINTR)
				continue;
			if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
			    wait_fd(ctx->sock.fd, POLLOUT) == 0)
				continue;
			return -1;
		}
		left -= (size_t)n;
		for (int i = 0; i < 2 && n > 0; i++) {
			size_t take = (size_t)n < iov[i].iov_len ? (size_t)n : iov[i].iov_len;
			iov[i].iov_base = (char *)iov[i].iov_base + take;
			iov[i].iov_len -= take;
			n -= (ssize_t)take;
		}
	}
	return 0;
}

/* Reads exactly len bytes, waiting for them once the first byte is in.
 * 1 done, 0 nothing available (only while got is 0), -1 end of file or
 * error. */
static int read_full(int fd, void *buf, size_t len, size_t got)
{
	while (got < len) {
		ssize_t n = recv(fd, (char *)buf + got, len - got, MSG_DONTWAIT);

		if (n > 0) {
			got += (size_t)n;
			continue;
		}
		if (n == 0)
			return -1;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
		if (got == 0)
			return 0;
		if (wait_fd(fd, POLLIN) < 0)
			return -1;
	}
	return 1;
}

/* Reads the next message into ctx->msgbuf. 1 read, 0 none waiting, -1 the
 * connection is broken or the daemon sent something impossible. */
static int get_next_msg(struct ubus_context *ctx)
{
	struct {
		struct ubus_msghdr hdr;
		struct blob_attr root;
	} head;
	int rc = read_full(ctx->sock.fd, &head, sizeof(head), 0);
	uint32_t len;

	if (rc <= 0)
		return rc;
	len = blob_raw_len(&head.root);
	/* An impossible length would leave the stream out of step: treat it
	 * as a broken connection rather than read garbage later. */
	if (head.hdr.version != 0 || len < sizeof(struct blob_attr) ||
	    blob_pad_len(&head.root) > UBUS_MAX_MSGLEN)
		return -1;
	if (len > ctx->msgbuf_data_len) {
		uint32_t size = (len + UBUS_MSG_CHUNK_SIZE - 1) / UBUS_MSG_CHUNK_SIZE *
				UBUS_MSG_CHUNK_SIZE;
		void *p = realloc(ctx->msgbuf.data, size);
		if (!p)
			return -1;
		ctx->msgbuf.data = p;
		ctx->msgbuf_data_len = size;
	}
	memcpy(ctx->msgbuf.data, &head.root, sizeof(head.root));
	if (len > sizeof(head.root) &&
	    read_full(ctx->sock.fd, ctx->msgbuf.data, len, sizeof(head.root)) != 1)
		return -1;
	ctx->msgbuf.hdr.version = head.hdr.version;
	ctx->msgbuf.hdr.type = head.hdr.type;
	ctx->msgbuf.hdr.seq = ntohs(head.hdr.seq);
	ctx->msgbuf.hdr.peer = ntohl(head.hdr.peer);
	return 1;
}

static void connection_broken(struct ubus_context *ctx)
{
	ctx->sock.eof = true;
	ubus_fail_requests(ctx);
	if (ctx->connection_lost)
		ctx->connection_lost(ctx);
}

/* Reads what is waiting; -1 when the connection broke. */
static int read_available(struct ubus_context *ctx)
{
	int rc;

	if (ctx->sock.fd < 0 || ctx->sock.eof)
		return -1;
	while ((rc = get_next_msg(ctx)) > 0)
		ubus_process_msg(ctx, &ctx->msgbuf.hdr, ctx->msgbuf.data);
	return rc;
}

void ubus_handle_data(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);

	(void)events;
	if (read_available(ctx) < 0 || u->eof)
		connection_broken(ctx);
}

int ubus_poll_data(struct ubus_context *ctx, int timeout)
{
	struct pollfd pfd = {.fd = ctx->sock.fd, .events = POLLIN};
	int n;

	if (ctx->sock.fd < 0 || ctx->sock.eof)
		return -1;
	n = poll(&pfd, 1, timeout);
	if (n <= 0)
		return 0;
	if (read_available(ctx) < 0) {
		connection_broken(ctx);
		return -1;
	}
	return 0;
}

static void queue_pending(struct ubus_context *ctx, struct ubus_msghdr *hdr,
			  struct blob_attr *data)
{
	struct ubus_pending_msg *p = calloc(1, sizeof(*p) + blob_raw_len(data));

	if (!p)
		return;
	p->hdr = *hdr;
	memcpy(p->data, data, blob_raw_len(data));
	list_add_tail(&p->list, &ctx->pending);
}

void ubus_process_pending(struct uloop_timeout *t)
{
	struct ubus_context *ctx = container_of(t, struct ubus_context, pending_timer);

	while (ctx->stack_depth == 0 && !list_empty(&ctx->pending)) {
		struct ubus_pending_msg *p =
			list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
		list_del(&p->list);
		if (p->hdr.type == UBUS_MSG_INVOKE)
			ubus_process_obj_msg(ctx, &p->hdr, p->data);
		else
			ubus_process_obj_event(ctx, &p->hdr, p->data);
		free(p);
	}
}

void ubus_process_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data)
{
	struct ubus_request *req, *tmp;

	switch (hdr->type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		list_for_each_entry_safe(req, tmp, &ctx->requests, list)
		{
			if (req->seq != hdr->seq || !ubus_req_matches(req, hdr->peer))
				continue;
			ubus_process_req_msg(ctx, req, hdr, data);
			break;
		}
		break;
	case UBUS_MSG_INVOKE:
	case UBUS_MSG_NOTIFY:	   /* an object gained or lost subscribers */
	case UBUS_MSG_UNSUBSCRIBE: /* an object subscribed to went away */
		/* A call (or an object event) that arrives while a synchronous
		 * request waits is served later from the loop, so handlers
		 * never nest. */
		if (ctx->stack_depth > 0) {
			queue_pending(ctx, hdr, data);
			uloop_timeout_set(&ctx->pending_timer, 1);
			break;
		}
		/* The handler gets a copy: a call it makes itself reads
		 * into the receive buffer. */
		queue_pending(ctx, hdr, data);
		ubus_process_pending(&ctx->pending_timer);
		break;
	default:
		break;
	}
}
