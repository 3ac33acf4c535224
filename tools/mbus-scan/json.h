// The JSON that mbus-scan prints: a small ordered document builder and its
// writer, so that the tool needs no JSON library. Members keep the order in
// which they were added. Single-threaded tool code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Json {
    enum class Kind { Null, Bool, Int, Double, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;
    double number = 0;
    std::string text;
    std::vector<Json> items;                           // Array
    std::vector<std::pair<std::string, Json>> members; // Object

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : kind(Kind::Bool), boolean(b) {}
    Json(int v) : kind(Kind::Int), integer(v) {}
    Json(int64_t v) : kind(Kind::Int), integer(v) {}
    Json(double v) : kind(Kind::Double), number(v) {}
    Json(const char *s) : kind(Kind::String), text(s) {}
    Json(std::string s) : kind(Kind::String), text(std::move(s)) {}

    static Json array()
    {
        Json j;
        j.kind = Kind::Array;
        return j;
    }
    static Json object()
    {
        Json j;
        j.kind = Kind::Object;
        return j;
    }

    // Appends a member (this must be an object) and returns *this.
    Json &add(std::string key, Json value);
    // Appends an item (this must be an array) and returns *this.
    Json &push(Json value);

    // The document, indented by two spaces per level, without a final newline.
    std::string dump() const;
};
