/* A JSON object into a list of typed fields: scalars as typed values, arrays
 * as their JSON text, objects as nested field lists. */
#define QZ_LOGMODULE 2
#include "json_internal.h"

#include <yajl/yajl_parse.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace qz::json;

// While either counter is above 0, the handlers below write JSON text into tmpstr; with both at 0
// a value goes straight into the field list under the pending key. in_map leaves out the top-level
// object, which is known by having no pending key.
bool capturing(const qz_jsondata_parser_ctx_t *ctx)
{
    return ctx->in_array > 0 || ctx->in_map > 0;
}

// Runs before the caller raises its counter, so it judges the container about to open: with one
// object and one array being captured the sum is 3, and a limit of 3 refuses the next one.
void check_depth(const qz_jsondata_parser_ctx_t *ctx)
{
    // The top-level object counts as one level, as in the other readers.
    if (ctx->in_map + ctx->in_array + 1 >= QZ_JSON_MAX_DEPTH)
        throw_too_deep();
}

// A missing key means a value outside an object: a top-level array or scalar ends in this
// exception.
const char *need_key(const qz_jsondata_parser_ctx_t *ctx)
{
    if (ctx->key == nullptr)
        QZ_THROW(APR_EINVAL, "map key name not found");
    return ctx->key;
}

using json_value_ptr = qz::c_ptr<qz_json_value_t, qz_json_value_free>;

json_value_ptr new_value(int type)
{
    json_value_ptr v(qz_json_value_new(type));
    if (v == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot allocate a value");
    return v;
}

// Adds the value under the pending key, which is then freed.
void add_member(qz_jsondata_parser_ctx_t *ctx, json_value_ptr value)
{
    // The list copies the key but keeps the value pointer. The value is released only after the
    // call is back, so that a throw still frees it here.
    qz_jsondata_set_field_value(ctx->jsondata, need_key(ctx), value.get());
    value.release();
    free(ctx->key);
    ctx->key = nullptr;
}

json_value_ptr string_value(const char *text, size_t len)
{
    // The string has its own owner until the value exists, so a failing new_value() does not leak
    // it.
    qz::string_ptr s(qz_string_create_throw(text, static_cast<int64_t>(len)));
    json_value_ptr v = new_value(QZ_JSON_VALUE_STRING);
    v->v.string = s.release();
    return v;
}

// The captured text becomes the member's value.
void store_captured(qz_jsondata_parser_ctx_t *ctx)
{
    need_key(ctx);
    json_value_ptr v = string_value(ctx->tmpstr->buf, ctx->tmpstr->len);
    // The text has been copied into v. Clearing tmpstr keeps the next captured member from
    // continuing this one's text.
    qz_string_free(ctx->tmpstr);
    ctx->tmpstr = nullptr;
    add_member(ctx, std::move(v));
}

bool on_start_map(qz_jsondata_parser_ctx_t *ctx)
{
    // An object inside an array is refused, so in_map can rise only while in_array is 0.
    if (ctx->in_array != 0)
        QZ_THROW(APR_EINVAL, "unexpected in_array");
    if (ctx->key == nullptr)
        return true;  // the top-level object
    check_depth(ctx);
    ctx->in_map++;
    ensure_tmpstr(ctx);
    append(ctx->tmpstr, "{");
    return true;
}

bool on_key(qz_jsondata_parser_ctx_t *ctx, const char *key, size_t len)
{
    // Keys of a captured object are part of its text; the pending key stays that of the outer
    // member until store_captured() uses it.
    if (ctx->in_map > 0) {
        append_quoted(need_tmpstr(ctx), key, len, ":");
        return true;
    }
    if (ctx->key != nullptr)
        QZ_THROW(APR_EINVAL, "already got map key");
    // The key is kept NUL-terminated: two keys would become one.
    if (memchr(key, '\0', len) != nullptr)
        throw_nul_in_key();
    ctx->key = strndup(key, len);
    if (ctx->key == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot copy a key");
    return true;
}

bool on_start_array(qz_jsondata_parser_ctx_t *ctx)
{
    check_depth(ctx);
    ctx->in_array++;
    need_key(ctx);
    ensure_tmpstr(ctx);
    append(ctx->tmpstr, "[");
    return true;
}

bool on_end_array(qz_jsondata_parser_ctx_t *ctx)
{
    // If a container is still open around the closed array, its text goes on and a comma follows;
    // otherwise the text is complete and becomes the member's value.
    qz_string_t *s = close_captured_array(ctx);
    if (capturing(ctx))
        append(s, ",");
    else
        store_captured(ctx);
    return true;
}

bool on_end_map(qz_jsondata_parser_ctx_t *ctx)
{
    if (ctx->in_array != 0)
        QZ_THROW(APR_EINVAL, "unexpected in_array");
    if (ctx->key == nullptr)
        return true;  // the end of the top-level object
    ctx->in_map--;
    if (ctx->in_map < 0)
        QZ_THROW(APR_EINVAL, "in_map is negative");
    // Members leave a comma behind them, so the last one must go before the brace: for
    // {"a":{"b":1,"c":null}} the text {"b":1,"c":null, loses its comma, gets } and is stored under
    // a.
    qz_string_t *s = need_tmpstr(ctx);
    strip_trailing_comma(s);
    append(s, "}");
    if (ctx->in_map > 0)
        append(s, ",");
    else
        store_captured(ctx);
    return true;
}

bool on_string(qz_jsondata_parser_ctx_t *ctx, const char *text, size_t len)
{
    if (capturing(ctx)) {
        append_quoted(need_tmpstr(ctx), text, len, ",");
        return true;
    }
    need_key(ctx);
    add_member(ctx, string_value(text, len));
    return true;
}

bool on_number(qz_jsondata_parser_ctx_t *ctx, const char *text, size_t len)
{
    if (capturing(ctx)) {
        append(need_tmpstr(ctx), std::string_view(text, len));
        append(ctx->tmpstr, ",");
        return true;
    }
    need_key(ctx);
    int64_t n = 0;
    // Past 64 bits the number keeps its text.
    if (integer_value(std::string_view(text, len), &n)) {
        json_value_ptr v = new_value(QZ_JSON_VALUE_INTEGER);
        v->v.integer = n;
        add_member(ctx, std::move(v));
        return true;
    }
    add_member(ctx, string_value(text, len));
    return true;
}

bool on_boolean(qz_jsondata_parser_ctx_t *ctx, int b)
{
    if (capturing(ctx)) {
        append(need_tmpstr(ctx), b ? "true," : "false,");
        return true;
    }
    need_key(ctx);
    json_value_ptr v = new_value(QZ_JSON_VALUE_BOOLEAN);
    v->v.boolean = b ? 1 : 0;
    add_member(ctx, std::move(v));
    return true;
}

bool on_null(qz_jsondata_parser_ctx_t *ctx)
{
    if (capturing(ctx)) {
        append(need_tmpstr(ctx), "null,");
        return true;
    }
    need_key(ctx);
    // The new value is zeroed, so a JSON null becomes a string value whose string pointer is null,
    // unlike "", which has a string of length 0. parse_nested() and qz_json_value_kill() test for
    // that.
    add_member(ctx, new_value(QZ_JSON_VALUE_STRING));
    return true;
}

const yajl_callbacks jsondata_callbacks = text_number_callbacks<on_null, on_boolean, on_number, on_string, on_start_map,
                                                                on_key, on_end_map, on_start_array, on_end_array>();

// What a stopped parse leaves behind; the fields read stay.
void drop_parse_state(qz_jsondata_parser_ctx_t *ctx)
{
    if (ctx->tmpstr != nullptr)
        qz_string_free(ctx->tmpstr);
    ctx->tmpstr = nullptr;
    free(ctx->key);
    ctx->key = nullptr;
    ctx->in_array = 0;
    ctx->in_map = 0;
}

void parse_pass(qz_jsondata_parser_ctx_t *ctx, const char *text, size_t len)
{
    qz::yajl_ptr hand(yajl_alloc(&jsondata_callbacks, nullptr, ctx));
    if (!hand)
        QZ_THROW(APR_ENOMEM, "cannot allocate a JSON parser");
    yajl_config(hand.get(), yajl_allow_comments, 1);
    std::string scratch;
    std::string_view fed = conformed(scratch, std::string_view(text, len), true);
    callback_guard &guard = reader_guard();
    // The guard comes from outside this function and may still hold an exception of an earlier
    // run, which must not surface here.
    guard.clear();
    try {
        bool ok = yajl_parse(hand.get(), reinterpret_cast<const unsigned char *>(fed.data()), len) == yajl_status_ok;
        // A handler that threw has made yajl stop, so its exception goes first; otherwise it would
        // pass for a syntax error below.
        guard.rethrow();
        // yajl_parse() accepts text that breaks off midway; it takes yajl_complete_parse() to
        // report {"a":1 without its closing brace.
        ok = ok && yajl_complete_parse(hand.get()) == yajl_status_ok;
        guard.rethrow();
        // A syntax error is logged only if the list is empty. Fields read before the error stay in
        // it, and nothing is thrown.
        if (!ok && ctx->jsondata->first == nullptr)
            log_parse_error(hand.get(), text, len);
    } catch (...) {
        drop_parse_state(ctx);
        throw;
    }
    drop_parse_state(ctx);
}

// Members whose text is an object become nested field lists.
void parse_nested(qz_jsondata_parser_ctx_t *ctx)
{
    // Runs after the pass is over, when this level no longer uses its yajl handle or the guard, so
    // the nested call below can use the guard for its own pass.
    for (qz_jsondata_field_t *f = ctx->jsondata->first; f != nullptr; f = f->next) {
        qz_json_value_t *v = f->value;
        // The first byte decides, whether the text was captured or came as a JSON string; captured
        // arrays begin with [ and stay text.
        if (v->type != QZ_JSON_VALUE_STRING || v->v.string == nullptr || v->v.string->len == 0 ||
            v->v.string->buf[0] != '{')
            continue;
        // qz_json_value_kill() frees the string that is about to be parsed, hence the copy.
        std::string copy(v->v.string->buf, v->v.string->len);
        qz_json_value_kill(v);
        v->type = QZ_JSON_VALUE_OBJECT;
        auto *nested = static_cast<qz_jsondata_parser_ctx_t *>(calloc(1, sizeof(qz_jsondata_parser_ctx_t)));
        auto *list = static_cast<qz_jsondata_t *>(calloc(1, sizeof(qz_jsondata_t)));
        if (nested == nullptr || list == nullptr) {
            free(nested);
            free(list);
            v->type = QZ_JSON_VALUE_STRING;  // an empty value that frees cleanly
            QZ_THROW(APR_ENOMEM, "cannot allocate a nested field list");
        }
        nested->jsondata = list;
        // Attached before the parse, so that the nested context belongs to the tree and is freed
        // with it if the parse throws.
        v->v.object = nested;
        qz_jsondata_parse(nested, copy.data(), static_cast<int64_t>(copy.size()));
    }
}

}  // namespace

extern "C" {

// The caller supplies ctx with its field list allocated; new fields go after those already in it.
// A null text counts as empty, and a negative len means the text ends at its NUL.
void qz_jsondata_parse(qz_jsondata_parser_ctx_t *ctx, const char *text, int64_t len)
{
    QZ_ASSERT_RET(ctx != NULL, );
    QZ_ASSERT_RET(ctx->jsondata != NULL, );
    if (text == nullptr)
        text = "";
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    if (n > QZ_JSON_MAX_INPUT)
        throw_too_long(n);
    parse_pass(ctx, text, n);
    parse_nested(ctx);
}

qz_json_value_t *qz_json_value_new(int type)
{
    auto *v = static_cast<qz_json_value_t *>(calloc(1, sizeof(qz_json_value_t)));
    QZ_ASSERT_RET(v != NULL, nullptr);
    v->type = type;
    return v;
}

// Appends without looking for the same key, so duplicates stay, in document order. The key is
// copied; the value belongs to the list once the field is linked.
void qz_jsondata_set_field_value(qz_jsondata_t *jsondata, const char *key, qz_json_value_t *value)
{
    QZ_ASSERT_RET(jsondata != NULL, );
    QZ_ASSERT_RET(key != NULL, );
    QZ_ASSERT_RET(value != NULL, );
    auto *field = static_cast<qz_jsondata_field_t *>(calloc(1, sizeof(qz_jsondata_field_t)));
    QZ_ASSERT_RET(field != NULL, );
    field->key = strdup(key);
    if (field->key == nullptr) {
        free(field);
        QZ_THROW(APR_ENOMEM, "cannot copy a key");
    }
    field->value = value;
    field->prev = jsondata->last;
    if (jsondata->last != nullptr)
        jsondata->last->next = field;
    else
        jsondata->first = field;
    jsondata->last = field;
}

// Frees the payload but not the value itself. The pointer is cleared so that the value can take a
// new type, as in parse_nested(), or be killed again.
void qz_json_value_kill(qz_json_value_t *value)
{
    QZ_ASSERT_RET(value != NULL, );
    switch (value->type) {
    case QZ_JSON_VALUE_BOOLEAN:
    case QZ_JSON_VALUE_INTEGER:
    case QZ_JSON_VALUE_DOUBLE:
        break;
    case QZ_JSON_VALUE_STRING:
        if (value->v.string != nullptr)
            qz_string_free(value->v.string);
        value->v.string = nullptr;
        break;
    case QZ_JSON_VALUE_OBJECT:
        if (value->v.object != nullptr)
            qz_jsondata_parser_ctx_free(value->v.object);
        value->v.object = nullptr;
        break;
    default:
        QZ_PANIC("invalid value type: %d", value->type);
    }
}

void qz_json_value_free(qz_json_value_t *value)
{
    QZ_ASSERT_RET(value != NULL, );
    qz_json_value_kill(value);
    free(value);
}

void qz_jsondata_free(qz_jsondata_t *jsondata)
{
    QZ_ASSERT_RET(jsondata != NULL, );
    qz_jsondata_field_t *f = jsondata->first;
    while (f != nullptr) {
        qz_jsondata_field_t *next = f->next;
        free(f->key);
        if (f->value != nullptr)
            qz_json_value_free(f->value);
        free(f);
        f = next;
    }
    free(jsondata);
}

// Frees the field list along with the context, so the caller must not free the list separately.
void qz_jsondata_parser_ctx_free(qz_jsondata_parser_ctx_t *ctx)
{
    QZ_ASSERT_RET(ctx != NULL, );
    if (ctx->jsondata != nullptr)
        qz_jsondata_free(ctx->jsondata);
    drop_parse_state(ctx);
    free(ctx);
}

}  // extern "C"
