// Feeds arbitrary bytes to blobmsg_parse (the service's argument parser)
// and, for lists it accepts, to the validators and the JSON printer; and,
// read as a blob root, to blob_parse (every bus message goes through it)
// and the blobmsg checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace
{

const blobmsg_policy kPolicy[] = {
    {"a", BLOBMSG_TYPE_INT32},  {"s", BLOBMSG_TYPE_STRING},  {"t", BLOBMSG_TYPE_TABLE},
    {"l", BLOBMSG_TYPE_ARRAY},  {"b", BLOBMSG_TYPE_BOOL},    {"q", BLOBMSG_TYPE_INT64},
    {"d", BLOBMSG_TYPE_DOUBLE}, {"h", BLOBMSG_TYPE_INT16},   {"n", BLOBMSG_CAST_INT64},
    {"x", BLOBMSG_TYPE_UNSPEC}, {NULL, BLOBMSG_TYPE_UNSPEC},
};
constexpr int kSlots = sizeof(kPolicy) / sizeof(kPolicy[0]);

// Every blob type by id, as a message parser would ask for them.
const blob_attr_info kBlobPolicy[] = {
    {BLOB_ATTR_NESTED, 0, 0, NULL}, {BLOB_ATTR_BINARY, 0, 0, NULL}, {BLOB_ATTR_STRING, 0, 0, NULL},
    {BLOB_ATTR_INT8, 0, 0, NULL},   {BLOB_ATTR_INT16, 0, 0, NULL},  {BLOB_ATTR_INT32, 0, 0, NULL},
    {BLOB_ATTR_INT64, 0, 0, NULL},  {BLOB_ATTR_DOUBLE, 0, 0, NULL},
};
constexpr int kBlobSlots = sizeof(kBlobPolicy) / sizeof(kBlobPolicy[0]);

// The input as a blob root: what blob_parse keeps is readable as its type.
void parse_as_root(blob_attr *root, size_t size)
{
    blob_attr *tb[kBlobSlots];
    for (const blob_attr_info *info : {kBlobPolicy, (const blob_attr_info *)nullptr}) {
        blob_parse_untrusted(root, size, tb, info, kBlobSlots);
        if (info && tb[BLOB_ATTR_STRING])
            (void)strlen(blob_get_string(tb[BLOB_ATTR_STRING]));
    }
    (void)blobmsg_check_attr_len(root, false, size);
    (void)blobmsg_check_attr_len(root, true, size);
    for (int type = BLOBMSG_TYPE_UNSPEC; type <= BLOBMSG_TYPE_LAST + 1; type++) {
        (void)blobmsg_check_array_len(root, type, size);
        (void)blobmsg_check_attr_list_len(root, type, size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // exactly the input's bytes on the heap (operator new keeps the
    // attributes aligned), so that a read past its end is caught
    std::vector<uint8_t> bytes(data, data + size);
    void *buf = bytes.data();
    blob_attr *tb[kSlots];

    if (size >= sizeof(blob_attr))
        parse_as_root((blob_attr *)buf, size);
    int rc = blobmsg_parse(kPolicy, kSlots, tb, buf, (unsigned int)size);
    if (rc != 0)
        return 0;
    for (int i = 0; i < kSlots; i++) {
        if (!tb[i])
            continue;
        // every filled slot is readable with its policy's getter
        switch (blobmsg_type(tb[i])) {
        case BLOBMSG_TYPE_STRING:
            (void)strlen(blobmsg_get_string(tb[i]));
            break;
        case BLOBMSG_TYPE_TABLE:
        case BLOBMSG_TYPE_ARRAY:
            (void)blobmsg_check_array(tb[i], BLOBMSG_TYPE_UNSPEC);
            free(blobmsg_format_json_indent(tb[i], true, 0));
            break;
        default:
            (void)blobmsg_cast_s64(tb[i]);
            break;
        }
    }
    blob_attr *pos;
    size_t rem = size;
    __blob_for_each_attr(pos, buf, rem)
    {
        free(blobmsg_format_json(pos, false));
    }
    blob_attr *arr[4];
    blobmsg_parse_array(kPolicy, 4, arr, buf, (unsigned int)size);
    return 0;
}
