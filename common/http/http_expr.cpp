/* Procedure arguments evaluated into a request path or into a header of a
 * header list. */
#define QZ_LOGMODULE 2
#include "http_internal.h"

#include "qz/expr.h"

#include <cstring>

namespace {

// A value evaluated from an argument, released unless taken.
class arg_value {
public:
    // Zeroing first makes an absent argument read as undefined, and gives the destructor a valid
    // value to release.
    arg_value(qz_expr_eval_ctx_t *ctx, const qz_expr_arg_t *arg)
    {
        memset(&v_, 0, sizeof(v_));
        if (arg != nullptr && arg->expr != nullptr)
            qz_expr_evaluate(ctx, &v_, arg->expr);
    }
    ~arg_value() { qz_value_kill(&v_); }
    arg_value(const arg_value &) = delete;
    arg_value &operator=(const arg_value &) = delete;

    bool defined() const { return v_.defined != 0; }
    // Both tests are needed, as str() is dereferenced by callers on the strength of this one.
    bool is_string() const { return v_.type == QZ_VALUE_TYPE_STRING && v_.v.string != nullptr; }
    const qz_string_t *str() const { return v_.v.string; }
    // Passes the string to the caller and clears it here, so that the destructor no longer
    // releases it. Call it only after is_string() has held.
    qz_string_t *take()
    {
        qz_string_t *s = v_.v.string;
        v_.v.string = nullptr;
        v_.defined = 0;
        return s;
    }

private:
    qz_value_t v_;
};

// Counts from 0 and gives null for a missing list or one that is too short, which arg_value turns
// into an undefined value.
const qz_expr_arg_t *nth(const qz_expr_list_t *args, int n)
{
    const qz_expr_arg_t *a = args != nullptr ? args->first : nullptr;
    while (a != nullptr && n-- > 0)
        a = a->next;
    return a;
}

// RFC 7230 token characters: a header name with anything else would change the request's framing.
bool token_char(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). No other byte
    // lands in the letter range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    // strchr() also finds the terminating zero, so a zero byte has to be excluded first.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

extern "C" {

// Takes the path from the first argument and returns what qz_http_set_path() does: 1 when the path
// changed, 0 when it was the same.
QZ_EXPORT int qz_expr_eval_set_http_request_path(qz_expr_eval_ctx_t *eval_ctx, qz_http_path_t **path,
                                                 qz_expr_list_t *args)
{
    QZ_ASSERT_RET(eval_ctx != NULL, 0);
    QZ_ASSERT_RET(eval_ctx->module != NULL, 0);
    QZ_ASSERT_RET(path != NULL, 0);
    arg_value v(eval_ctx, nth(args, 0));
    if (!v.defined())
        QZ_THROW(0, "path is undef");
    if (!v.is_string())
        QZ_THROW(0, "string type required for 'path'");
    return qz_http_set_path(path, v.take());
}

// Every check comes before the first take(), so refused strings still belong to their arg_value
// objects. Returns 1 for an added header and 0 when the same pair was already there.
QZ_EXPORT int qz_expr_eval_add_http_header(qz_expr_eval_ctx_t *eval_ctx, qz_http_headers_t *headers,
                                           qz_expr_list_t *args)
{
    QZ_ASSERT_RET(eval_ctx != NULL, 0);
    QZ_ASSERT_RET(eval_ctx->module != NULL, 0);
    QZ_ASSERT_RET(headers != NULL, 0);
    arg_value name(eval_ctx, nth(args, 0));
    arg_value value(eval_ctx, nth(args, 1));
    if (!name.defined())
        QZ_THROW(0, "name is undef");
    if (!value.defined())
        QZ_THROW(0, "value is undef");
    if (!name.is_string())
        QZ_THROW(0, "string type required for 'name'");
    if (name.str()->len == 0)
        QZ_THROW(0, "non-empty string required for 'name'");
    if (!value.is_string())
        QZ_THROW(0, "string type required for 'value'");
    // Values come from records: nothing may split the request or forge its framing.
    for (uint32_t i = 0; i < name.str()->len; i++)
        if (!token_char(static_cast<unsigned char>(name.str()->buf[i])))
            QZ_THROW(0, "Invalid character (0x%02X) in HTTP header name",
                     static_cast<unsigned>(static_cast<unsigned char>(name.str()->buf[i])));
    for (uint32_t i = 0; i < value.str()->len; i++) {
        auto c = static_cast<unsigned char>(value.str()->buf[i]);
        // CR and LF fall under the control characters refused here; tab and bytes from 128 up
        // pass.
        if ((c < 32 && c != '\t') || c == 127)
            QZ_THROW(0, "Invalid character (0x%02X) in HTTP header value", static_cast<unsigned>(c));
    }
    // The comparison ignores case, so "content-length" is refused as well.
    for (const char *framing : {"Host", "Content-Length", "Transfer-Encoding"})
        if (qz::http::name_is(name.str(), framing))
            QZ_THROW(0, "'%s' is written by the HTTP layer and cannot be added", framing);
    return qz_http_set_header(headers, name.take(), value.take());
}

}  // extern "C"
