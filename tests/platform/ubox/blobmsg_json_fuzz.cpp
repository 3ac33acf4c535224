// Builds a JSON document from the input bytes (random text is almost never
// JSON), converts it to blobmsg as the bus tool does, prints it compact and
// indented, and checks that the compact text reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace {

// Each byte picks the next value; containers nest up to 8 deep.
json_object *build(const uint8_t *&p, const uint8_t *end, int depth)
{
    if (p == end)
        return json_object_new_int(0);
    uint8_t op = *p++;
    uint8_t arg = p < end ? *p : 0;
    switch (op % 9) {
    case 0:
        return json_object_new_int64((int64_t)(((uint64_t)arg << (op % 64)) - 128));
    case 1:
        return json_object_new_double((double)(int8_t)arg / 8.0);
    case 2:
        return json_object_new_boolean(arg & 1);
    case 3:
        return nullptr;
    case 4: {
        std::string s;
        while (p < end && *p != 0xff && s.size() < 16)
            s += (char)(*p++ ? p[-1] : 1);
        return json_object_new_string(s.c_str());
    }
    case 5:
    case 6: {
        bool obj = op % 9 == 5;
        json_object *c = obj ? json_object_new_object() : json_object_new_array();
        int n = depth < 8 ? arg % 5 : 0;
        if (p < end)
            p++;
        for (int i = 0; i < n; i++) {
            json_object *v = build(p, end, depth + 1);
            if (obj)
                json_object_object_add(c, std::to_string(i + (op >> 4)).c_str(), v);
            else
                json_object_array_add(c, v);
        }
        return c;
    }
    case 7:
        return json_object_new_int((int32_t)(arg * 0x01010101u));
    default:
        return json_object_new_string("");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *p = data;
    json_object *top = json_object_new_object();
    for (int i = 0; p < data + size && i < 6; i++)
        json_object_object_add(top, std::string(1, (char)('a' + i)).c_str(),
                               build(p, data + size, 0));
    const char *text = json_object_to_json_string_ext(top, JSON_C_TO_STRING_PLAIN);

    blob_buf b = {};
    if (blob_buf_init(&b, 0) == 0 && blobmsg_add_json_from_string(&b, text)) {
        free(blobmsg_format_json_indent(b.head, true, 0));
        char *compact = blobmsg_format_json(b.head, true);
        blob_buf again = {};
        if (!compact || blob_buf_init(&again, 0) != 0 ||
            !blobmsg_add_json_from_string(&again, compact))
            abort();
        char *twice = blobmsg_format_json(again.head, true);
        // doubles print with six decimals, so the second print is compared
        // with the first, not with the input
        if (!twice || strcmp(compact, twice) != 0)
            abort();
        free(twice);
        free(compact);
        blob_buf_free(&again);
    } else {
        abort(); // every document built here is an object the reader must take
    }
    blob_buf_free(&b);
    json_object_put(top);
    return 0;
}
