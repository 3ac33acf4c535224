/* Objects of a client: publishing and withdrawing them, and serving the
 * calls the daemon forwards to them. */
#include <string.h>

#include <platform_fault.h>

#include "libubus-internal.h"

/* Builds and sends the STATUS that ends a call. peer and seq are echoed from the incoming call,
   because the caller's library finds its open request by the sequence number. */
static void send_status(struct ubus_context *ctx, uint32_t objid, uint32_t peer, uint16_t seq,
			int status)
{
	struct blob_buf b = {0};

	if (blob_buf_init(&b, 0) < 0)
		return;
	blob_put_int32(&b, UBUS_ATTR_STATUS, (uint32_t)status);
	blob_put_int32(&b, UBUS_ATTR_OBJID, objid);
	ubus_send_msg(ctx, seq, b.head, UBUS_MSG_STATUS, peer);
	blob_buf_free(&b);
}

/* Serves one call: finds the object by id, then the method by name, and runs its handler. req
   lives on this stack and the acl strings point into data, which ubus_process_pending frees after
   the return, so a handler that defers needs its own copy of whatever it answers with. */
void ubus_process_obj_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr,
			  struct blob_attr *data)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_request_data req = {.fd = -1, .req_fd = -1};
	struct ubus_object *obj = NULL;
	const char *method;
	uint32_t objid;
	/* Stays in force for the jumps to send taken when the method name or the data attribute is
	   missing. */
	int status = UBUS_STATUS_INVALID_ARGUMENT;
	int i;

	ubus_parse_msg(data, tb);
	/* Without an object id nothing is sent back, not even an error status. */
	if (!tb[UBUS_ATTR_OBJID])
		return;
	objid = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj = avl_find_element(&ctx->objects, &objid, obj, avl);
	if (!obj) {
		status = UBUS_STATUS_NOT_FOUND;
		goto send;
	}
	if (!tb[UBUS_ATTR_METHOD])
		goto send;
	method = blob_data(tb[UBUS_ATTR_METHOD]);
	/* An entry without a name matches every method, so entries after it are never reached. With
	   the methods "get" and NULL, a call to "set" stops at i = 1, and that handler still receives
	   "set" as the method name. */
	for (i = 0; i < obj->n_methods; i++)
		if (!obj->methods[i].name || !strcmp(obj->methods[i].name, method))
			break;
	if (i == obj->n_methods) {
		status = UBUS_STATUS_METHOD_NOT_FOUND;
		goto send;
	}
	if (!tb[UBUS_ATTR_DATA])
		goto send;
	req.object = objid;
	req.peer = hdr->peer;
	req.seq = hdr->seq;
	req.acl.user = tb[UBUS_ATTR_USER] ? blob_data(tb[UBUS_ATTR_USER]) : NULL;
	req.acl.group = tb[UBUS_ATTR_GROUP] ? blob_data(tb[UBUS_ATTR_GROUP]) : NULL;
	req.acl.object = obj->name;
	status = obj->methods[i].handler(ctx, obj, &req, method, tb[UBUS_ATTR_DATA]);
	/* The handler's return value is dropped here; the caller keeps waiting until
	   ubus_complete_deferred_request sends the status. */
	if (req.deferred)
		return;
send:
	if (tb[UBUS_ATTR_NO_REPLY] && blob_get_int8(tb[UBUS_ATTR_NO_REPLY]))
		return;
	send_status(ctx, objid, hdr->peer, hdr->seq, status);
}

void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req,
				    int ret)
{
	send_status(ctx, req->object, req->peer, req->seq, ret);
}

/* Sends one DATA message and leaves the call open, so several replies may precede the status. They
   must come first: once the status arrives, the caller unlinks its request and later data matches
   nothing. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg)
{
	struct blob_buf b = {0};
	int rc = UBUS_STATUS_NO_DATA;

	if (platform_fault_hit("ubus_send_reply"))
		return UBUS_STATUS_NO_DATA;
	if (!msg || blob_buf_init(&b, 0) < 0)
		return UBUS_STATUS_NO_DATA;
	blob_put_int32(&b, UBUS_ATTR_OBJID, req->object);
	/* Only the payload of msg is copied, so its attributes sit directly inside the DATA attribute
	   without msg's own header. */
	blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
	if (ubus_send_msg(ctx, req->seq, b.head, UBUS_MSG_DATA, req->peer) == 0)
		rc = 0;
	blob_buf_free(&b);
	return rc;
}

/* Writes the method signature of type: per method a table of argument name
 * -> blobmsg type, limited to the entries the mask lets through. */
static void put_signature(struct blob_buf *b, const struct ubus_object_type *type)
{
	void *sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);

	for (int i = 0; i < type->n_methods; i++) {
		const struct ubus_method *m = &type->methods[i];
		void *tbl = blobmsg_open_table(b, m->name);

		for (int j = 0; j < m->n_policy; j++) {
			/* A mask of 0 lets all entries through. A mask of 5 (binary 101) keeps entries 0 and 2
			   and skips entry 1. */
			if (m->mask && !(m->mask & (1ul << j)))
				continue;
			blobmsg_add_u32(b, m->policy[j].name, m->policy[j].type);
		}
		blobmsg_close_table(b, tbl);
	}
	blob_nest_end(b, sig);
}

/* Sends the message built in b (and frees it), hands the reply's data with
 * obj to cb and waits for the daemon's status. */
static int object_request(struct ubus_context *ctx, struct blob_buf *b, int type,
			  ubus_data_handler_t cb, struct ubus_object *obj)
{
	struct ubus_request req;
	int rc = ubus_start_request(ctx, &req, b->head, type, 0);

	blob_buf_free(b);
	if (rc)
		return rc;
	/* Set only now because ubus_start_request zeroes req. No reply is missed, since the socket is
	   first read in ubus_complete_request. */
	req.raw_data_cb = cb;
	req.priv = obj;
	return ubus_complete_request(ctx, &req, 0);
}

static void add_object_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	ubus_parse_msg(msg, tb);
	if (!tb[UBUS_ATTR_OBJID])
		return;
	obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	/* The id is kept in the type, so the next object added with the same type sends this id
	   instead of the whole signature. */
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct blob_buf b = {0};
	int rc;

	if (platform_fault_hit("ubus_add_object"))
		return UBUS_STATUS_NO_DATA;
	/* An object without a name may lack a type; a named one may not. */
	if (!obj || (obj->name && !obj->type))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (blob_buf_init(&b, 0) < 0)
		return UBUS_STATUS_NO_MEMORY;
	if (obj->name)
		blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name);
	if (obj->type) {
		if (obj->type->id)
			blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id);
		else
			put_signature(&b, obj->type);
	}
	/* Cleared so that a success status that came without an object id is noticed below. */
	obj->id = 0;
	rc = object_request(ctx, &b, UBUS_MSG_ADD_OBJECT, add_object_data, obj);
	if (rc)
		return rc;
	if (!obj->id)
		return UBUS_STATUS_NO_DATA;
	/* The tree's key points into obj itself, so obj must stay in place and keep its id while it is
	   linked. */
	obj->avl.key = &obj->id;
	avl_insert(&ctx->objects, &obj->avl);
	return 0;
}

static void remove_object_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	ubus_parse_msg(msg, tb);
	/* With the type id back at 0, the next ubus_add_object sends the full signature again. */
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = 0;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct blob_buf b = {0};
	int rc;

	if (platform_fault_hit("ubus_remove_object"))
		return UBUS_STATUS_NO_DATA;
	if (!obj || !obj->id)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (blob_buf_init(&b, 0) < 0)
		return UBUS_STATUS_NO_MEMORY;
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
	rc = object_request(ctx, &b, UBUS_MSG_REMOVE_OBJECT, remove_object_data, obj);
	if (rc)
		return rc;
	/* Reached only after the daemon agreed; on failure the object stays linked and keeps serving
	   calls. The id is the tree's key, so it is cleared after unlinking. Calls queued during the
	   wait then end with UBUS_STATUS_NOT_FOUND. */
	avl_delete(&ctx->objects, &obj->avl);
	obj->id = 0;
	return 0;
}
