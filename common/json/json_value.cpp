/* JSON text into one host value: objects as maps, arrays as arrays. */
#define QZ_LOGMODULE 2
#include "json_internal.h"
#include "qz/own.h"

#include <yajl/yajl_parse.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qz::json;

// Strings up to this length may be IP addresses.
constexpr size_t short_string_max = 40;

struct value_parser {
    yajl_handle hand = nullptr;
    qz_value_t *parsed_value = nullptr;
    // Open arrays and maps, innermost last, as stored in their parents.
    std::vector<qz_value_t *> containers_stack;
    std::string map_key;
    int parse_date = 0;
    int parse_short_strings = 0;

    ~value_parser()
    {
        if (hand != nullptr)
            yajl_free(hand);
        // What an error left of the tree.
        if (parsed_value != nullptr)
            qz_value_free(parsed_value);
    }
};

// Puts the value into the innermost open container; returns it as stored there.
qz_value_t *update_container(value_parser *ctx, const qz_value_t *value)
{
    QZ_ASSERT_RET(!ctx->containers_stack.empty(), nullptr);
    qz_value_t *container = ctx->containers_stack.back();
    QZ_ASSERT_RET(container != NULL, nullptr);
    qz_value_t *ret;
    if (container->type == QZ_VALUE_TYPE_ARRAY) {
        ret = qz_value_array_push(container, value);
    } else if (container->type == QZ_VALUE_TYPE_MAP) {
        ret = qz_value_map_set(container, value, ctx->map_key.c_str());
        ctx->map_key.clear();
    } else {
        QZ_THROW(APR_EINVAL, "%s: invalid container type (%s)", "_value_parse_update_container",
                 qz_value_type_to_string(container->type));
    }
    QZ_ASSERT(ret != NULL);
    return ret;
}

// A finished scalar: into its container, or the document itself.
void finish(value_parser *ctx, qz::value_ptr v)
{
    QZ_ASSERT_RET(v != nullptr, );
    if (ctx->parsed_value != nullptr)
        update_container(ctx, v.get());
    else
        ctx->parsed_value = v.release();
}

qz_value_t in_place(int type)
{
    qz_value_t v;
    memset(&v, 0, sizeof(v));
    v.type = type;
    v.defined = 1;
    return v;
}

// The same for a value built in place, whose payload the caller keeps: a
// container stores its own copy, so most values never go on the heap.
// Returns the value as stored.
qz_value_t *finish_in_place(value_parser *ctx, const qz_value_t *v)
{
    if (ctx->parsed_value != nullptr)
        return update_container(ctx, v);
    return ctx->parsed_value = qz_value_clone(nullptr, v);
}

// A string value: stored without its text, which is then made where it is
// stored rather than made and copied.
void finish_string(value_parser *ctx, const char *text, size_t len)
{
    qz_value_t s = in_place(QZ_VALUE_TYPE_STRING);
    qz_value_t *stored = finish_in_place(ctx, &s);
    QZ_ASSERT_RET(stored != NULL, );
    stored->v.string = qz_string_create_throw(text, static_cast<int64_t>(len));
}

bool on_start(value_parser *ctx, bool map)
{
    if (ctx->containers_stack.size() >= QZ_JSON_MAX_DEPTH)
        throw_too_deep();
    if (ctx->parsed_value != nullptr) {
        qz_value_t empty = in_place(map ? QZ_VALUE_TYPE_MAP : QZ_VALUE_TYPE_ARRAY);
        qz_value_t *stored = update_container(ctx, &empty);
        if (stored == nullptr)
            return false;
        ctx->containers_stack.push_back(stored);
    } else {
        qz::value_ptr v(map ? qz_value_new_map() : qz_value_new_array());
        ctx->parsed_value = v.release();
        ctx->containers_stack.push_back(ctx->parsed_value);
    }
    return true;
}

bool on_end(value_parser *ctx, int type)
{
    QZ_ASSERT_RET(!ctx->containers_stack.empty(), false);
    qz_value_t *local_value = ctx->containers_stack.back();
    ctx->containers_stack.pop_back();
    QZ_ASSERT_RET(local_value != NULL, false);
    if (type == QZ_VALUE_TYPE_MAP)
        QZ_ASSERT((local_value)->type == QZ_VALUE_TYPE_MAP);
    else
        QZ_ASSERT((local_value)->type == QZ_VALUE_TYPE_ARRAY);
    return true;
}

bool on_key(value_parser *ctx, const char *key, size_t len)
{
    // Map keys end at a NUL: two keys would become one.
    if (memchr(key, '\0', len) != nullptr)
        throw_nul_in_key();
    ctx->map_key.assign(key, len);
    return true;
}

bool on_number(value_parser *ctx, const char *text, size_t len)
{
    int64_t n = 0;
    if (integer_value(std::string_view(text, len), &n)) {
        qz_value_t v = in_place(QZ_VALUE_TYPE_INTEGER);
        v.v.integer = n;
        finish_in_place(ctx, &v);
        return true;
    }
    finish_string(ctx, text, len);
    return true;
}

bool on_string(value_parser *ctx, const char *text, size_t len)
{
    qz::value_ptr v;
    apr_time_t t = 0;
    if (ctx->parse_date == 1 && date_text(text, len, &t)) {
        v.reset(qz_value_new_datetime(t));
    } else if (ctx->parse_short_strings == 1 && len <= short_string_max && memchr(text, '\0', len) == nullptr) {
        // The host reads the address up to a NUL, so a text with one is never tried.
        std::string copy(text, len);
        QZ_TRY
        {
            v.reset(qz_value_from_string(copy.c_str(), QZ_VALUE_TYPE_IPADDR));
        }
        QZ_CATCH(e) {}
        QZ_END_TRY;
    }
    if (v) {
        finish(ctx, std::move(v));
        return true;
    }
    finish_string(ctx, text, len);
    return true;
}

bool on_boolean(value_parser *ctx, int b)
{
    qz_value_t v;
    memset(&v, 0, sizeof(v));
    v.type = QZ_VALUE_TYPE_BOOLEAN;
    v.defined = 1;
    v.v.boolean = b ? 1 : 0;
    if (ctx->parsed_value != nullptr)
        update_container(ctx, &v);
    else
        ctx->parsed_value = qz_value_clone(nullptr, &v);
    return true;
}

bool on_null(value_parser *ctx)
{
    if (ctx->parsed_value != nullptr) {
        qz_value_t v;
        memset(&v, 0, sizeof(v));
        update_container(ctx, &v);
    } else {
        ctx->parsed_value = qz_value_new_undef(QZ_VALUE_TYPE_UNKNOWN);
    }
    return true;
}

bool on_start_map(value_parser *ctx)
{
    return on_start(ctx, true);
}
bool on_start_array(value_parser *ctx)
{
    return on_start(ctx, false);
}
bool on_end_map(value_parser *ctx)
{
    return on_end(ctx, QZ_VALUE_TYPE_MAP);
}
bool on_end_array(value_parser *ctx)
{
    return on_end(ctx, QZ_VALUE_TYPE_ARRAY);
}

const yajl_callbacks value_callbacks = text_number_callbacks<on_null, on_boolean, on_number, on_string, on_start_map,
                                                             on_key, on_end_map, on_start_array, on_end_array>();

}  // namespace

extern "C" {

qz_value_t *qz_json_value_parse(int parse_date, int parse_short_strings, const char *text, int64_t len)
{
    // An empty text is bad text like any other: it fails below, and is logged.
    if (text == nullptr)
        return qz_value_new_undef(QZ_VALUE_TYPE_UNKNOWN);
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    if (n > QZ_JSON_MAX_INPUT)
        throw_too_long(n);
    value_parser ctx;
    ctx.parse_date = parse_date;
    ctx.parse_short_strings = parse_short_strings;
    ctx.hand = yajl_alloc(&value_callbacks, nullptr, &ctx);
    QZ_ASSERT_RET(ctx.hand != NULL, qz_value_new_undef(QZ_VALUE_TYPE_UNKNOWN));
    yajl_config(ctx.hand, yajl_allow_comments, 1);

    std::string scratch;
    std::string_view fed = conformed(scratch, std::string_view(text, n), true);
    callback_guard &guard = reader_guard();
    guard.clear();
    bool ok = yajl_parse(ctx.hand, reinterpret_cast<const unsigned char *>(fed.data()), n) == yajl_status_ok;
    guard.rethrow();
    ok = ok && yajl_complete_parse(ctx.hand) == yajl_status_ok;
    guard.rethrow();
    if (!ok) {
        log_parse_error(ctx.hand, text, n);
        return qz_value_new_undef(QZ_VALUE_TYPE_UNKNOWN);  // the partial tree goes with ctx
    }
    qz_value_t *result = ctx.parsed_value;
    ctx.parsed_value = nullptr;
    return result != nullptr ? result : qz_value_new_undef(QZ_VALUE_TYPE_UNKNOWN);
}

}  // extern "C"
