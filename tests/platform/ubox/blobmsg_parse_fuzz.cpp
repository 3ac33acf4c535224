// Feeds arbitrary bytes to blobmsg_parse (the service's argument parser)
// and, for lists it accepts, to the validators and the JSON printer.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // attributes are read in place: keep them 4-byte aligned
    std::vector<uint32_t> words(size / 4 + 1);
    memcpy(words.data(), data, size);
    void *buf = words.data();
    blob_attr *tb[kSlots];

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
