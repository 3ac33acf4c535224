// A growable text buffer on malloc, freed by its destructor, so that the
// tool builds its messages and tables without the C++ library's strings (it
// ships without the C++ runtime). Single-threaded tool code.
#pragma once

#include <cstddef>
#include <string_view>

struct Text {
    char *data = nullptr; // NUL-terminated once anything was added; owned
    size_t len = 0;
    size_t cap = 0;
    bool failed = false; // an allocation failed: the text is cut short

    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text();
};

// Appends s; on allocation failure sets `failed` and keeps what was there.
void text_add(Text &t, std::string_view s);
void text_add_char(Text &t, char c, size_t count = 1);

// Appends printf-style formatted text. `format` is always a literal.
void text_printf(Text &t, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Empties the text (keeps the allocation).
void text_clear(Text &t);

// The text as a C string ("" while empty); valid until the next change.
inline const char *text_c_str(const Text &t)
{
    return t.data ? t.data : "";
}

inline std::string_view text_view(const Text &t)
{
    return std::string_view(text_c_str(t), t.len);
}
