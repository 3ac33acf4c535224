/*
 * Turns a tree of Json values into indented JSON text. Callers build the tree with add and push,
 * and dump walks it recursively, appending to a single string and passing the depth down for the
 * indentation. The kind of a value alone decides which of its fields is written, so data in the
 * other fields is silently ignored. Strings and object keys go through the same escaping, which
 * leaves the output pure ASCII.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{

void put_string(std::string &out, const std::string &s)
{
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Control characters, and bytes above ASCII taken as Latin-1, so
            // that the output stays valid JSON whatever the database holds.
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", unsigned(c));
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// The shortest text that reads back as the same double, always with a
// fraction or exponent so that readers keep it a floating-point number.
void put_double(std::string &out, double v)
{
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    // Seventeen significant digits bring back any double, so the loop ends with an exact text at
    // the latest there. 0.1 is done at one digit; 12 needs two, giving "12" and, with the fraction
    // added below, "12.0".
    for (int precision = 1; precision <= 17; precision++) {
        std::snprintf(buf, sizeof(buf), "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    std::string s = buf;
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    out += s;
}

void put(std::string &out, const Json &j, int depth)
{
    // `inner` indents the children and `outer` the closing bracket: at depth 1 that is four and
    // two spaces. The opening bracket needs none, as it follows a key or an indent already
    // written.
    std::string inner(size_t(depth + 1) * 2, ' '), outer(size_t(depth) * 2, ' ');
    switch (j.kind) {
    case Json::Kind::Null:
        out += "null";
        break;
    case Json::Kind::Bool:
        out += j.boolean ? "true" : "false";
        break;
    case Json::Kind::Int:
        out += std::to_string(j.integer);
        break;
    case Json::Kind::Double:
        put_double(out, j.number);
        break;
    case Json::Kind::String:
        put_string(out, j.text);
        break;
    case Json::Kind::Array:
        if (j.items.empty()) {
            out += "[]";
            break;
        }
        out += "[\n";
        for (size_t i = 0; i < j.items.size(); i++) {
            out += inner;
            put(out, j.items[i], depth + 1);
            out += i + 1 < j.items.size() ? ",\n" : "\n";
        }
        out += outer + "]";
        break;
    case Json::Kind::Object:
        if (j.members.empty()) {
            out += "{}";
            break;
        }
        out += "{\n";
        for (size_t i = 0; i < j.members.size(); i++) {
            out += inner;
            put_string(out, j.members[i].first);
            out += ": ";
            put(out, j.members[i].second, depth + 1);
            out += i + 1 < j.members.size() ? ",\n" : "\n";
        }
        out += outer + "}";
        break;
    }
}

} // namespace

Json &Json::add(std::string key, Json value)
{
    // Keys are not compared, so one added twice is written twice. The reference returned is to
    // this object and not to the new member, so chained calls add siblings.
    members.emplace_back(std::move(key), std::move(value));
    return *this;
}

Json &Json::push(Json value)
{
    // The kind is not checked: an item pushed to anything but an array is kept but not written by
    // dump.
    items.push_back(std::move(value));
    return *this;
}

// Starts at depth 0, so the outermost brackets stand at the margin.
std::string Json::dump() const
{
    std::string out;
    put(out, *this, 0);
    return out;
}
