#include "client.h"

#include <cstring>

namespace
{

struct ReplyBox {
    bool result = false; // a result reply (error, data) is expected, else a status reply
    bool got = false;
    bool shaped = false; // the fields came with the expected types
    ResultReply *res = nullptr;
    StatusReply *status = nullptr;
};

enum { RESULT_ERROR, RESULT_DATA, __RESULT_MAX };
const struct blobmsg_policy result_policy[__RESULT_MAX] = {
    {"error", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_STRING},
};

enum { STATUS_TYPE, STATUS_PROGRESS, __STATUS_MAX };
const struct blobmsg_policy status_policy[__STATUS_MAX] = {
    {"scan_type", BLOBMSG_TYPE_INT32},
    {"scan_progress", BLOBMSG_TYPE_DOUBLE},
};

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
            box->res->data = blobmsg_get_string(tb[RESULT_DATA]);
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
    }
}

std::string socket_name(const ScanClient &c)
{
    return c.socket.empty() ? default_socket : c.socket;
}

std::string status_error(const ScanClient &c, const char *method, int status)
{
    std::string call = std::string(scan_object_name) + " " + method;
    switch (status) {
    case UBUS_STATUS_NOT_FOUND:
        return "the scan service left the bus during " + call +
               " (it exits by itself when idle): start zido_dava again";
    case UBUS_STATUS_METHOD_NOT_FOUND:
        return "the service on the bus has no method " + call +
               ": it is not the zido_dava this tool belongs to";
    case UBUS_STATUS_TIMEOUT:
        return "the service did not answer " + call + " within " +
               std::to_string(c.timeout_ms / 1000) + " s: it may be stuck; see its log";
    case UBUS_STATUS_CONNECTION_FAILED:
        return "lost the connection to the bus daemon during " + call + ": is ubusd still running?";
    default:
        return "the service could not answer " + call + " (ubus status " + std::to_string(status) +
               ": " + ubus_strerror(status) + "); see its log (syslog, ident zido_dava)";
    }
}

bool call(ScanClient &c, const char *method, struct blob_attr *args, ReplyBox &box,
          std::string &error)
{
    int status = ubus_invoke(&c.ctx, c.object_id, method, args, on_reply, &box, c.timeout_ms);
    if (status != UBUS_STATUS_OK) {
        error = status_error(c, method, status);
        return false;
    }
    if (!box.got) {
        error = std::string("the service sent no reply to ") + method + "; see its log";
        return false;
    }
    if (!box.shaped) {
        error = std::string("the reply to ") + method +
                " lacks its fields: the service on the bus is not the zido_dava this tool "
                "belongs to";
        return false;
    }
    return true;
}

bool call_result(ScanClient &c, const char *method, struct blob_attr *args, ResultReply &reply,
                 std::string &error)
{
    ReplyBox box;
    box.result = true;
    box.res = &reply;
    return call(c, method, args, box, error);
}

} // namespace

bool client_open(ScanClient &c, std::string &error)
{
    if (ubus_connect_ctx(&c.ctx, c.socket.empty() ? nullptr : c.socket.c_str()) != 0) {
        ubus_shutdown(&c.ctx);
        error = "cannot connect to the bus daemon at " + socket_name(c) +
                ": is ubusd running? (start it, or name its socket with -s SOCKET)";
        return false;
    }
    c.connected = true;
    int status = ubus_lookup_id(&c.ctx, scan_object_name, &c.object_id);
    if (status == UBUS_STATUS_NOT_FOUND) {
        error = std::string("the scan service is not running: no object ") + scan_object_name +
                " on the bus. Start zido_dava (it exits by itself after its inactivity "
                "timeout, 15 s by default)";
        return false;
    }
    if (status != UBUS_STATUS_OK) {
        error = std::string("cannot look up ") + scan_object_name + " on the bus (ubus status " +
                std::to_string(status) + ": " + ubus_strerror(status) + ")";
        return false;
    }
    return true;
}

void client_close(ScanClient &c)
{
    if (c.connected)
        ubus_shutdown(&c.ctx);
    c.connected = false;
}

bool client_start_primary(ScanClient &c, int first, int last, ResultReply &reply,
                          std::string &error)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "addr_start", uint32_t(first));
    blobmsg_add_u32(&b, "addr_stop", uint32_t(last));
    bool ok = call_result(c, "start_primary", b.head, reply, error);
    blob_buf_free(&b);
    return ok;
}

bool client_start_secondary(ScanClient &c, const std::string &mask, ResultReply &reply,
                            std::string &error)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "mask", mask.c_str());
    bool ok = call_result(c, "start_secondary", b.head, reply, error);
    blob_buf_free(&b);
    return ok;
}

bool client_stop(ScanClient &c, ResultReply &reply, std::string &error)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    bool ok = call_result(c, "stop", b.head, reply, error);
    blob_buf_free(&b);
    return ok;
}

bool client_status(ScanClient &c, StatusReply &reply, std::string &error)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    ReplyBox box;
    box.status = &reply;
    bool ok = call(c, "status", b.head, box, error);
    blob_buf_free(&b);
    return ok;
}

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
