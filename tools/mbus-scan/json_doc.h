// The JSON that mbus-scan prints, built with json-c: a guard that owns a
// document, constructors for the value kinds the tool writes, and the
// printer. Members keep the order in which they were added. Single-threaded
// tool code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <json-c/json.h>
#include <string_view>

// Owns one reference to a json-c value and drops it at scope end.
struct JsonRef {
    json_object *value = nullptr;

    JsonRef() = default;
    explicit JsonRef(json_object *v) : value(v) {}
    JsonRef(const JsonRef &) = delete;
    JsonRef &operator=(const JsonRef &) = delete;
    ~JsonRef() { json_object_put(value); }
};

// A string. Bytes above ASCII are taken as Latin-1 (each becomes the code
// point of the same value), so that the document is valid UTF-8 whatever the
// database or the service sent. nullptr when out of memory.
json_object *json_text(std::string_view s);

// A number that reads back as the same double, written as the shortest such
// text and always with a fraction or an exponent, so that readers keep it a
// floating-point number; null (nullptr) for NaN and the infinities.
json_object *json_number(double v);

// Adds `value` (taking its reference; nullptr is null) to the object `obj`.
// false when out of memory.
bool json_add(json_object *obj, const char *key, json_object *value);

// The document as printed: indented by two spaces, slashes not escaped,
// without a final newline. Owned by `doc`. nullptr when out of memory.
const char *json_dump(json_object *doc);

// Prints the document and a newline on `out`. false when out of memory or
// the write failed.
bool json_print(FILE *out, json_object *doc);
