/* Records and values to JSON text, and the check for one JSON object. */
#define QZ_LOGMODULE 2
#include "qz/json.h"

#include "json_internal.h"

#include <yajl/yajl_gen.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using qz::json::keystack_clear;
using qz::json::keystack_push;
using qz::json::strict_json_value;

// yajl's generator opens no more containers than this at once; the record's
// own map counts as one.
constexpr int gen_max_open = YAJL_MAX_DEPTH - 1;
// Containers nest as deep as the readers take (the record's map is the first
// level); a deeper one is written as its text.
constexpr int max_levels = QZ_JSON_MAX_DEPTH;
// Dotted names nest no deeper than this; the rest of a longer name stays one key.
constexpr int unflatten_max_components = 100;

// The call runs once and its own text goes into the failure report. The do/while makes the macro a
// single statement, so it can stand unbraced before an else, as in value_or_null.
#define GEN(call)                                                                                                      \
    do {                                                                                                               \
        if ((call) != yajl_gen_status_ok)                                                                              \
            qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, #call);                                    \
    } while (0)

// Ignores case, unlike raw_event_name. It decides which fields become top-level members in the
// Azure Logs shapes.
bool name_is(const char *name, const char *what)
{
    return strcasecmp(name, what) == 0;
}

// The record's raw text is not written as a member. Field names are
// case-sensitive, so a field named Raw_Event is data like any other.
bool raw_event_name(const char *name)
{
    return strcmp(name, qz::json::raw_event_field) == 0;
}

bool hidden_name(const char *name)
{
    // An empty name starts with the terminating zero, so it counts as visible.
    return name[0] == '.' || name[0] == '_';
}

// Wraps one yajl generator and its text. depth_ counts the containers open in this generator and
// outer_ those already open around it in enclosing writers. Their sum is held against max_levels,
// depth_ alone against gen_max_open, so every open and close has to keep depth_ in step.
class writer {
public:
    // levels: how many containers are open around what this writer writes.
    writer(const qz_json_ctx_t *ctx, bool pretty, int levels = 0)
        : gen_(yajl_gen_alloc(nullptr)), ctx_(ctx), pretty_(pretty), outer_(levels)
    {
        if (!gen_)
            QZ_THROW(APR_ENOMEM, "cannot allocate a JSON generator");
        if (pretty)
            yajl_gen_config(gen_.get(), yajl_gen_beautify, 1);
    }

    yajl_gen gen() { return gen_.get(); }

    void map_open()
    {
        GEN(yajl_gen_map_open(gen()));
        depth_++;
    }
    void map_close()
    {
        GEN(yajl_gen_map_close(gen()));
        depth_--;
    }

    // Bytes that are not well-formed UTF-8 become U+FFFD: the output stays JSON.
    void string(const char *text, size_t len)
    {
        // A null text is written as an empty string whatever len says.
        std::string_view s(text != nullptr ? text : "", text != nullptr ? len : 0);
        if (qz::json::utf8_valid(s)) {
            GEN(yajl_gen_string(gen(), reinterpret_cast<const unsigned char *>(s.data()), s.size()));
        } else {
            std::string fixed = qz::json::utf8_repaired(s);
            GEN(yajl_gen_string(gen(), reinterpret_cast<const unsigned char *>(fixed.data()), fixed.size()));
        }
    }
    void key(const char *name) { string(name, strlen(name)); }

    void value_or_null(const qz_value_t *v)
    {
        // Null array elements and map values come through here too, so they keep their place in
        // the output as JSON null.
        if (v == nullptr || !v->defined)
            GEN(yajl_gen_null(gen()));
        else
            value(v);
    }

    void value(const qz_value_t *v);

    // The view points into the generator's own memory. It has to be used before anything more is
    // written and before the writer is destroyed.
    std::string_view buffer()
    {
        const unsigned char *buf = nullptr;
        size_t len = 0;
        GEN(yajl_gen_get_buf(gen(), &buf, &len));
        return {reinterpret_cast<const char *>(buf), len};
    }

    // A new string (in the pool when one is given), or the text put into out.
    qz_string_t *result(apr_pool_t *pool, qz_string_t *out = nullptr)
    {
        std::string_view b = buffer();
        auto len = static_cast<int64_t>(b.size());
        // out wins over pool when both are given; with neither, the result is a heap string the
        // caller has to free.
        qz_string_t *s = out != nullptr    ? qz_string_set_throw(out, b.data(), len)
                         : pool != nullptr ? qz_string_pooled_create_throw(pool, b.data(), len)
                                           : qz_string_create_throw(b.data(), len);
        // yajl's beautifier adds a newline once the outermost value is complete, hence the strip
        // for pretty text.
        if (pretty_)
            qz_string_strip_crlf(s);
        return s;
    }

private:
    // The fallback for types that value() has no case for and for containers nested too deep: the
    // value's text becomes a JSON string, or null when there is no text. hold frees the text even
    // if writing it throws.
    void text_of(const qz_value_t *v)
    {
        char *text = qz_value_to_string(v);
        if (text == nullptr) {
            GEN(yajl_gen_null(gen()));
            return;
        }
        qz::malloc_ptr<char> hold(text);
        string(text, strlen(text));
    }
    void string_value(const qz_string_t *s);
    // False when the container must be written as text instead.
    bool container(const qz_value_t *v);

    qz::yajl_gen_ptr gen_;
    const qz_json_ctx_t *ctx_;
    bool pretty_;
    int outer_;
    int depth_ = 0;
};

// A string that holds a JSON object or array, for detect_nested_json.
bool nested_json(const char *text, size_t len)
{
    size_t b = 0, e = len;
    while (b < e && isspace(static_cast<unsigned char>(text[b])))
        b++;
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1])))
        e--;
    // Empty or all-blank text ends with b equal to e; leaving here keeps the bracket tests below
    // from reading outside the text.
    if (e - b < 2)
        return false;
    if (text[b] == '{' && text[e - 1] == '}')
        return qz_json_is_valid(text, static_cast<int64_t>(len));
    // An array is checked on its own: wrapped into an object, a text such as
    // [1],"x":[2] would pass and add members of its own.
    if (text[b] == '[' && text[e - 1] == ']')
        return strict_json_value(text, len);
    return false;
}

void writer::string_value(const qz_string_t *s)
{
    const char *text = s != nullptr ? s->buf : "";
    size_t len = s != nullptr ? s->len : 0;
    if (ctx_ != nullptr && ctx_->detect_nested_json == 1 && nested_json(text, len)) {
        // yajl copies a number's bytes to the output unquoted and unchecked, but still places the
        // comma or colon before it. That puts the nested document in as a real object or array,
        // and is why nested_json has to validate it first. The text keeps its own layout even in
        // pretty output.
        GEN(yajl_gen_number(gen(), text, len));
        return;
    }
    string(text, len);
}

void writer::value(const qz_value_t *v)
{
    switch (v->type) {
    case QZ_VALUE_TYPE_INTEGER:
        GEN(yajl_gen_integer(gen(), static_cast<long long>(v->v.integer)));
        return;
    case QZ_VALUE_TYPE_STRING:
        string_value(v->v.string);
        return;
    case QZ_VALUE_TYPE_DATETIME: {
        char buf[QZ_DATE_BUFSIZE];
        size_t len = 0;
        // A date that cannot be formatted becomes null, so the key already written still gets a
        // value.
        if (qz_date_to_string(buf, ctx_ != nullptr ? ctx_->dateformat : nullptr, &len, v->v.datetime) != 0)
            GEN(yajl_gen_null(gen()));
        else
            string(buf, len);
        return;
    }
    case QZ_VALUE_TYPE_BOOLEAN:
        GEN(yajl_gen_bool(gen(), v->v.boolean));
        return;
    case QZ_VALUE_TYPE_ARRAY:
    case QZ_VALUE_TYPE_MAP:
        // container() refuses before it writes anything, so falling through to text_of still
        // yields exactly one value for the key or array slot.
        if (container(v))
            return;
        break;
    default:
        break;
    }
    text_of(v);
}

bool writer::container(const qz_value_t *v)
{
    // The sum equals the containers open right now. If max_levels were 3, a map inside an array
    // inside the record's map would still open, with 2 already open, while a container inside that
    // map would be written as text.
    if (outer_ + depth_ >= max_levels)
        return false;
    if (depth_ >= gen_max_open) {
        // Past what one generator nests: a generator of its own writes it,
        // and its text goes in as it stands.
        writer inner(ctx_, false, outer_ + depth_);
        if (!inner.container(v))
            return false;
        std::string_view b = inner.buffer();
        // b points into inner's buffer, so the bytes have to be copied before inner goes out of
        // scope.
        GEN(yajl_gen_number(gen(), b.data(), b.size()));
        return true;
    }
    if (v->type == QZ_VALUE_TYPE_ARRAY) {
        GEN(yajl_gen_array_open(gen()));
        depth_++;
        for (uint32_t i = 0, n = qz_value_containersize(v); i < n; i++)
            value_or_null(qz_value_array_get(v, i));
        GEN(yajl_gen_array_close(gen()));
        depth_--;
        return true;
    }
    map_open();
    // A map value without a map behind it is written as {}.
    for (const qz_value_pair_t *p = v->v.map != nullptr ? v->v.map->first : nullptr; p != nullptr; p = p->next) {
        key(p->key);
        value_or_null(p->value);
    }
    map_close();
    return true;
}

/* ---- The tree that writes dotted names as nested objects ---- */

qz_json_node_t *new_node(int type, const char *key, void *child)
{
    auto *n = static_cast<qz_json_node_t *>(calloc(1, sizeof(qz_json_node_t)));
    if (n == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot allocate a JSON node");
    n->type = type;
    if (key != nullptr)
        snprintf(n->key, sizeof(n->key), "%s", key);
    n->child = child;
    return n;
}

void free_tree(qz_json_node_t *n)
{
    while (n != nullptr) {
        qz_json_node_t *next = n->next;
        // Just the lists under type 0 nodes belong to the tree. A leaf's child is the record's
        // field and must not be freed here.
        if (n->type == 0)
            free_tree(static_cast<qz_json_node_t *>(n->child));
        free(n);
        n = next;
    }
}

using tree_ptr = qz::c_ptr<qz_json_node_t, free_tree>;

// Fills the key stack with the parts of a name: a.b.c gives a, b and c. A name that starts with a
// brace is taken whole, dots included. The limit below counts on the stack being empty on entry,
// which tree_add's guard sees to between fields.
void split_name(qz_json_ctx_t *ctx, const char *name)
{
    if (name[0] == '{') {
        keystack_push(ctx, name, strlen(name));
        return;
    }
    const char *p = name;
    for (;;) {
        const char *dot = strchr(p, '.');
        // Once 99 parts are on the stack, the rest goes in as the 100th key with its dots. That
        // makes at most 99 nested maps inside the record's own.
        if (dot == nullptr || ctx->keystack_ptr == unflatten_max_components - 1) {
            keystack_push(ctx, p, strlen(p));
            return;
        }
        keystack_push(ctx, p, static_cast<size_t>(dot - p));
        p = dot + 1;
    }
}

// list must not be null; the header at the start of every list guarantees that, even when the list
// has no members yet.
qz_json_node_t *last_of(qz_json_node_t *list)
{
    while (list->next != nullptr)
        list = list->next;
    return list;
}

// Finds or creates one object for each part but the last, then hangs the field on the last part.
// For a.b and then a.c, the first call creates a with a list holding b; the second finds a and
// appends c, giving {"a":{"b":...,"c":...}}. New nodes go to the end, so members keep the order in
// which they first appeared.
void tree_add(qz_json_ctx_t *ctx, tree_ptr &root, qz_record_field_t *field)
{
    struct clear_keys {
        qz_json_ctx_t *ctx;
        // Runs on every way out, a throw from new_node included, so the next field does not
        // inherit these keys.
        ~clear_keys() { keystack_clear(ctx); }
    } guard{ctx};
    split_name(ctx, field->name);
    if (!root)
        root.reset(new_node(1, nullptr, nullptr));
    qz_json_node_t *list = root.get();
    QZ_ASSERT(QZ_JSON_NODE_IS_HEADER(list));
    for (int i = 0; i + 1 < ctx->keystack_ptr; i++) {
        const char *component = ctx->keystack[i];
        qz_json_node_t *found = nullptr;
        for (qz_json_node_t *n = list; n != nullptr; n = n->next)
            if (QZ_JSON_NODE_IS_FIELD(n) && strcmp(n->key, component) == 0) {
                found = n;
                break;
            }
        if (found == nullptr) {
            qz_json_node_t *header = new_node(1, nullptr, nullptr);
            found = new_node(0, component, header);
            last_of(list)->next = found;
        }
        QZ_ASSERT(QZ_JSON_NODE_IS_FIELD(found));
        list = static_cast<qz_json_node_t *>(found->child);
        QZ_ASSERT(QZ_JSON_NODE_IS_HEADER(list));
    }
    // The leaf borrows the field, so the tree must not outlive the record or see its fields
    // removed.
    last_of(list)->next = new_node(1, ctx->keystack[ctx->keystack_ptr - 1], field);
}

// Writes members into a map that is already open: the caller opens the outermost one, and the
// recursion opens one for each nested object. Going through map_open keeps depth_ right, so values
// inside nested names still meet the level limits.
void create_json(writer &w, const qz_json_node_t *list)
{
    for (const qz_json_node_t *n = list; n != nullptr; n = n->next) {
        if (QZ_JSON_NODE_IS_HEADER(n))
            continue;
        w.key(n->key);
        if (n->type == 0) {
            w.map_open();
            create_json(w, static_cast<const qz_json_node_t *>(n->child));
            w.map_close();
        } else {
            w.value_or_null(&static_cast<const qz_record_field_t *>(n->child)->value);
        }
    }
}

qz_string_t *record_to_json(apr_pool_t *pool, qz_json_ctx_t *ctx, int pretty)
{
    QZ_ASSERT_RET(ctx != nullptr, nullptr);
    writer w(ctx, pretty == 1);
    tree_ptr root;
    w.map_open();
    if (ctx->record != nullptr) {
        for (qz_record_field_t *f = ctx->record->fields; f != nullptr; f = f->next) {
            if (raw_event_name(f->name))
                continue;
            if (hidden_name(f->name) && ctx->include_hidden == 0)
                continue;
            // Nothing is written for the field yet, since a later one may belong inside the same
            // object. The tree is written once the loop has seen all fields.
            if (ctx->unflatten == 1) {
                tree_add(ctx, root, f);
                continue;
            }
            w.key(f->name);
            w.value_or_null(&f->value);
        }
    }
    if (root)
        create_json(w, root.get());
    w.map_close();
    return w.result(pool);
}

/* ---- The Azure Logs shapes ---- */

const char *const logs_top_names[] = {"EventTime",   "EventReceivedTime", "EventID",       "SourceModuleName",
                                      "SourceName",  "Severity",          "SeverityValue", "MessageSourceAddress",
                                      "AccountName", "TargetUserName",    "ProcessID",     "TraceID",
                                      "SpanID",      "TraceFlags",        "Hostname",      "Message"};
const char *const app_logs_top_names[] = {"EventTime", "EventReceivedTime", "Severity",  "SeverityValue",
                                          "ProcessID", "Hostname",          "ErrorCode", "Message"};

// N comes from the array itself, so a name can be added to a list without a count to update. The
// match ignores case, but the member is written with the field's own spelling.
template <size_t N>
bool one_of(const char *name, const char *const (&names)[N])
{
    for (const char *n : names)
        if (name_is(name, n))
            return true;
    return false;
}

// Adds one value's text to the body, with a space before it if there is text already: 7 and then
// ok give "7 ok". Text the caller put into the body beforehand stays in front. A value without
// text adds the word null.
void append_body_text(qz_value_t *body, const qz_value_t *v)
{
    if (body->v.string == nullptr)
        body->v.string = qz_string_create_throw("", 0);
    qz_string_t *s = body->v.string;
    if (s->len > 0 && qz_string_append(s, " ", 1) == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot extend the body");
    char *text = qz_value_to_string(v);
    qz::malloc_ptr<char> hold(text);
    const char *add = text != nullptr ? text : "null";
    if (qz_string_append(s, add, static_cast<int64_t>(strlen(add))) == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot extend the body");
}

// body is NULL for the application-logs shape.
qz_string_t *logs_json(apr_pool_t *pool, qz_json_ctx_t *ctx, qz_value_t *data, qz_value_t *body)
{
    writer w(ctx, false);
    w.map_open();
    const qz_record_t *record = ctx != nullptr ? ctx->record : nullptr;
    for (const qz_record_field_t *f = record != nullptr ? record->fields : nullptr; f != nullptr; f = f->next) {
        // Data and Body are written as members after the loop, so fields of those names are left
        // out to avoid writing the key twice. In the application-logs shape Body is an ordinary
        // field and goes into data.
        if (raw_event_name(f->name) || name_is(f->name, "Data") || (body != nullptr && name_is(f->name, "Body")))
            continue;
        // A listed name becomes a top-level member; any other field goes into data and, when there
        // is a body, its text is added there too. A field Foo of 5 thus shows up in Data under Foo
        // and in Body as 5. The include_hidden and unflatten settings play no part here.
        if (body != nullptr ? one_of(f->name, logs_top_names) : one_of(f->name, app_logs_top_names)) {
            w.key(f->name);
            w.value_or_null(&f->value);
            continue;
        }
        if (data != nullptr)
            qz_value_map_set(data, &f->value, f->name);
        if (body != nullptr)
            append_body_text(body, &f->value);
    }
    // Body and Data have to wait until the loop has gathered all their content. The caller's data
    // and body values are changed along the way.
    if (body != nullptr) {
        w.key("Body");
        w.value_or_null(body);
    }
    w.key("Data");
    w.value_or_null(data);
    w.map_close();
    return w.result(pool);
}

}  // namespace

extern "C" {

int qz_json_is_valid(const char *text, int64_t len)
{
    if (text == nullptr)
        return FALSE;
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    // The length test comes first so that text[n - 1] stays inside the text. White space outside
    // the braces makes the check fail.
    if (n < 2 || text[0] != '{' || text[n - 1] != '}')
        return FALSE;
    // No comments: what passes here is sent to services as it stands.
    return strict_json_value(text, n) ? TRUE : FALSE;
}

qz_string_t *qz_record_to_json(qz_json_ctx_t *ctx, int pretty)
{
    return record_to_json(nullptr, ctx, pretty);
}

qz_string_t *qz_record_to_json_pooled(apr_pool_t *pool, qz_json_ctx_t *ctx, int pretty)
{
    return record_to_json(pool, ctx, pretty);
}

qz_string_t *qz_record_to_json_string_ex(qz_record_t *record)
{
    QZ_ASSERT_RET(record != NULL, nullptr);
    qz_json_ctx_t ctx;
    // With all settings zero, hidden fields are left out, dotted names stay flat, strings are not
    // examined for nested JSON and no date format is given.
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = record;
    return qz_record_to_json(&ctx, 0);
}

qz_string_t *qz_record_to_json_pooled_string_ex(apr_pool_t *pool, qz_record_t *record)
{
    QZ_ASSERT_RET(record != NULL, nullptr);
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = record;
    return qz_record_to_json_pooled(pool, &ctx, 0);
}

void qz_record_to_json_ex(qz_record_t *record)
{
    QZ_ASSERT_RET(record != NULL, );
    // The text is made before the field is set, and record_to_json skips the raw text field, so a
    // repeated call does not embed the earlier result.
    qz_string_t *text = qz_record_to_json_string_ex(record);
    qz_value_t *value = qz_value_new(QZ_VALUE_TYPE_STRING);
    if (value == nullptr)
        qz_string_free(text);
    QZ_ASSERT_RET(value != NULL, );
    value->v.string = text;
    // A heap value is the record's afterwards, struct and all.
    qz_record_set_field_value(record, qz::json::raw_event_field, value);
}

// ctx may be null here, as the writer tests it before each use. Unlike a record, a lone value need
// not give an object: an integer gives a bare number and an undefined value gives null.
qz_string_t *qz_value_to_json(const qz_value_t *value, qz_json_ctx_t *ctx, int pretty, qz_string_t *out)
{
    const qz_value_t *v = qz_value_real_value(value);
    writer w(ctx, pretty == 1);
    w.value_or_null(v);
    return w.result(nullptr, out);
}

qz_string_t *qz_record_to_logs_json(apr_pool_t *pool, qz_json_ctx_t *ctx, qz_value_t *data, qz_value_t *body)
{
    QZ_ASSERT_RET(body != NULL, nullptr);
    // append_body_text works on body->v.string directly, so a value of another type must not get
    // that far.
    QZ_ASSERT_RET(body->type == QZ_VALUE_TYPE_STRING, nullptr);
    return logs_json(pool, ctx, data, body);
}

qz_string_t *qz_record_to_application_logs_json(apr_pool_t *pool, qz_json_ctx_t *ctx, qz_value_t *data)
{
    // The null body is what selects the application-logs list of names and drops the Body member.
    return logs_json(pool, ctx, data, nullptr);
}

}  // extern "C"
