/*
 * Builds json-c values and prints documents made of them. json_text and json_number create single
 * values, json_add hangs them into an object and takes them over even when it fails, and
 * json_print writes the text that json_dump makes.
 */
#include "json_doc.h"

#include <cstdlib>

json_object *json_text(std::string_view s)
{
    // Each byte above ASCII takes two bytes in UTF-8, so size plus `high` is the exact room
    // needed. Plain ASCII needs no copy.
    size_t high = 0;
    for (unsigned char c : s)
        high += c >= 0x80;
    if (!high)
        return json_object_new_string_len(s.data(), int(s.size()));
    char *buf = static_cast<char *>(std::malloc(s.size() + high));
    if (!buf)
        return nullptr;
    size_t n = 0;
    for (unsigned char c : s) {
        if (c < 0x80) {
            buf[n++] = char(c);
        } else {
            // Byte 0xE9 becomes C3 A9: the top two bits go into the lead byte, the lower six into
            // the one after it.
            buf[n++] = char(0xC0 | (c >> 6));
            buf[n++] = char(0x80 | (c & 0x3F));
        }
    }
    json_object *j = json_object_new_string_len(buf, int(n));
    std::free(buf);
    return j;
}

json_object *json_number(double v)
{
    // NaN differs from itself, and infinity minus infinity is NaN, which is not 0.
    if (!(v == v) || v - v != 0)
        return nullptr;
    char buf[40];
    int len = 0;
    for (int precision = 1; precision <= 17; precision++) {
        len = std::snprintf(buf, sizeof(buf), "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    bool has_fraction = false;
    for (int i = 0; i < len; i++)
        has_fraction = has_fraction || buf[i] == '.' || buf[i] == 'e' || buf[i] == 'E';
    // Makes "12" into "12.0", provided that the two characters and the NUL fit.
    if (!has_fraction && len + 2 < int(sizeof(buf))) {
        buf[len++] = '.';
        buf[len++] = '0';
        buf[len] = 0;
    }
    return json_object_new_double_s(v, buf);
}

bool json_add(json_object *obj, const char *key, json_object *value)
{
    if (json_object_object_add(obj, key, value) != 0) {
        // json-c takes the reference only on success, so it is dropped here and callers need not
        // clean up.
        json_object_put(value);
        return false;
    }
    return true;
}

const char *json_dump(json_object *doc)
{
    return json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                   JSON_C_TO_STRING_NOSLASHESCAPE);
}

bool json_print(FILE *out, json_object *doc)
{
    const char *text = json_dump(doc);
    return text && std::fprintf(out, "%s\n", text) >= 0;
}
