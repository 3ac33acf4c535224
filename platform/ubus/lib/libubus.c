/* Connection to the bus daemon: the handshake, teardown and the status
 * texts. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <platform_fault.h>

#include "libubus-internal.h"

static const char *const status_text[] = {
	[UBUS_STATUS_OK] = "Success",
	[UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
	[UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
	[UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
	[UBUS_STATUS_NOT_FOUND] = "Not found",
	[UBUS_STATUS_NO_DATA] = "No response",
	[UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
	[UBUS_STATUS_TIMEOUT] = "Request timed out",
	[UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
	[UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
	[UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
	[UBUS_STATUS_NO_MEMORY] = "Out of memory",
	[UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
	[UBUS_STATUS_SYSTEM_ERROR] = "System error",
};
/* Compares the length only: it trips when the highest code lacks a text, while a gap in the middle
   would compile and leave a NULL entry. */
_Static_assert(sizeof(status_text) / sizeof(status_text[0]) == __UBUS_STATUS_LAST,
	       "one text per status code");

const char *ubus_strerror(int error)
{
	/* Shared by all calls: the text for an unlisted code lasts until the next such call. The
	   longest, for -2147483648, takes 27 bytes with its NUL. */
	static char buf[32];

	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return status_text[error];
	snprintf(buf, sizeof(buf), "Unknown error: %d", error);
	return buf;
}

static int cmp_id(const void *k1, const void *k2, void *ptr)
{
	const uint32_t *a = k1, *b = k2;

	(void)ptr;
	/* Compares instead of subtracting, since a 32-bit difference can wrap: 1 minus 0xffffffff
	   gives 2, which would sort the ids the wrong way round. */
	return *a < *b ? -1 : *a > *b;
}

static void default_connection_lost(struct ubus_context *ctx)
{
	/* A context that was never added to uloop leaves the loop running. */
	if (ctx->sock.registered)
		uloop_end();
}

/* Blocking read of exactly len bytes: 0, or -1. */
static int read_exact(int fd, void *buf, size_t len)
{
	size_t got = 0;

	while (got < len) {
		ssize_t n = read(fd, (char *)buf + got, len - got);
		/* End of stream fails like an error, so a partly received message is never taken as whole. */
		if (n <= 0)
			return -1;
		got += (size_t)n;
	}
	return 0;
}

/* Connects and takes the daemon's HELLO: the socket, or -1. */
static int open_connection(struct ubus_context *ctx, const char *path)
{
	struct sockaddr_un addr = {.sun_family = AF_UNIX};
	struct {
		struct ubus_msghdr hdr;
		struct blob_attr root;
	} hello;
	char rest[64];
	uint32_t len;
	int fd;

	/* A path as long as sun_path is refused as well, which keeps room for the NUL that strcpy
	   writes. */
	if (strlen(path) >= sizeof(addr.sun_path))
		return -1;
	strcpy(addr.sun_path, path);
	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0 ||
	    read_exact(fd, &hello, sizeof(hello)) < 0)
		goto fail;
	len = blob_raw_len(&hello.root);
	/* The root length counts its own 4-byte header, so it is checked against that before the
	   subtraction, which could otherwise wrap. Up to 64 further bytes are read and ignored,
	   leaving the stream at the start of the next message. */
	if (hello.hdr.version != 0 || hello.hdr.type != UBUS_MSG_HELLO ||
	    ntohl(hello.hdr.peer) <= 1 || len < sizeof(hello.root) ||
	    len - sizeof(hello.root) > sizeof(rest) ||
	    read_exact(fd, rest, len - sizeof(hello.root)) < 0)
		goto fail;
	ctx->local_id = ntohl(hello.hdr.peer);
	/* Made non-blocking only after the handshake, because read_exact treats a read that would
	   block as a failure. */
	if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0 ||
	    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) < 0)
		goto fail;
	return fd;
fail:
	close(fd);
	return -1;
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	uloop_init();
	/* Wipes whatever ctx held, so it must not be called on a context that is still connected. The
	   fields below are set before the first failure return. */
	memset(ctx, 0, sizeof(*ctx));
	ctx->sock.fd = -1;
	ctx->sock.cb = ubus_handle_data;
	ctx->connection_lost = default_connection_lost;
	ctx->pending_timer.cb = ubus_process_pending;
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	avl_init(&ctx->objects, cmp_id, false, NULL);
	if (platform_fault_hit("ubus_connect_ctx"))
		return -1;
	ctx->msgbuf.data = calloc(1, UBUS_MSG_CHUNK_SIZE);
	if (!ctx->msgbuf.data)
		return -1;
	ctx->msgbuf_data_len = UBUS_MSG_CHUNK_SIZE;
	ctx->sock.fd = open_connection(ctx, path ? path : UBUS_UNIX_SOCKET);
	if (ctx->sock.fd < 0) {
		free(ctx->msgbuf.data);
		/* The buffer pointer doubles as the mark of a connected context; clearing it makes a later
		   ubus_shutdown do nothing. */
		ctx->msgbuf.data = NULL;
		ctx->msgbuf_data_len = 0;
		return -1;
	}
	return 0;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx;

	if (platform_fault_hit("ubus_connect"))
		return NULL;
	ctx = calloc(1, sizeof(*ctx));
	if (!ctx)
		return NULL;
	if (ubus_connect_ctx(ctx, path) < 0) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

void ubus_shutdown(struct ubus_context *ctx)
{
	/* A context that never connected has no buffer, and possibly no
	 * initialised lists: leave it alone. */
	if (!ctx || !ctx->msgbuf.data)
		return;
	/* Taken out of the loop before the close, so uloop never watches a closed descriptor or a
	   reused number. */
	uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	uloop_timeout_cancel(&ctx->pending_timer);
	while (!list_empty(&ctx->pending)) {
		/* Messages still waiting belong to the context and are freed without being handled. */
		struct ubus_pending_msg *p =
			list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
		list_del(&p->list);
		free(p);
	}
	free(ctx->msgbuf.data);
	ctx->msgbuf.data = NULL;
	ctx->msgbuf_data_len = 0;
}

/* Frees ctx itself, so it suits contexts from ubus_connect. One set up in the caller's own storage
   by ubus_connect_ctx ends with ubus_shutdown. */
void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	ubus_shutdown(ctx);
	free(ctx);
}
