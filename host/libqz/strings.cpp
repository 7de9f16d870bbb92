/* Binary-safe growable strings, on the heap or in a pool. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <string>

namespace {

// Strings keep their text with both a length and a terminator, so it may hold zero bytes and still
// be read as a C string. A heap string starts with its text in the record's own allocation and
// moves it out when it outgrows that; a pooled one takes its buffers from its pool. Setting,
// formatting, adding and escaping go through assign, which replaces the text, or insert, which
// opens a gap in it, and both ask reserve for room before they write. The flags tell who owns the
// buffer, so growing and freeing depend on them.
constexpr uint32_t pooled_flag = 1;
// The text lives in the same allocation as the string record, right behind it.
constexpr uint32_t inline_flag = 2;
// Counts the terminator too: the smallest buffer takes 31 bytes of text.
constexpr size_t min_capacity = 32;
// len is 32 bits: the text never reaches 4 GiB.
constexpr size_t max_len = UINT32_MAX - 1;

// The string has to stay the first member: callers hold a pointer to it, and pool_of casts that
// pointer back to the whole record.
struct pooled_string {
    qz_string_t s;
    apr_pool_t *pool;
};

// Valid just for strings with pooled_flag; behind any other string there is no pool pointer to
// read.
apr_pool_t *pool_of(const qz_string_t *str)
{
    return reinterpret_cast<const pooled_string *>(str)->pool;
}

// A negative len means the text runs to its terminator. Null text counts as empty, whatever len
// says.
size_t text_len(const char *text, int64_t len)
{
    if (text == nullptr)
        return 0;
    return len < 0 ? strlen(text) : static_cast<size_t>(len);
}

// Makes room for `need` bytes of text plus the terminator; false when it cannot.
bool reserve(qz_string_t *str, size_t need)
{
    // This also keeps need + 1 below from wrapping round to 0.
    if (need > max_len)
        return false;
    if (need + 1 <= str->bufsize)
        return true;
    // Doubling keeps repeated appends cheap. With a buffer of 32, a need of 40 gives 64, while a
    // need of 100 gives 101, as doubling is not enough.
    size_t cap = str->bufsize * 2;
    if (cap < need + 1)
        cap = need + 1;
    if (cap < min_capacity)
        cap = min_capacity;
    char *buf;
    // A pool cannot give back a single block, so the outgrown buffer stays until the pool goes.
    // The buffer is still null when a pooled string is being created.
    if (str->flags & pooled_flag) {
        buf = static_cast<char *>(apr_palloc(pool_of(str), cap));
        if (buf == nullptr)
            return false;
        if (str->buf != nullptr)
            memcpy(buf, str->buf, str->len + 1);
    } else if (str->flags & inline_flag) {
        // Outgrown: the text moves to a buffer of its own.
        buf = static_cast<char *>(malloc(cap));
        if (buf == nullptr)
            return false;
        memcpy(buf, str->buf, str->len + 1);
        // From now on the buffer is a block of its own, which qz_string_free must free apart from
        // the record.
        str->flags &= ~inline_flag;
    } else {
        // When realloc fails the old buffer is still valid, and the string has not been changed.
        buf = static_cast<char *>(realloc(str->buf, cap));
        if (buf == nullptr)
            return false;
    }
    str->buf = buf;
    str->bufsize = cap;
    return true;
}

// One allocation for the string record and its first buffer.
qz_string_t *make_heap(size_t room)
{
    if (room > max_len)
        return nullptr;
    // Room for 0 bytes gives a buffer of 32, room for 40 gives 41.
    size_t cap = room + 1 < min_capacity ? min_capacity : room + 1;
    auto *str = static_cast<qz_string_t *>(malloc(sizeof(qz_string_t) + cap));
    if (str == nullptr)
        return nullptr;
    qz_string_init_inline(str, reinterpret_cast<char *>(str + 1), cap);
    return str;
}

// Replaces the whole text and returns str, or null when there is no string or no room; the old
// text is then still there.
qz_string_t *assign(qz_string_t *str, const char *text, size_t n)
{
    if (str == nullptr)
        return nullptr;
    // The text may lie inside the string itself.
    if (text >= str->buf && text < str->buf + str->bufsize) {
        // Such a part already fits, so nothing grows; source and target may overlap, which memcpy
        // would not allow.
        memmove(str->buf, text, n);
    } else {
        if (!reserve(str, n))
            return nullptr;
        if (n > 0)
            memcpy(str->buf, text, n);
    }
    str->len = static_cast<uint32_t>(n);
    str->buf[n] = '\0';
    return str;
}

// Puts n bytes in at offset at, which must not be beyond len. On failure the text is as before.
qz_string_t *insert(qz_string_t *str, size_t at, const char *text, size_t n)
{
    if (str == nullptr)
        return nullptr;
    if (n == 0)
        return str;
    // Text that lies inside the string moves when it grows: copy it first.
    std::less<const char *> before;
    // std::less gives an order even for pointers into unrelated blocks, where a plain < promises
    // none.
    bool inside = str->buf != nullptr && !before(text, str->buf) && before(text, str->buf + str->bufsize);
    std::string copy;
    if (inside)
        copy.assign(text, n);
    const char *src = inside ? copy.data() : text;
    if (!reserve(str, str->len + n))
        return nullptr;
    // The tail moves with its terminator, hence the + 1. Putting "XY" into "abc" at 1 moves the 3
    // bytes "bc" and terminator to offset 3, and the copy then makes "aXYbc".
    memmove(str->buf + at + n, str->buf + at, str->len - at + 1);
    memcpy(str->buf + at, src, n);
    str->len += static_cast<uint32_t>(n);
    return str;
}

[[noreturn]] void out_of_memory(size_t n)
{
    QZ_THROW(APR_ENOMEM, "cannot allocate a string of %zu bytes", n);
}

// Rewrites the text with every byte that `needs` replaced by `repl(c)`.
template <typename Needs, typename Repl>
void rewrite(qz_string_t *str, Needs needs, Repl repl)
{
    if (str == nullptr || str->buf == nullptr)
        return;
    std::string out;
    bool changed = false;
    for (uint32_t i = 0; i < str->len; i++) {
        unsigned char c = static_cast<unsigned char>(str->buf[i]);
        if (needs(c)) {
            out += repl(c);
            changed = true;
        } else {
            out += static_cast<char>(c);
        }
    }
    // Text without a match is left alone, so it costs no new buffer.
    if (changed && assign(str, out.data(), out.size()) == nullptr)
        out_of_memory(out.size());
}

void escape_json_in_place(qz_string_t *str)
{
    if (str == nullptr || str->buf == nullptr)
        return;
    std::string out;
    out.reserve(str->len + 16);
    qz_json_escape_into(out, str->buf, str->len);
    // Escaping can keep the length and still change bytes, so equal sizes alone do not prove the
    // text unchanged.
    if (out.size() != str->len || memcmp(out.data(), str->buf, str->len) != 0) {
        if (assign(str, out.data(), out.size()) == nullptr)
            out_of_memory(out.size());
    }
}

}  // namespace

// Sets up an empty string over memory the caller owns; cap must be at least 1 for the terminator.
// The flag keeps that memory from being passed to free or realloc.
void qz_string_init_inline(qz_string_t *str, char *buf, size_t cap)
{
    str->buf = buf;
    str->bufsize = cap;
    str->len = 0;
    str->flags = inline_flag;
    buf[0] = '\0';
}

// Frees just a buffer that was allocated apart. The record stays and still points at the freed
// buffer, so it must not be used afterwards.
void qz_string_release_buffer(qz_string_t *str)
{
    if (str != nullptr && !(str->flags & (pooled_flag | inline_flag)))
        free(str->buf);
}

extern "C" {

qz_string_t *qz_string_new(void)
{
    return make_heap(0);
}

// Returns null when the text is too long or memory runs out.
qz_string_t *qz_string_create(const char *text, int64_t len)
{
    size_t n = text_len(text, len);
    if (n > max_len)
        return nullptr;
    qz_string_t *str = make_heap(n);
    if (str != nullptr && n > 0) {
        memcpy(str->buf, text, n);
        str->buf[n] = '\0';
        str->len = static_cast<uint32_t>(n);
    }
    return str;
}

qz_string_t *qz_string_create_throw(const char *text, int64_t len)
{
    qz_string_t *str = qz_string_create(text, len);
    if (str == nullptr)
        out_of_memory(text_len(text, len));
    return str;
}

qz_string_t *qz_string_pooled_create_throw(apr_pool_t *pool, const char *text, int64_t len)
{
    size_t n = text_len(text, len);
    // The zeroed record has a null buffer of size 0, so reserve below makes the first one.
    auto *ps = static_cast<pooled_string *>(apr_pcalloc(pool, sizeof(pooled_string)));
    if (ps == nullptr)
        out_of_memory(n);
    ps->pool = pool;
    ps->s.flags = pooled_flag;
    if (!reserve(&ps->s, n))
        out_of_memory(n);
    if (n > 0)
        memcpy(ps->s.buf, text, n);
    ps->s.buf[n] = '\0';
    ps->s.len = static_cast<uint32_t>(n);
    return &ps->s;
}

// The string is empty; size is only the text it can take before it has to grow.
qz_string_t *qz_string_new_size_throw(size_t size)
{
    qz_string_t *str = make_heap(size);
    if (str == nullptr)
        out_of_memory(size);
    return str;
}

void qz_string_free(qz_string_t *str)
{
    // Pooled strings go with their pool.
    if (str == nullptr || (str->flags & pooled_flag))
        return;
    // Inline text goes with the record, so freeing it here would pass free a pointer into the
    // middle of a block.
    if (!(str->flags & inline_flag))
        free(str->buf);
    free(str);
}

// The copy is a heap string even when the source is pooled, so it outlives the pool and needs its
// own free.
qz_string_t *qz_string_clone(const qz_string_t *str)
{
    if (str == nullptr)
        return nullptr;
    return qz_string_create(str->buf, str->len);
}

// The check comes before insert because str->len is read for the call.
qz_string_t *qz_string_append(qz_string_t *str, const char *text, int64_t len)
{
    if (str == nullptr)
        return nullptr;
    return insert(str, str->len, text, text_len(text, len));
}

qz_string_t *qz_string_prepend(qz_string_t *str, const char *text, int64_t len)
{
    return insert(str, 0, text, text_len(text, len));
}

// Null text empties the string.
qz_string_t *qz_string_set(qz_string_t *str, const char *text, int64_t len)
{
    return assign(str, text != nullptr ? text : "", text_len(text, len));
}

qz_string_t *qz_string_set_throw(qz_string_t *str, const char *text, int64_t len)
{
    if (str == nullptr)
        QZ_THROW(APR_EINVAL, "no string to set");
    if (qz_string_set(str, text, len) == nullptr)
        out_of_memory(text_len(text, len));
    return str;
}

qz_string_t *qz_string_sprintf(qz_string_t *str, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The text is complete before the string changes, so the arguments may point into str itself.
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    return assign(str, text.data(), text.size());
}

qz_string_t *qz_string_sprintf_append(qz_string_t *str, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    if (str == nullptr)
        return nullptr;
    return insert(str, str->len, text.data(), text.size());
}

void qz_string_escape(qz_string_t *str)
{
    escape_json_in_place(str);
}

void qz_string_escape_json(qz_string_t *str)
{
    escape_json_in_place(str);
}

// Puts a backslash before each c: with c as a quote, it's becomes it\'s. Backslashes already there
// stay single unless c is one.
void qz_string_escape_char(qz_string_t *str, char c)
{
    unsigned char target = static_cast<unsigned char>(c);
    rewrite(
        str, [target](unsigned char x) { return x == target; },
        [](unsigned char x) {
            return std::string{'\\', static_cast<char>(x)};
        });
}

// Takes off a whole run of line ends in whatever order: "a\r\n\n" becomes "a".
void qz_string_strip_crlf(qz_string_t *str)
{
    if (str == nullptr || str->buf == nullptr)
        return;
    while (str->len > 0 && (str->buf[str->len - 1] == '\n' || str->buf[str->len - 1] == '\r'))
        str->len--;
    str->buf[str->len] = '\0';
}

/* mode 4 trims blanks around both parts. */
int qz_string_split(const char *text, const char *sep, qz_string_t **first, qz_string_t **rest, int mode)
{
    if (text == nullptr)
        text = "";
    // Only the first separator splits: "a=b=c" at "=" gives "a" and "b=c". Without a match the
    // first part is the whole text, the rest is empty and the result is 0.
    const char *at = sep != nullptr && sep[0] != '\0' ? strstr(text, sep) : nullptr;
    size_t first_len = at != nullptr ? static_cast<size_t>(at - text) : strlen(text);
    const char *rest_text = at != nullptr ? at + strlen(sep) : "";
    const char *f = text;
    size_t rest_len = strlen(rest_text);
    // With this bit set, "key = value" at "=" gives "key" and "value" rather than "key " and "
    // value".
    if (mode & 4) {
        auto blank = [](char c) { return c == ' ' || c == '\t'; };
        while (first_len > 0 && blank(*f)) {
            f++;
            first_len--;
        }
        while (first_len > 0 && blank(f[first_len - 1]))
            first_len--;
        while (rest_len > 0 && blank(*rest_text)) {
            rest_text++;
            rest_len--;
        }
        while (rest_len > 0 && blank(rest_text[rest_len - 1]))
            rest_len--;
    }
    qz_string_t *a = qz_string_create_throw(f, static_cast<int64_t>(first_len));
    // The call that does not throw is used here so that the first part can be freed before the
    // error is raised.
    qz_string_t *b = qz_string_create(rest_text, static_cast<int64_t>(rest_len));
    if (b == nullptr) {
        qz_string_free(a);
        out_of_memory(rest_len);
    }
    // The results are stored once both parts exist, so an error leaves the caller's pointers
    // alone. A part nobody asked for is freed.
    if (first != nullptr)
        *first = a;
    else
        qz_string_free(a);
    if (rest != nullptr)
        *rest = b;
    else
        qz_string_free(b);
    return at != nullptr ? 1 : 0;
}

}  // extern "C"
