/* JSON path extraction: a document as a tree, one node picked by a path of
 * .name, ['name'] and ..name steps with [n] indexes, written back as JSON. */
#define QZ_LOGMODULE 2
#include "json_internal.h"
#include "qz/own.h"
#include "qz/pcre.h"

#include <yajl/yajl_parse.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace qz::json;

// Nodes are allocated zeroed, so node_unset marks one without a value yet, such as a member whose
// key has just been read.
enum node_type { node_unset = 0, node_simple = 1, node_object = 2, node_array = 3 };
enum simple_kind { kind_none = 0, kind_null = 1, kind_boolean = 2, kind_integer = 3, kind_double = 4, kind_string = 5 };

// The handlers build the document as a tree of these. Children hang in document order from
// first_child through next, last_child lets one be appended without a walk, and parent is the way
// back up when a container closes.
struct node {
    int32_t type;
    int32_t is_item;
    std::string_view key;  // object members
    uint32_t index;        // array elements
    int32_t closed;        // objects and arrays
    int32_t kind;          // simple values
    node *first_child;
    node *last_child;
    int32_t boolean;
    int64_t integer;
    double dbl;
    std::string_view string;
    // The index for the next element and, at the same time, the number of elements so far.
    uint32_t next_index;
    node *next;
    node *parent;
};

struct path_ctx {
    node *node_head = nullptr;
    // The node touched last: a container just opened or closed, a member waiting for its value, or
    // a finished scalar. The next event is placed relative to it.
    node *node_curr = nullptr;
    apr_pool_t *pool = nullptr;
    std::string error;  // set when a tree-building handler fails
    int depth = 0;
};

[[noreturn]] void fail(const std::string &msg)
{
    // The message goes through %s because it can carry parts of the path, where a percent sign
    // would be read as a format.
    QZ_THROW(APR_EINVAL, "%s", msg.c_str());
}

node *new_node(path_ctx *x)
{
    auto *n = static_cast<node *>(apr_pcalloc(x->pool, sizeof(node)));
    if (n == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot allocate a JSON path node");
    return n;
}

std::string_view pooled(path_ctx *x, const char *text, size_t len)
{
    // yajl's buffer is valid only during the callback, so keys and strings are copied into the
    // pool. The extra byte is a NUL that the returned view does not count.
    auto *p = static_cast<char *>(apr_palloc(x->pool, len + 1));
    if (p == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot copy a JSON text");
    if (len > 0)
        memcpy(p, text, len);
    p[len] = '\0';
    return std::string_view(p, len);
}

bool open_container(const node *n, int type)
{
    return n != nullptr && n->type == type && !n->closed;
}

void append_child(node *parent, node *child)
{
    child->parent = parent;
    if (parent->last_child != nullptr)
        parent->last_child->next = child;
    else
        parent->first_child = child;
    parent->last_child = child;
}

node *array_item_new(path_ctx *x, node *array)
{
    node *n = new_node(x);
    n->is_item = 1;
    // Numbers elements from 0: in [7,8] the second one gets index 1 and leaves next_index at 2.
    n->index = array->next_index++;
    append_child(array, n);
    x->node_curr = n;
    return n;
}

void check(path_ctx *x)
{
    QZ_ASSERT(x != NULL);
    QZ_ASSERT(x->node_head != NULL);
    QZ_ASSERT(x->node_curr != NULL);
}

bool on_key(path_ctx *x, const char *key, size_t len)
{
    check(x);
    node *n = new_node(x);
    n->key = pooled(x, key, len);
    node *cur = x->node_curr;
    // The first member of an object finds the object itself as the current node. A later one finds
    // the member before it, a scalar or a closed container, and is linked behind that.
    if (open_container(cur, node_object) || open_container(cur, node_array)) {
        append_child(cur, n);
    } else {
        cur->next = n;
        n->parent = cur->parent;
        if (n->parent != nullptr)
            n->parent->last_child = n;
    }
    x->node_curr = n;
    return true;
}

bool on_start(path_ctx *x, int type)
{
    check(x);
    // Raised before the test, so nesting of exactly QZ_JSON_MAX_DEPTH levels still passes;
    // on_end() lowers it again.
    if (++x->depth > QZ_JSON_MAX_DEPTH)
        throw_too_deep();
    node *cur = x->node_curr;
    // Inside an array the container needs a new element node. After a key it fills the member's
    // node, and the outermost container takes over the root, which can so turn from object into
    // array.
    if (open_container(cur, node_array))
        array_item_new(x, cur);
    else if (open_container(cur->parent, node_array))
        array_item_new(x, cur->parent);
    node *c = x->node_curr;
    c->type = type;
    c->closed = 0;
    c->first_child = c->last_child = nullptr;
    c->next_index = 0;
    return true;
}

bool on_end(path_ctx *x, int type)
{
    check(x);
    x->depth--;
    node *cur = x->node_curr;
    // An empty container is itself the current node when it closes, and stays so. Otherwise the
    // current node is the last child and its parent is what closes: in {"a":[1]} the node of 1
    // leads up to a, and a then leads to the root.
    if (open_container(cur, type) && cur->first_child == nullptr) {
        cur->closed = 1;
        return true;
    }
    node *parent = cur->parent;
    if (parent == nullptr || parent->type != type) {
        x->error = type == node_array ? "Parser internal error - current node is not array on array close"
                                      : "Parser internal error - current node is not parent on map close";
        return false;
    }
    x->node_curr = parent;
    parent->closed = 1;
    return true;
}

// The node that a scalar fills.
node *value_generic(path_ctx *x)
{
    // A scalar fills the member just named or becomes a new array element. One that can do
    // neither, such as a document consisting of 5 alone, ends in the last fail().
    node *cur = x->node_curr;
    if (cur->next != nullptr)
        fail("Inconsistency: current node already has next node that should be impossible");
    if (cur->type == node_unset && !cur->is_item && cur->parent != nullptr)
        return cur;
    if (open_container(cur, node_array))
        return array_item_new(x, cur);
    if (open_container(cur->parent, node_array)) {
        if (cur->parent->first_child == nullptr)
            fail("Inconsistency: current node's parent has no nodes");
        return array_item_new(x, cur->parent);
    }
    fail("Inconsistency: A value is pushed into non-array node");
}

node *simple(path_ctx *x, int kind)
{
    check(x);
    node *n = value_generic(x);
    n->type = node_simple;
    n->kind = kind;
    return n;
}

bool on_null(path_ctx *x)
{
    simple(x, kind_null);
    return true;
}

bool on_boolean(path_ctx *x, int b)
{
    simple(x, kind_boolean)->boolean = b ? 1 : 0;
    return true;
}

bool on_integer(path_ctx *x, long long v)
{
    simple(x, kind_integer)->integer = v;
    return true;
}

bool on_double(path_ctx *x, double v)
{
    simple(x, kind_double)->dbl = v;
    return true;
}

bool on_string(path_ctx *x, const char *s, size_t len)
{
    node *n = simple(x, kind_string);
    n->string = pooled(x, s, len);
    return true;
}

bool on_start_map(path_ctx *x)
{
    return on_start(x, node_object);
}
bool on_start_array(path_ctx *x)
{
    return on_start(x, node_array);
}
bool on_end_map(path_ctx *x)
{
    return on_end(x, node_object);
}
bool on_end_array(path_ctx *x)
{
    return on_end(x, node_array);
}

// A handler's failure becomes the error text, and yajl stops.
template <auto F, typename... A>
int tree_call(void *c, A... args)
{
    // A qz::exception_box is turned into x->error here; other exceptions pass on to guarded(),
    // which keeps them until the parse is over.
    auto *x = static_cast<path_ctx *>(c);
    return reader_guard().guarded([&] {
        try {
            return F(x, args...);
        } catch (::qz::exception_box &b) {
            x->error = qz_exception_get_message(&b.e, 0);
            return false;
        }
    });
}

// The null entry is yajl's hook for numbers as text. Without it yajl converts numbers itself, and
// an integer that does not fit long long stops the parse with an error.
const yajl_callbacks path_callbacks = {
    [](void *c) { return tree_call<on_null>(c); },
    [](void *c, int b) { return tree_call<on_boolean>(c, b); },
    [](void *c, long long v) { return tree_call<on_integer>(c, v); },
    [](void *c, double v) { return tree_call<on_double>(c, v); },
    nullptr,
    [](void *c, const unsigned char *s, size_t n) {
        return tree_call<on_string>(c, reinterpret_cast<const char *>(s), n);
    },
    [](void *c) { return tree_call<on_start_map>(c); },
    [](void *c, const unsigned char *s, size_t n) {
        return tree_call<on_key>(c, reinterpret_cast<const char *>(s), n);
    },
    [](void *c) { return tree_call<on_end_map>(c); },
    [](void *c) { return tree_call<on_start_array>(c); },
    [](void *c) { return tree_call<on_end_array>(c); },
};

/* ---- Writing a node back ---- */

std::string escaped(std::string_view text)
{
    qz_string_t *s = qz_string_create(text.data(), static_cast<int64_t>(text.size()));
    if (s == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot copy a JSON string");
    qz_string_escape(s);
    std::string out(s->buf, s->len);
    qz_string_free(s);
    return out;
}

std::string number_text(const char *fmt, ...) QZ_PRINTF(1, 2);
std::string number_text(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // vsnprintf() returns the length the full text would have had, so it is cut to the 511
    // characters buf can hold. The longest finite double needs 317 with %.6lf, sign included.
    return std::string(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1) : 0);
}

void write_children(const node *container, std::string &out);

void write_child(const node *n, std::string &out)
{
    if (!n->is_item)
        out += "\"" + escaped(n->key) + "\":";
    if (n->type == node_simple) {
        switch (n->kind) {
        case kind_none:
            fail("Encountered simple value with no type defined");
        case kind_null:
            out += "null";
            return;
        case kind_boolean:
            out += n->boolean ? "true" : "false";
            return;
        case kind_integer:
            out += number_text("%" PRId64, n->integer);
            return;
        case kind_double:
            out += number_text("%.6lf", n->dbl);
            return;
        case kind_string:
            out += "\"" + escaped(n->string) + "\"";
            return;
        default:
            fail("Unknown type encountered in simple value, structure or memory corruption");
        }
    }
    if (n->type != node_object && n->type != node_array)
        fail("Unknown non-simple type encountered, structure or memory corruption");
    write_children(n, out);
}

// A container's brackets around its children; nesting is bounded by the reader.
void write_children(const node *container, std::string &out)
{
    bool object = container->type == node_object;
    out += object ? "{" : "[";
    for (const node *c = container->first_child; c != nullptr; c = c->next) {
        write_child(c, out);
        if (c->next != nullptr)
            out += ",";
    }
    out += object ? "}" : "]";
}

// A picked string is treated differently from one in write_child(): it is escaped but gets no
// quotes. "x" picked by itself comes out as x, while inside a picked container it keeps its
// quotes.
void regenerate(const node *n, qz_string_t *retval)
{
    if (n->type == node_simple) {
        switch (n->kind) {
        case kind_null:
            qz_string_sprintf(retval, "null");
            return;
        case kind_boolean:
            qz_string_sprintf(retval, "%s", n->boolean ? "true" : "false");
            return;
        case kind_integer:
            qz_string_sprintf(retval, "%" PRId64, n->integer);
            return;
        case kind_double:
            qz_string_sprintf(retval, "%.6lf", n->dbl);
            return;
        case kind_string: {
            std::string e = escaped(n->string);
            qz_string_sprintf(retval, "%.*s", static_cast<int>(e.size()), e.data());
            return;
        }
        default:
            fail("Unknown simple type error, structure or memory corruption");
        }
    }
    if (n->type != node_object && n->type != node_array)
        fail("Unknown node type error, structure or memory corruption");
    // The text is finished before retval is touched, so a failure while writing the children
    // leaves retval as it was.
    std::string out;
    write_children(n, out);
    if (qz_string_append(retval, out.data(), static_cast<int64_t>(out.size())) == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot extend the result");
}

/* ---- Walking the path ---- */

class pattern {
public:
    explicit pattern(const char *text)
    {
        char err[512];
        size_t pos = 0;
        re_ = qz_pcre_compile(text, -1, 0, err, sizeof(err), &pos);
        if (re_ == nullptr)
            QZ_THROW(APR_EINVAL, "Error compiling regex \"%s\" for named node: error at position %d: %s", text,
                     static_cast<int>(pos), err);
        md_ = qz_pcre_match_data_create_from_pattern(re_);
        if (md_ == nullptr) {
            // The destructor does not run when the constructor throws, so the compiled pattern is
            // freed by hand.
            qz_pcre_free(re_);
            QZ_THROW(APR_ENOMEM, "cannot allocate match data for \"%s\"", text);
        }
    }
    ~pattern()
    {
        qz_pcre_match_free(md_);
        qz_pcre_free(re_);
    }
    pattern(const pattern &) = delete;
    pattern &operator=(const pattern &) = delete;

    bool match(std::string_view subject)
    {
        // A new match overwrites the offsets in md_, so start() and end() must be read before the
        // same pattern is matched again.
        return qz_pcre_match(re_, subject.data(), static_cast<int64_t>(subject.size()), 0, 0, md_) > 0;
    }
    // Start and end of the whole match (0) or a group, after a match.
    size_t start(int group) const { return qz_pcre_get_ovector_pointer(md_)[2 * group]; }
    size_t end(int group) const { return qz_pcre_get_ovector_pointer(md_)[2 * group + 1]; }

private:
    pcre2_code *re_ = nullptr;
    pcre2_match_data *md_ = nullptr;
};

// The three step patterns are anchored to the start of the remaining path, while index finds the
// next [n] wherever it stands. Group 1 of descendant and dotted ends before a dot, a [' or the
// end, so it still holds the indexes: ..b[0].c gives b[0]. In brackets the indexes are in the
// whole match but not in group 1.
struct matcher {
    pattern descendant{"^\\.\\.(.+?)(\\.|\\['|$)"};
    pattern brackets{"^\\.*\\['([^'\\[\\]]+?)'\\](\\[[0-9]+\\])*"};
    pattern dotted{"^\\.(.+?)(\\.|\\['|$)"};
    pattern index{"\\[([0-9]+)\\]"};
};

std::string str(std::string_view v)
{
    return std::string(v);
}

// Keys are compared byte for byte, and of duplicate keys the first in the document wins.
node *find_member(node *list, std::string_view name)
{
    for (node *n = list; n != nullptr; n = n->next)
        if (!n->is_item && n->key == name)
            return n;
    return nullptr;
}

node *need_member(node *found, std::string_view name)
{
    if (found == nullptr)
        fail("Node " + str(name) + " not found");
    return found;
}

// Follows every [n] in text from its start; current is the member named name.
node *array_search(matcher &m, node *current, std::string_view name, std::string_view text)
{
    // Each round goes on from the element found before: [2][0] picks element 2 and then element 0
    // of that, which must therefore be an array itself.
    while (m.index.match(text)) {
        if (current->type != node_array)
            fail("trying to get index from non-array object in " + str(name));
        std::string digits(text.substr(m.index.start(1), m.index.end(1) - m.index.start(1)));
        int64_t idx = 0;
        QZ_TRY
        {
            idx = qz_value_parse_int(digits.c_str());
        }
        QZ_CATCH(e)
        {
            std::string why = qz_exception_get_message(e, 0);
            QZ_THROW(APR_EINVAL, "Unknown index value %s: %.*s", digits.c_str(), static_cast<int>(why.size()),
                     why.data());
        }
        QZ_END_TRY;
        // next_index is the element count, so an idx that passes also fits the 32-bit cast below.
        if (idx < 0 || static_cast<uint64_t>(idx) >= current->next_index)
            fail("Array " + str(name) + " does not have index with value " + digits);
        node *found = nullptr;
        for (node *c = current->first_child; c != nullptr; c = c->next)
            if (c->is_item && c->index == static_cast<uint32_t>(idx)) {
                found = c;
                break;
            }
        if (found == nullptr)
            fail("Something went wrong iterating through array " + str(name));
        current = found;
        text = text.substr(m.index.end(0));
    }
    return current;
}

// The member name of a .name or ..name step: the part before its first index.
struct named {
    std::string_view name;        // all of group 1
    std::string_view member;      // without indexes
    std::string_view index_text;  // from the first index on, or empty
};

// Cuts b[0][1] into the member b and the index text [0][1]; without an index the member is the
// whole name. The parts are views into the path, not copies.
named split_indexes(matcher &m, std::string_view name)
{
    named n{name, name, {}};
    if (m.index.match(name)) {
        n.member = name.substr(0, m.index.start(0));
        if (m.index.start(0) > 0)
            n.index_text = name.substr(m.index.start(0));
    }
    return n;
}

node *descendant_search(node *list, std::string_view member)
{
    // Members of the current object come first, then the members of its object children, in
    // document order. The search ends there: arrays and deeper levels are not entered.
    if (node *n = find_member(list, member))
        return n;
    for (node *o = list; o != nullptr; o = o->next)
        if (o->type == node_object)
            if (node *n = find_member(o->first_child, member))
                return n;
    return nullptr;
}

void extract_match(path_ctx *x, std::string_view path, qz_string_t *retval)
{
    QZ_ASSERT_RET(retval != NULL, );
    if (path.empty() || path[0] != '$')
        fail("Request should start with the \"$\"");
    if (path.size() == 1) {
        regenerate(x->node_head, retval);
        return;
    }
    matcher m;
    size_t cursor = 1;
    node *current = x->node_head;
    // With $.a[1].b and {"a":[5,{"b":7}]}, the first step at cursor 1 yields a[1], picks the inner
    // object and moves the cursor to 6. The second yields b and moves it to 8, the end of the
    // path, so 7 is written.
    while (cursor < path.size()) {
        std::string_view rest = path.substr(cursor);
        // A step looks up a name, so a path that goes on from an array or a scalar fails here.
        if (current->type != node_object)
            fail("Node not parent in path " + str(rest));
        node *list = current->first_child;
        // The order of the tests matters: dotted would also match ..b, taking .b as the name, and
        // .['b'], taking ['b'] as the name.
        if (m.descendant.match(rest)) {
            named n = split_indexes(m, rest.substr(m.descendant.start(1), m.descendant.end(1) - m.descendant.start(1)));
            // These are still the offsets of the step, since split_indexes() matches with index,
            // which has its own match data. Stopping at end(1) leaves the dot or [' for the next
            // step.
            cursor += m.descendant.end(1);
            current = array_search(m, need_member(descendant_search(list, n.member), n.member), n.member, n.index_text);
        } else if (m.brackets.match(rest)) {
            std::string_view name = rest.substr(m.brackets.start(1), m.brackets.end(1) - m.brackets.start(1));
            // The text searched for indexes includes ['name'] itself, which cannot pass for one
            // because the name may not contain brackets.
            std::string_view whole = rest.substr(0, m.brackets.end(0));
            cursor += m.brackets.end(0);
            current = array_search(m, need_member(find_member(list, name), name), name, whole);
        } else if (m.dotted.match(rest)) {
            named n = split_indexes(m, rest.substr(m.dotted.start(1), m.dotted.end(1) - m.dotted.start(1)));
            cursor += m.dotted.end(1);
            current = array_search(m, need_member(find_member(list, n.member), n.member), n.member, n.index_text);
        } else {
            fail("Could not parse JSONPath starting with: " + str(rest));
        }
    }
    regenerate(current, retval);
}

}  // namespace

extern "C" {

// Throws for a malformed document as well as for a path that finds nothing. The caller can tell
// them apart by *failed, which becomes 1 only when following the path or writing its result fails.
void qz_jsonpath_extract(apr_pool_t *pool, const qz_string_t *json_string, const qz_string_t *json_path,
                         qz_string_t *retval, int16_t *failed)
{
    if (failed != nullptr)
        *failed = 0;
    QZ_ASSERT_RET(pool != NULL, );
    QZ_ASSERT_RET(json_string != NULL, );
    QZ_ASSERT_RET(json_path != NULL, );
    QZ_ASSERT_RET(retval != NULL, );
    if (json_string->len > QZ_JSON_MAX_INPUT)
        throw_too_long(json_string->len);

    // Nodes and their texts live in a child pool that ends with this call, so retval has to
    // receive copies.
    qz::pool_guard call_pool(qz_pool_create_child(pool));
    path_ctx x;
    x.pool = call_pool.get();
    // The root must exist before the first event, as check() insists on a current node. It starts
    // as an object, on_start() sets its real type, and its key is not written out.
    x.node_head = new_node(&x);
    x.node_head->type = node_object;
    x.node_head->key = "HEAD";
    x.node_curr = x.node_head;

    qz::yajl_ptr hand(yajl_alloc(&path_callbacks, nullptr, &x));
    if (!hand)
        QZ_THROW(APR_ENOMEM, "cannot allocate a JSON parser");
    yajl_config(hand.get(), yajl_allow_comments, 1);
    std::string scratch;
    std::string_view fed = conformed(scratch, std::string_view(json_string->buf, json_string->len), true);
    reader_guard().clear();
    // A handler that returns 0 makes yajl report "client canceled", not an error.
    bool ok =
        yajl_parse(hand.get(), reinterpret_cast<const unsigned char *>(fed.data()), fed.size()) == yajl_status_ok &&
        yajl_complete_parse(hand.get()) == yajl_status_ok;
    hand.reset();
    // Exceptions kept by the guard are thrown before the status is looked at, or they would be
    // reported as a parse error.
    reader_guard().rethrow();
    if (!ok) {
        // x.error holds the message of a handler that failed; a plain syntax error leaves it
        // empty.
        if (!x.error.empty())
            fail(x.error);
        QZ_THROW(APR_EINVAL, "JSON parse error");
    }
    QZ_TRY
    {
        extract_match(&x, std::string_view(json_path->buf, json_path->len), retval);
    }
    QZ_CATCH(e)
    {
        if (failed != nullptr)
            *failed = 1;
        call_pool.reset();
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
}

}  // extern "C"
