/* Method handlers that the bus test server and the bus benchmark both
 * publish: the service's plain success reply, and no reply at all. */
#pragma once

#include <libubus.h>

/* Replies {"error": 0, "data": "OK"}, the shape of the service's replies. */
static inline int reply_ok(struct ubus_context *ctx, struct ubus_object *obj,
			   struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	static struct blob_buf b;

	(void)obj;
	(void)method;
	(void)msg;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "error", 0);
	blobmsg_add_string(&b, "data", "OK");
	ubus_send_reply(ctx, req, b.head);
	return 0;
}

/* Sends nothing and succeeds: the caller gets the status alone. */
static inline int reply_nothing(struct ubus_context *ctx, struct ubus_object *obj,
				struct ubus_request_data *req, const char *method,
				struct blob_attr *msg)
{
	(void)ctx;
	(void)obj;
	(void)req;
	(void)method;
	(void)msg;
	return 0;
}
