/*
 * Turns each service method into one blocking libubus call. A client_* wrapper packs the arguments
 * into a blob_buf, call() invokes the method on the stored object id, and on_reply unpacks the
 * answer through a ReplyBox into the caller's reply struct. A call succeeds only if the invoke
 * status, the arrival of a reply and the types of its fields all check out. client_open, or
 * client_connect and then a successful client_lookup, has to come first, because they fill in the
 * ctx and object_id that call() uses.
 */
#include "client.h"

#include <cstring>

namespace
{

// Reaches on_reply as the request's priv pointer. Whoever fills it must set the pointer that
// matches `result`, because on_reply dereferences res or status without checking it.
struct ReplyBox {
    bool result = false; // a result reply (error, data) is expected, else a status reply
    bool got = false;
    bool shaped = false; // the fields came with the expected types
    ResultReply *res = nullptr;
    StatusReply *status = nullptr;
};

enum { RESULT_ERROR, RESULT_DATA, __RESULT_MAX };
// blobmsg_parse leaves a null entry for a field that is missing or has another type, so a null
// test in on_reply covers both cases. The entries must stay in the order of the enum, which
// indexes the parsed array.
const struct blobmsg_policy result_policy[__RESULT_MAX] = {
    {"error", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_STRING},
};

enum { STATUS_TYPE, STATUS_PROGRESS, STATUS_LAST_SCAN, __STATUS_MAX };
const struct blobmsg_policy status_policy[__STATUS_MAX] = {
    {"scan_type", BLOBMSG_TYPE_INT32},
    {"scan_progress", BLOBMSG_TYPE_DOUBLE},
    {"last_scan", BLOBMSG_TYPE_TABLE},
};

// Deeper than anything the service sends; a bound against a hostile peer.
constexpr int max_depth = 8;

// The value of a blobmsg attribute as JSON; null (nullptr) for what has no
// JSON form, and for nesting past max_depth.
json_object *blob_json(struct blob_attr *attr, int depth)
{
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT8:
        return json_object_new_boolean(blobmsg_get_u8(attr) != 0);
    case BLOBMSG_TYPE_INT16:
        return json_object_new_int(int16_t(blobmsg_get_u16(attr)));
    case BLOBMSG_TYPE_INT32:
        // The blobmsg getters return unsigned values; the cast brings the sign back, so 0xFFFFFFFF
        // becomes -1.
        return json_object_new_int(int32_t(blobmsg_get_u32(attr)));
    case BLOBMSG_TYPE_INT64:
        return json_object_new_int64(int64_t(blobmsg_get_u64(attr)));
    case BLOBMSG_TYPE_DOUBLE:
        return json_number(blobmsg_get_double(attr));
    case BLOBMSG_TYPE_STRING:
        return json_text(blobmsg_get_string(attr));
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY:
        break;
    default:
        return nullptr;
    }
    // Only containers are bounded: a table at depth 7 is still converted, one at depth 8 becomes
    // null, while a plain value at depth 8 is kept.
    if (depth >= max_depth)
        return nullptr;
    const bool table = blobmsg_type(attr) == BLOBMSG_TYPE_TABLE;
    json_object *out = table ? json_object_new_object() : json_object_new_array();
    if (!out)
        return nullptr;
    struct blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, attr, rem)
    {
        json_object *value = blob_json(pos, depth + 1);
        bool added = false;
        if (table) {
            added = json_add(out, blobmsg_name(pos), value); // drops value on failure
        } else if (!(added = json_object_array_add(out, value) == 0)) {
            // json_object_array_add takes the value over only when it succeeds, so a rejected one
            // is still ours to release.
            json_object_put(value);
        }
        if (!added) {
            // Releasing the container also releases the children already added; a failed add gives
            // up the whole subtree instead of returning part of it.
            json_object_put(out);
            return nullptr;
        }
    }
    return out;
}

// What the lookup learnt of the object.
struct Found {
    bool got = false;
    uint32_t id = 0;
    bool announces = false;
};

// Runs inside ubus_lookup, so `priv` can point at a local of client_lookup.
void on_object(struct ubus_context *, struct ubus_object_data *obj, void *priv)
{
    auto *found = static_cast<Found *>(priv);
    found->got = true;
    found->id = obj->id;
    // A service with the method found announces its scans (src/main/README.md).
    struct blob_attr *method;
    size_t rem;
    if (obj->signature)
        blob_for_each_attr(method, obj->signature, rem)
        {
            if (std::strcmp(blobmsg_name(method), bus_method_found) == 0)
                found->announces = true;
        }
}

// Runs while ubus_invoke waits. `got` is set before the null check so that call() can tell a
// missing reply from one without the expected fields.
void on_reply(struct ubus_request *req, int, struct blob_attr *msg)
{
    ReplyBox *box = static_cast<ReplyBox *>(req->priv);
    box->got = true;
    if (!msg)
        return;
    if (box->result) {
        struct blob_attr *tb[__RESULT_MAX];
        blobmsg_parse(result_policy, __RESULT_MAX, tb, blob_data(msg), blob_len(msg));
        if (tb[RESULT_ERROR] && tb[RESULT_DATA]) {
            box->res->error = int32_t(blobmsg_get_u32(tb[RESULT_ERROR]));
            // Clears what an earlier reply may have left in a struct the caller uses again.
            text_clear(box->res->data);
            text_add(box->res->data, blobmsg_get_string(tb[RESULT_DATA]));
            box->shaped = true;
        }
    } else {
        struct blob_attr *tb[__STATUS_MAX];
        blobmsg_parse(status_policy, __STATUS_MAX, tb, blob_data(msg), blob_len(msg));
        if (tb[STATUS_TYPE] && tb[STATUS_PROGRESS]) {
            box->status->scan_type = int32_t(blobmsg_get_u32(tb[STATUS_TYPE]));
            box->status->scan_progress = blobmsg_get_double(tb[STATUS_PROGRESS]);
            box->shaped = true;
        }
        // The old tree is released before the pointer is overwritten, so repeated status calls on
        // one StatusReply do not leak. last_scan does not count towards `shaped`: a reply without
        // it is still valid and leaves null here.
        json_object_put(box->status->last_scan.value);
        box->status->last_scan.value =
            tb[STATUS_LAST_SCAN] ? blob_json(tb[STATUS_LAST_SCAN], 0) : nullptr;
    }
}

// For the error text only; client_connect passes c.socket on unchanged, and null makes libubus
// pick its own default.
const char *socket_name(const ScanClient &c)
{
    return c.socket ? c.socket : default_socket;
}

void status_error(const ScanClient &c, const char *method, int status, Text &error)
{
    const char *object = bus_object_name;
    switch (status) {
    // The object id was valid at lookup time. A restarted service registers under a new id, so
    // another client_lookup is needed before further calls.
    case UBUS_STATUS_NOT_FOUND:
        text_printf(error,
                    "the scan service left the bus during %s %s (it exits by itself when "
                    "idle): start zido_dava again",
                    object, method);
        break;
    case UBUS_STATUS_METHOD_NOT_FOUND:
        text_printf(error,
                    "the service on the bus has no method %s %s: it is not the zido_dava this "
                    "tool belongs to",
                    object, method);
        break;
    case UBUS_STATUS_TIMEOUT:
        // Whole seconds, rounded down: 30000 ms prints as 30, 1500 ms as 1.
        text_printf(error,
                    "the service did not answer %s %s within %d s: it may be stuck; see its log",
                    object, method, c.timeout_ms / 1000);
        break;
    case UBUS_STATUS_CONNECTION_FAILED:
        text_printf(error,
                    "lost the connection to the bus daemon during %s %s: is ubusd still running?",
                    object, method);
        break;
    default:
        text_printf(error,
                    "the service could not answer %s %s (ubus status %d: %s); see its log "
                    "(syslog, ident zido_dava)",
                    object, method, status, ubus_strerror(status));
    }
}

// Checks from the outside in: first the transport status, then whether a reply came, then whether
// its fields fit. Each failure sets its own sentence, and `error` stays untouched on success.
bool call(ScanClient &c, const char *method, struct blob_attr *args, ReplyBox &box, Text &error)
{
    int status = ubus_invoke(&c.ctx, c.object_id, method, args, on_reply, &box, c.timeout_ms);
    if (status != UBUS_STATUS_OK) {
        status_error(c, method, status, error);
        return false;
    }
    // An OK status alone proves little: a method can finish successfully without having sent any
    // data.
    if (!box.got) {
        text_printf(error, "the service sent no reply to %s; see its log", method);
        return false;
    }
    if (!box.shaped) {
        text_printf(error,
                    "the reply to %s lacks its fields: the service on the bus is not the "
                    "zido_dava this tool belongs to",
                    method);
        return false;
    }
    return true;
}

bool call_result(ScanClient &c, const char *method, struct blob_attr *args, ResultReply &reply,
                 Text &error)
{
    ReplyBox box;
    box.result = true;
    box.res = &reply;
    return call(c, method, args, box, error);
}

} // namespace

bool client_connect(ScanClient &c, Text &error)
{
    if (ubus_connect_ctx(&c.ctx, c.socket) != 0) {
        // Cleans up the half-initialised context here, since `connected` stays false and
        // client_close will therefore skip it.
        ubus_shutdown(&c.ctx);
        text_printf(error,
                    "cannot connect to the bus daemon at %s: is ubusd running? (start it, or "
                    "name its socket with -s SOCKET)",
                    socket_name(c));
        return false;
    }
    c.connected = true;
    return true;
}

json_object *client_blob_json(struct blob_attr *msg)
{
    if (!msg)
        return nullptr;
    // A notification's or a reply's message is a table without a name.
    json_object *out = json_object_new_object();
    if (!out)
        return nullptr;
    struct blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, msg, rem)
    {
        // The object created above counts as level 0, so its members start at depth 1.
        if (!json_add(out, blobmsg_name(pos), blob_json(pos, 1))) {
            json_object_put(out);
            return nullptr;
        }
    }
    return out;
}

int client_lookup(ScanClient &c, Text &error)
{
    Found found;
    int status = ubus_lookup(&c.ctx, bus_object_name, on_object, &found);
    // A lookup that reports OK without having called on_object found nothing, and is treated as
    // not found.
    if (status == UBUS_STATUS_OK && !found.got)
        status = UBUS_STATUS_NOT_FOUND;
    // The client is updated only on success; after a failed lookup it keeps its previous object_id
    // and announces.
    if (status == UBUS_STATUS_OK) {
        c.object_id = found.id;
        c.announces = found.announces;
    }
    // Not found sets no error text, as a caller may expect that case; client_open adds its own
    // sentence for it.
    if (status != UBUS_STATUS_OK && status != UBUS_STATUS_NOT_FOUND)
        text_printf(error, "cannot look up %s on the bus (ubus status %d: %s)", bus_object_name,
                    status, ubus_strerror(status));
    return status;
}

// When only the lookup fails, the connection is still open and `connected` is set, so client_close
// is still needed after a false return.
bool client_open(ScanClient &c, Text &error)
{
    if (!client_connect(c, error))
        return false;
    int status = client_lookup(c, error);
    if (status == UBUS_STATUS_NOT_FOUND)
        text_printf(error,
                    "the scan service is not running: no object %s on the bus. Start zido_dava "
                    "(it exits by itself after its inactivity timeout, 15 s by default)",
                    bus_object_name);
    return status == UBUS_STATUS_OK;
}

void client_close(ScanClient &c)
{
    if (c.connected)
        ubus_shutdown(&c.ctx);
    // Makes a second close do nothing.
    c.connected = false;
}

// true means that a well-formed reply arrived, not that the scan started: a refusal also returns
// true, with the service's code in reply.error.
bool client_start_primary(ScanClient &c, int first, int last, ResultReply &reply, Text &error)
{
    // Must start zeroed: blob_buf_init reuses whatever buffer the struct already points to.
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "addr_start", uint32_t(first));
    blobmsg_add_u32(&b, "addr_stop", uint32_t(last));
    bool ok = call_result(c, bus_method_start_primary, b.head, reply, error);
    // Freed only after the call, because b.head points into this buffer.
    blob_buf_free(&b);
    return ok;
}

// The mask is sent as given; an objection from the service arrives as a result reply, as in
// client_start_primary.
bool client_start_secondary(ScanClient &c, const char *mask, ResultReply &reply, Text &error)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "mask", mask);
    bool ok = call_result(c, bus_method_start_secondary, b.head, reply, error);
    blob_buf_free(&b);
    return ok;
}

bool client_stop(ScanClient &c, ResultReply &reply, Text &error)
{
    // The method has no arguments, so the message is an empty table.
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    bool ok = call_result(c, bus_method_stop, b.head, reply, error);
    blob_buf_free(&b);
    return ok;
}

bool client_status(ScanClient &c, StatusReply &reply, Text &error)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    // `result` keeps its default of false, which selects the status branch in on_reply.
    ReplyBox box;
    box.status = &reply;
    bool ok = call(c, bus_method_status, b.head, box, error);
    blob_buf_free(&b);
    return ok;
}

// Returns string literals that the caller must not free.
const char *scan_type_name(int scan_type)
{
    switch (scan_type) {
    case 1:
        return "primary";
    case 2:
        return "secondary";
    case 0:
        return "none";
    default:
        return "unknown";
    }
}
