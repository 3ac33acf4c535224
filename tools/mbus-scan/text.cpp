/*
 * Appends bytes to a buffer that grows on the heap. Each append first has reserve make room for
 * its bytes and a NUL, then writes them and moves len on, so data stays a C string. The first
 * failed allocation sets failed, which text_clear leaves set, and later appends then do nothing,
 * so a caller need not check each step.
 */
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Room for `more` bytes and the NUL after them.
bool reserve(Text &t, size_t more)
{
    if (t.failed)
        return false;
    size_t need = t.len + more + 1;
    if (need <= t.cap)
        return true;
    // Doubling keeps reallocations rare: with cap 64, len 60 and 10 more bytes, need is 71 and cap
    // becomes 128.
    size_t cap = t.cap ? t.cap : 64;
    while (cap < need)
        cap *= 2;
    char *p = static_cast<char *>(std::realloc(t.data, cap));
    if (!p) {
        t.failed = true;
        return false;
    }
    t.data = p;
    t.cap = cap;
    return true;
}

} // namespace

Text::~Text()
{
    std::free(data);
}

void text_add(Text &t, std::string_view s)
{
    if (!reserve(t, s.size()))
        return;
    if (!s.empty())
        std::memcpy(t.data + t.len, s.data(), s.size());
    t.len += s.size();
    t.data[t.len] = 0;
}

void text_add_char(Text &t, char c, size_t count)
{
    if (!reserve(t, count))
        return;
    std::memset(t.data + t.len, c, count);
    t.len += count;
    t.data[t.len] = 0;
}

void text_printf(Text &t, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char small[256];
    int n = std::vsnprintf(small, sizeof(small), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (size_t(n) < sizeof(small)) {
        text_add(t, std::string_view(small, size_t(n)));
        return;
    }
    if (!reserve(t, size_t(n)))
        return;
    // The first vsnprintf used up the argument list, so it is started again.
    va_start(ap, format);
    std::vsnprintf(t.data + t.len, size_t(n) + 1, format, ap);
    va_end(ap);
    t.len += size_t(n);
}

void text_clear(Text &t)
{
    t.len = 0;
    if (t.data)
        t.data[0] = 0;
}
