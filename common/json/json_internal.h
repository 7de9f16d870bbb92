/* Helpers the JSON writers and readers share. */
#ifndef QZ_COMMON_JSON_INTERNAL_H
#define QZ_COMMON_JSON_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "qz/json.h"
#include "qz/own.h"

#include <yajl/yajl_parse.h>

struct yajl_handle_t;

namespace qz::json {

/* The field that holds the record's raw text. Readers never take it from the
 * input as text and writers never write it; the name is matched exactly. */
inline constexpr const char *raw_event_field = "raw_event";

/* The key stack of a context: entries are 500-byte heap buffers. */
void keystack_push(qz_json_ctx_t *ctx, const char *text, size_t len);
void keystack_pop(qz_json_ctx_t *ctx);
void keystack_clear(qz_json_ctx_t *ctx);

/* Raise the readers' own errors. */
[[noreturn]] void throw_too_deep();
[[noreturn]] void throw_too_long(size_t len);
[[noreturn]] void throw_nul_in_key();

/* "failed to parse json string, %s [%s]" with yajl's verbose message, or the
 * reason given, and the start of the input (never all of a long one). */
void log_parse_error(yajl_handle_t *hand, const char *text, size_t len);
void log_parse_error(const char *why, const char *text, size_t len);

/* A string that the host reads as an ISO date, all of it: 4 digits, a "-",
 * and a first digit of 1 or 2. */
bool date_text(const char *text, size_t len, int64_t *t);

/* A number's text that is an integer in JSON's form (it may still be too
 * large for 64 bits). */
bool integer_text(std::string_view text);

/* The integer a number's text holds, when it is one that fits 64 bits. */
bool integer_value(std::string_view text, int64_t *out);

/* Length of the well-formed UTF-8 sequence at p (no overlong forms, no
 * surrogates, nothing past U+10FFFF), or 0. */
size_t utf8_sequence(const unsigned char *p, size_t n);

/* True when every byte of the text belongs to a well-formed sequence. */
bool utf8_valid(std::string_view text);

/* The text with every byte that is not well-formed UTF-8 replaced by U+FFFD. */
std::string utf8_repaired(std::string_view text);

/*
 * yajl takes a form feed or a vertical tab for a blank, and decodes the escape
 * of a surrogate without its partner into some other character. The text as
 * yajl must read it: each such byte becomes one that yajl refuses wherever it
 * stands (inside a string as outside), and, with `surrogates`, each such
 * escape becomes the escape of U+FFFD. Lengths and offsets stay those of the
 * text; the copy in scratch is made only when something changes.
 */
std::string_view conformed(std::string &scratch, std::string_view text, bool surrogates);

/* One JSON value, strictly: no comments, well-formed UTF-8, nothing after it;
 * blanks around the value are allowed. */
bool strict_json_value(const char *text, size_t len);

/* The host's out-of-memory exception, for a std::bad_alloc of the readers'
 * own containers: callers catch only the host's kind. */
std::exception_ptr out_of_memory_exception();

/*
 * yajl is C: an exception must not unwind through it. Callbacks run their body
 * through guarded(), which keeps what it throws and returns 0 so that yajl
 * stops; the caller throws it again once yajl has returned.
 */
class callback_guard {
public:
    template <typename F>
    int guarded(F &&body) noexcept
    {
        try {
            return body() ? 1 : 0;
        } catch (const std::bad_alloc &) {
            if (!pending_)
                pending_ = out_of_memory_exception();
            return 0;
        } catch (...) {
            if (!pending_)
                pending_ = std::current_exception();
            return 0;
        }
    }
    bool pending() const { return static_cast<bool>(pending_); }
    /* Throws the kept exception, if any, and forgets it. */
    void rethrow()
    {
        if (pending_) {
            std::exception_ptr e = pending_;
            pending_ = nullptr;
            std::rethrow_exception(e);
        }
    }
    void clear() { pending_ = nullptr; }

private:
    std::exception_ptr pending_;
};

/* The guard of the thread's current yajl run: runs never nest. */
callback_guard &reader_guard();

template <typename>
struct first_arg;
template <typename R, typename C, typename... P>
struct first_arg<R (*)(C, P...)> {
    using type = C;
};

/* A yajl callback that runs the handler F (its first argument the context)
 * under the guard. */
template <auto F, typename... A>
int guarded_call(void *c, A... args)
{
    auto ctx = static_cast<typename first_arg<decltype(F)>::type>(c);
    return reader_guard().guarded([&] { return F(ctx, args...); });
}

/* The callbacks of a reader that takes numbers as text. */
template <auto Null, auto Boolean, auto Number, auto String, auto StartMap, auto Key, auto EndMap, auto StartArray,
          auto EndArray>
constexpr yajl_callbacks text_number_callbacks()
{
    return {
        [](void *c) { return guarded_call<Null>(c); },
        [](void *c, int b) { return guarded_call<Boolean>(c, b); },
        nullptr,
        nullptr,
        [](void *c, const char *s, size_t n) { return guarded_call<Number>(c, s, n); },
        [](void *c, const unsigned char *s, size_t n) {
            return guarded_call<String>(c, reinterpret_cast<const char *>(s), n);
        },
        [](void *c) { return guarded_call<StartMap>(c); },
        [](void *c, const unsigned char *s, size_t n) {
            return guarded_call<Key>(c, reinterpret_cast<const char *>(s), n);
        },
        [](void *c) { return guarded_call<EndMap>(c); },
        [](void *c) { return guarded_call<StartArray>(c); },
        [](void *c) { return guarded_call<EndArray>(c); },
    };
}

/* Captured JSON text: appends, a quoted and escaped string followed by
 * `after`, and the removal of a trailing comma (texts longer than 2 bytes). */
void append(qz_string_t *s, std::string_view text);
void append_with(qz_string_t *s, std::string_view text, std::string_view after);
void append_quoted(qz_string_t *s, const char *text, size_t len, std::string_view after);
void strip_trailing_comma(qz_string_t *s);

/* The readers that capture nested values as text share these steps; Ctx has
 * `tmpstr` and `in_array`. */
template <typename Ctx>
void ensure_tmpstr(Ctx *ctx)
{
    if (ctx->tmpstr == nullptr)
        ctx->tmpstr = qz_string_create_throw("", 0);
}

template <typename Ctx>
qz_string_t *need_tmpstr(Ctx *ctx)
{
    if (ctx->tmpstr == nullptr)
        QZ_THROW(APR_EINVAL, "tmpstr missing");
    return ctx->tmpstr;
}

/* The end of a captured array: its text is closed and the depth goes down. */
template <typename Ctx>
qz_string_t *close_captured_array(Ctx *ctx)
{
    if (ctx->in_array == 0)
        QZ_THROW(APR_EINVAL, "in_array expected");
    qz_string_t *s = need_tmpstr(ctx);
    strip_trailing_comma(s);
    append(s, "]");
    ctx->in_array--;
    return s;
}

}  // namespace qz::json

#endif
