/* The message model: header lists with shared pairs, paths, bodies, parts,
 * slots, queues and the per-connection context. */
#define QZ_LOGMODULE 2
#include "http_internal.h"
#include "qz/own.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

using qz::http::name_is;

namespace {

// Holds messages and the state of a connection, and decides who frees what. Header lists are nodes
// that point to counted name and value pairs, and paths are counted too, so messages can share
// them without copying. A body is a list of pieces, each either borrowed or carrying the function
// that frees it; parsed input extends the last piece where it can, and detaching turns borrowed
// pieces into owned ones before their buffer is reused. The context ties queue, body state and
// unanswered requests together and is released by a cleanup on the connection's pool.
template <typename T>
T *zalloc()
{
    void *p = calloc(1, sizeof(T));
    if (p == nullptr)
        QZ_PANIC("out of memory (%zu bytes)", sizeof(T));
    return static_cast<T *>(p);
}

// malloc(0) may return null, so at least one byte is asked for and null can only mean out of
// memory.
void *alloc_bytes(size_t n)
{
    void *p = malloc(n > 0 ? n : 1);
    if (p == nullptr)
        QZ_PANIC("out of memory (%zu bytes)", n);
    return p;
}

// 1 and 1024 give 1024, 1025 gives 2048, and 0 stays 0.
size_t round_up_1k(size_t n)
{
    return (n + 1023) / 1024 * 1024;
}

// Ignores letter case. A null name matches nothing, not even another null.
bool same_name(const qz_string_t *a, const qz_string_t *b)
{
    return a != nullptr && b != nullptr && name_is(a->buf, a->len, std::string_view(b->buf, b->len));
}

// Compares byte for byte, unlike names; two nulls are equal.
bool same_value(const qz_string_t *a, const qz_string_t *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return a->len == b->len && memcmp(a->buf, b->buf, a->len) == 0;
}

// Leaves ref_count alone: the caller must already have counted the reference this node holds.
void append_pair(qz_http_headers_t *headers, qz_http_header_shared_t *pair)
{
    auto *node = zalloc<qz_http_header_t>();
    node->shared = pair;
    QZ_DLIST_INSERT_TAIL(headers, node, link);
}

// The node leaves the list first, because releasing it frees the links.
void unlink_release(qz_http_headers_t *headers, qz_http_header_t *h)
{
    QZ_DLIST_REMOVE(headers, h, link);
    qz_http_header_release(h);
}

qz_string_t *copy_text(const char *text, uint32_t len)
{
    qz_string_t *s = qz_string_create(text != nullptr ? text : "", len);
    if (s == nullptr)
        QZ_PANIC("out of memory (%u bytes)", len);
    return s;
}

// True when data itself may be passed to realloc(). A piece whose owner is another object, such as
// a string, fails this even though it is owned.
bool owned_by_free(const qz_http_buffer_t *b)
{
    return b->free == free && (b->owner == nullptr || b->owner == b->data);
}

// A capacity of 0 means the memory is taken to be exactly len bytes long.
void append_piece(qz_http_message_t *message, char *data, uint32_t len, void *owner, qz_http_free_func_t f,
                  size_t capacity)
{
    auto *b = zalloc<qz_http_buffer_t>();
    b->data = data;
    b->len = len;
    b->owner = owner;
    b->free = f;
    b->capacity = capacity;
    QZ_DLIST_INSERT_TAIL(&message->body, b, link);
}

// Clearing the fields makes a second call do nothing. data still points to the released memory, so
// the caller must replace it or drop the piece.
void release_piece_memory(qz_http_buffer_t *b)
{
    if (b->free != nullptr)
        b->free(b->owner != nullptr ? b->owner : b->data);
    b->free = nullptr;
    b->owner = nullptr;
    b->capacity = 0;
}

void clear_pieces(qz_http_message_t *message)
{
    while (qz_http_buffer_t *b = message->body.first) {
        // Unlinked first, since qz_http_buffer_free() refuses a piece that still has a successor.
        QZ_DLIST_REMOVE(&message->body, b, link);
        qz_http_buffer_free(b);
    }
}

}  // namespace

namespace qz::http {

void ctx_init(qz_http_ctx_t *ctx, apr_pool_t *pool)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->q_identity = ctx->q_deflate = ctx->q_gzip = -1;
    ctx->max_body = QZ_HTTP_MAX_BODY_DEFAULT;
    // Lets an empty compressed body pass the check for a truncated stream in get_input().
    ctx->last_inflate = Z_STREAM_END;
    ctx->pool = pool;
}

// Records requests in a ring of flags, oldest first, which answer_has_no_body() reads back in the
// same order.
void request_sent(qz_http_ctx_t *ctx, bool answer_has_no_body)
{
    if (ctx->unanswered_count == ctx->unanswered_size) {
        // The size goes 0, 16, 32 and so on, doubling each time the ring is full.
        uint32_t size = ctx->unanswered_size == 0 ? 16 : ctx->unanswered_size * 2;
        auto *grown = static_cast<uint8_t *>(malloc(size));
        if (grown == nullptr)
            QZ_PANIC("out of memory");
        // Unrolled oldest first, so the ring starts at 0 again.
        for (uint32_t i = 0; i < ctx->unanswered_count; i++)
            grown[i] = ctx->unanswered[(ctx->unanswered_first + i) % ctx->unanswered_size];
        free(ctx->unanswered);
        ctx->unanswered = grown;
        ctx->unanswered_size = size;
        ctx->unanswered_first = 0;
    }
    // The new entry goes one past the newest and wraps at the end of the array.
    ctx->unanswered[(ctx->unanswered_first + ctx->unanswered_count) % ctx->unanswered_size] =
        answer_has_no_body ? 1 : 0;
    ctx->unanswered_count++;
}

bool answer_has_no_body(qz_http_ctx_t *ctx)
{
    // Also keeps the modulo below from dividing by zero while no ring is allocated.
    if (ctx->unanswered_count == 0)
        return false;
    bool none = ctx->unanswered[ctx->unanswered_first] != 0;
    ctx->unanswered_first = (ctx->unanswered_first + 1) % ctx->unanswered_size;
    ctx->unanswered_count--;
    return none;
}

}  // namespace qz::http

extern "C" {

/* ---- header lists ---- */

QZ_EXPORT void qz_http_header_release(qz_http_header_t *header)
{
    // The node is always freed, but the pair with its strings only goes with its last reference.
    // The node must already be out of its list.
    QZ_ASSERT_RET(header != NULL, );
    qz_http_header_shared_t *pair = header->shared;
    if (pair != nullptr) {
        QZ_ASSERT(pair->ref_count > 0);
        if (pair->ref_count <= 1) {
            qz_string_free(pair->name);
            qz_string_free(pair->value);
            free(pair);
        } else {
            pair->ref_count--;
        }
    }
    free(header);
}

// The list takes over both strings. Headers of the same name are left in place, so names can
// repeat; qz_http_set_header() replaces them instead.
QZ_EXPORT void qz_http_add_header(qz_http_headers_t *headers, qz_string_t *name, qz_string_t *value)
{
    QZ_ASSERT_RET(headers != NULL, );
    QZ_ASSERT_RET(name != NULL, );
    QZ_ASSERT_RET(value != NULL, );
    auto *pair = zalloc<qz_http_header_shared_t>();
    pair->name = name;
    pair->value = value;
    pair->ref_count = 1;
    append_pair(headers, pair);
}

QZ_EXPORT void qz_http_add_header_parsed(qz_http_headers_t *headers, const qz_http_header_parsed_t *parsed)
{
    QZ_ASSERT_RET(parsed != NULL, );
    // The list gets its own copies, so parsed and the buffer behind it remain the caller's.
    qz_http_add_header(headers, copy_text(parsed->name, parsed->name_len), copy_text(parsed->value, parsed->value_len));
}

// Leaves exactly one header of this name. Returns 0 when an equal pair was already there and 1
// when a new one was added.
QZ_EXPORT int qz_http_set_header(qz_http_headers_t *headers, qz_string_t *name, qz_string_t *value)
{
    // Name and value are the list's from here on, also when they are refused.
    qz::string_ptr held_name(name);
    qz::string_ptr held_value(value);
    QZ_ASSERT_RET(headers != NULL, 0);
    QZ_ASSERT_RET(name != NULL, 0);
    QZ_ASSERT_RET(value != NULL, 0);
    // Past the checks the strings are handled by hand, as they end up either in the list or freed
    // below.
    held_name.release();
    held_value.release();
    qz_http_header_t *kept = nullptr;
    for (qz_http_header_t *h = headers->first, *next; h != nullptr; h = next) {
        // Read ahead, because the node may be freed in this round.
        next = h->link.next;
        if (!same_name(h->shared->name, name))
            continue;
        // Only the first equal pair survives. Setting "a: 1" on a list of "A: 1", "a: 2", "A: 1"
        // keeps the first node, drops the other two, renames the kept one to "a" and returns 0.
        if (kept == nullptr && same_value(h->shared->value, value)) {
            kept = h;
            continue;
        }
        unlink_release(headers, h);
    }
    if (kept != nullptr) {
        // The latest spelling of the name wins, for every list sharing the pair.
        qz_string_free(kept->shared->name);
        kept->shared->name = name;
        // The kept pair has an equal value already, so this one is not needed.
        qz_string_free(value);
        return 0;
    }
    qz_http_add_header(headers, name, value);
    return 1;
}

QZ_EXPORT int qz_http_set_header_parsed(qz_http_headers_t *headers, const qz_http_header_parsed_t *parsed)
{
    QZ_ASSERT_RET(parsed != NULL, 0);
    return qz_http_set_header(headers, copy_text(parsed->name, parsed->name_len),
                              copy_text(parsed->value, parsed->value_len));
}

// Removes every header of that name. name is read again after each removal, so it must not be a
// string that only this list keeps alive.
QZ_EXPORT qz_bool_t qz_http_delete_header(qz_http_headers_t *headers, const qz_string_t *name)
{
    QZ_ASSERT_RET(headers != NULL, FALSE);
    QZ_ASSERT_RET(name != NULL, FALSE);
    qz_bool_t removed = FALSE;
    for (qz_http_header_t *h = headers->first, *next; h != nullptr; h = next) {
        next = h->link.next;
        if (same_name(h->shared->name, name)) {
            unlink_release(headers, h);
            removed = TRUE;
        }
    }
    return removed;
}

// Finds the first match in any letter case. The string still belongs to the list and lasts only as
// long as its pair.
QZ_EXPORT qz_string_t *qz_http_get_header_value(const qz_http_headers_t *headers, const char *name, uint32_t len)
{
    QZ_ASSERT_RET(headers != NULL, nullptr);
    QZ_ASSERT_RET(name != NULL, nullptr);
    QZ_ASSERT_RET(len > 0, nullptr);
    for (qz_http_header_t *h = headers->first; h != nullptr; h = h->link.next)
        if (name_is(h->shared->name, std::string_view(name, len)))
            return h->shared->value;
    return nullptr;
}

QZ_EXPORT qz_bool_t qz_http_headers_copy_shared(qz_http_headers_t *dst, const qz_http_headers_t *src, int replace)
{
    QZ_ASSERT_RET(dst != NULL, FALSE);
    QZ_ASSERT_RET(src != NULL, FALSE);
    // All removals come before the first append, so names that repeat within src all arrive in
    // dst.
    if (replace)
        for (qz_http_header_t *h = src->first; h != nullptr; h = h->link.next)
            qz_http_delete_header(dst, h->shared->name);
    qz_bool_t authorization = FALSE;
    for (qz_http_header_t *h = src->first; h != nullptr; h = h->link.next) {
        // The pair is counted before the new node refers to it; from then on either list can be
        // cleared without harming the other.
        h->shared->ref_count++;
        append_pair(dst, h->shared);
        const qz_string_t *n = h->shared->name;
        if (n->len == 13 && memcmp(n->buf, "Authorization", 13) == 0)
            authorization = TRUE;
    }
    return authorization;
}

// Moves the nodes themselves, so the reference counts stay as they are and src ends up empty.
QZ_EXPORT void qz_http_headers_move_shared(qz_http_headers_t *dst, qz_http_headers_t *src, int replace)
{
    QZ_ASSERT_RET(dst != NULL, );
    QZ_ASSERT_RET(src != NULL, );
    if (replace)
        for (qz_http_header_t *h = src->first; h != nullptr; h = h->link.next)
            qz_http_delete_header(dst, h->shared->name);
    while (qz_http_header_t *h = src->first) {
        QZ_DLIST_REMOVE(src, h, link);
        QZ_DLIST_INSERT_TAIL(dst, h, link);
    }
}

// The list structure itself is left empty and can be filled again.
QZ_EXPORT void qz_http_headers_clear(qz_http_headers_t *headers)
{
    QZ_ASSERT_RET(headers != NULL, );
    while (qz_http_header_t *h = headers->first)
        unlink_release(headers, h);
}

/* ---- paths ---- */

QZ_EXPORT void qz_http_path_release(qz_http_path_t *path)
{
    QZ_ASSERT_RET(path != NULL, );
    QZ_ASSERT_RET(path->ref_count > 0, );
    // The string goes with the last reference; earlier calls only count down.
    if (--path->ref_count == 0) {
        qz_string_free(path->str);
        free(path);
    }
}

// Takes over str in every case past the first check. A null str removes the path. Returns 1 when
// *where changed and 0 when it did not.
QZ_EXPORT int qz_http_set_path(qz_http_path_t **where, qz_string_t *str)
{
    QZ_ASSERT_RET(where != NULL, 0);
    if (str == nullptr) {
        if (*where == nullptr)
            return 0;
        qz_http_path_release(*where);
        *where = nullptr;
        return 1;
    }
    // "items" becomes "/items" and an empty string becomes "/". This comes before the comparison,
    // so "items" counts as equal to a current "/items".
    if (str->len == 0 || str->buf[0] != '/') {
        if (qz_string_prepend(str, "/", 1) == nullptr)
            QZ_PANIC("out of memory");
    }
    if (*where != nullptr && same_value((*where)->str, str)) {
        qz_string_free(str);
        return 0;
    }
    // The old path is released rather than edited, because messages made earlier may share it.
    if (*where != nullptr)
        qz_http_path_release(*where);
    auto *path = zalloc<qz_http_path_t>();
    path->str = str;
    path->ref_count = 1;
    *where = path;
    return 1;
}

/* ---- messages ---- */

QZ_EXPORT qz_http_message_t *qz_http_message_new_request(qz_string_t *method, qz_http_path_t *path,
                                                         const qz_http_headers_t *headers)
{
    // The path and the header pairs are shared by reference. method is only borrowed: is_output
    // tells qz_http_message_free() not to free it, so it must outlive the message.
    auto *m = zalloc<qz_http_message_t>();
    m->type = QZ_HTTP_MESSAGE_REQUEST;
    m->is_output = TRUE;
    m->request.method = method;
    if (path != nullptr) {
        path->ref_count++;
        m->request.path = path;
    }
    if (headers != nullptr)
        m->has_authorization = qz_http_headers_copy_shared(&m->headers, headers, FALSE);
    return m;
}

QZ_EXPORT qz_http_message_t *qz_http_message_new_response(uint16_t code, qz_string_t *status,
                                                          const qz_http_headers_t *headers)
{
    auto *m = zalloc<qz_http_message_t>();
    m->type = QZ_HTTP_MESSAGE_RESPONSE;
    m->is_output = TRUE;
    // As with a request's method, status stays the caller's for an output message.
    m->response.code = code;
    m->response.status = status;
    if (headers != nullptr)
        qz_http_headers_copy_shared(&m->headers, headers, FALSE);
    return m;
}

QZ_EXPORT qz_http_message_t *qz_http_message_new_body_part(const qz_http_headers_t *headers)
{
    // A part has headers and a body but no start line; it joins a message through
    // qz_http_message_append_body_part().
    auto *m = zalloc<qz_http_message_t>();
    m->type = QZ_HTTP_MESSAGE_BODY_PART;
    m->is_output = TRUE;
    if (headers != nullptr)
        qz_http_headers_copy_shared(&m->headers, headers, FALSE);
    return m;
}

// Drops pieces and parts but keeps the headers.
QZ_EXPORT void qz_http_message_clear_body(qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, );
    clear_pieces(message);
    while (qz_http_message_t *part = message->parts.first) {
        // Taken out of the list first, because qz_http_message_free() refuses a linked message.
        QZ_DLIST_REMOVE(&message->parts, part, link);
        qz_http_message_free(part);
    }
}

QZ_EXPORT void qz_http_message_free(qz_http_message_t *message)
{
    if (message == nullptr)
        return;
    // A message still linked to neighbours in a queue is refused, since freeing it would leave
    // them pointing at freed memory.
    QZ_ASSERT_RET(message->link.next == NULL, );
    QZ_ASSERT_RET(message->link.prev == NULL, );
    if (message->type == QZ_HTTP_MESSAGE_REQUEST) {
        if (message->request.path != nullptr)
            qz_http_path_release(message->request.path);
        // Only a message that was not made for output owns its method, and the same holds for the
        // status below.
        if (!message->is_output)
            qz_string_free(message->request.method);
        if (message->request.header_map != nullptr)
            qz_value_free(message->request.header_map);
    } else if (message->type == QZ_HTTP_MESSAGE_RESPONSE && !message->is_output) {
        qz_string_free(message->response.status);
    }
    qz_http_headers_clear(&message->headers);
    qz_http_message_clear_body(message);
    qz_string_free(message->boundary);
    // Frees the slot array only. What the slots point to remains the business of whoever set them.
    free(message->opaque);
    free(message);
}

QZ_EXPORT int qz_http_message_set_header(qz_http_message_t *message, qz_string_t *name, qz_string_t *value)
{
    // The strings are taken over even when there is no message to put them in, so a caller never
    // has to free them after a call.
    if (message == nullptr) {
        qz::string_ptr held_name(name);
        qz::string_ptr held_value(value);
        QZ_ASSERT_RET(message != NULL, 0);
    }
    return qz_http_set_header(&message->headers, name, value);
}

QZ_EXPORT void qz_http_buffer_free(qz_http_buffer_t *buffer)
{
    QZ_ASSERT_RET(buffer != NULL, );
    QZ_ASSERT_RET(QZ_DLIST_NEXT(buffer, link) == NULL, );
    release_piece_memory(buffer);
    free(buffer);
}

// on_free receives owner, or data when owner is null, once the piece is released. With both null
// the bytes are borrowed and must outlive the piece or be detached first.
QZ_EXPORT void qz_http_message_append_buffer_ex(qz_http_message_t *message, const void *data, uint32_t len, void *owner,
                                                qz_http_free_func_t on_free)
{
    QZ_ASSERT_RET(message != NULL, );
    // An empty piece is not stored, but ownership was still passed, so the memory is released at
    // once.
    if (len == 0) {
        if (on_free != nullptr)
            on_free(owner != nullptr ? owner : const_cast<void *>(data));
        return;
    }
    QZ_ASSERT_RET(data != NULL, );
    append_piece(message, static_cast<char *>(const_cast<void *>(data)), len, owner, on_free, 0);
}

// data must come from malloc(), as it is released with free() and may be grown with realloc().
QZ_EXPORT void qz_http_message_append_buffer(qz_http_message_t *message, void *data, uint32_t len)
{
    qz_http_message_append_buffer_ex(message, data, len, data, free);
}

QZ_EXPORT void qz_http_message_append_buffer_shared(qz_http_message_t *message, const void *data, uint32_t len)
{
    qz_http_message_append_buffer_ex(message, data, len, nullptr, nullptr);
}

// Replaces the pieces by a single borrowed one. An existing piece is reused, which saves an
// allocation when a body is set over and over.
QZ_EXPORT void qz_http_message_set_body_shared(qz_http_message_t *message, const void *data, uint32_t len)
{
    QZ_ASSERT_RET(message != NULL, );
    if (len == 0) {
        qz_http_message_clear_body(message);
        return;
    }
    // Frees pieces from the front until only the last is left.
    while (message->body.first != nullptr && message->body.first != message->body.last) {
        qz_http_buffer_t *b = message->body.first;
        QZ_DLIST_REMOVE(&message->body, b, link);
        qz_http_buffer_free(b);
    }
    qz_http_buffer_t *b = message->body.first;
    if (b == nullptr) {
        qz_http_message_append_buffer_shared(message, data, len);
        return;
    }
    // The old memory must go before data is overwritten, as its address may be the only record of
    // it.
    release_piece_memory(b);
    b->data = static_cast<char *>(const_cast<void *>(data));
    b->len = len;
}

// When not shared, the message takes over the whole string object: the piece points at its
// characters, but the string is what gets freed.
QZ_EXPORT void qz_http_message_append_string(qz_http_message_t *message, qz_string_t *str, int shared)
{
    QZ_ASSERT_RET(message != NULL, );
    QZ_ASSERT_RET(str != NULL, );
    if (shared)
        qz_http_message_append_buffer_ex(message, str->buf, str->len, nullptr, nullptr);
    else
        qz_http_message_append_buffer_ex(message, str->buf, str->len, str,
                                         reinterpret_cast<qz_http_free_func_t>(qz_string_free));
}

// The message takes over the part and frees it along with its body. The part must not be linked
// anywhere yet.
QZ_EXPORT void qz_http_message_append_body_part(qz_http_message_t *message, qz_http_message_t *part)
{
    QZ_ASSERT_RET(message != NULL, );
    QZ_ASSERT_RET(part != NULL, );
    QZ_ASSERT_RET(part->type == QZ_HTTP_MESSAGE_BODY_PART, );
    QZ_ASSERT_RET(part->link.next == NULL, );
    QZ_ASSERT_RET(part->link.prev == NULL, );
    QZ_DLIST_INSERT_TAIL(&message->parts, part, link);
}

QZ_EXPORT uint16_t qz_http_message_get_code(const qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, 0);
    QZ_ASSERT_RET(message->type == QZ_HTTP_MESSAGE_RESPONSE, 0);
    return message->response.code;
}

QZ_EXPORT qz_string_t *qz_http_message_get_status(const qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    QZ_ASSERT_RET(message->type == QZ_HTTP_MESSAGE_RESPONSE, nullptr);
    return message->response.status;
}

QZ_EXPORT qz_string_t *qz_http_message_get_method(const qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    QZ_ASSERT_RET(message->type == QZ_HTTP_MESSAGE_REQUEST, nullptr);
    return message->request.method;
}

QZ_EXPORT qz_http_path_t *qz_http_message_get_path(const qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    QZ_ASSERT_RET(message->type == QZ_HTTP_MESSAGE_REQUEST, nullptr);
    // The caller gets a reference of its own and has to give it back with qz_http_path_release().
    // qz_http_message_get_path_str() adds none.
    if (message->request.path != nullptr)
        message->request.path->ref_count++;
    return message->request.path;
}

QZ_EXPORT qz_string_t *qz_http_message_get_path_str(const qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    QZ_ASSERT_RET(message->type == QZ_HTTP_MESSAGE_REQUEST, nullptr);
    return message->request.path != nullptr ? message->request.path->str : nullptr;
}

QZ_EXPORT qz_string_t *qz_http_message_get_header_value(const qz_http_message_t *message, const char *name,
                                                        uint32_t len)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    return qz_http_get_header_value(&message->headers, name, len);
}

QZ_EXPORT qz_http_headers_t *qz_http_message_get_headers(qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    // Points into the message, so it is valid only as long as the message is.
    return &message->headers;
}

QZ_EXPORT qz_http_message_t *qz_http_message_get_next_part(const qz_http_message_t *message,
                                                           const qz_http_message_t *part)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    // A null part starts the walk, and a null result ends it.
    return part == nullptr ? message->parts.first : part->link.next;
}

QZ_EXPORT uint32_t qz_http_message_get_body(const qz_http_message_t *message, const char **data)
{
    // Cleared before the checks, so the caller finds null rather than an old pointer after any
    // failure.
    if (data != nullptr)
        *data = nullptr;
    QZ_ASSERT_RET(message != NULL, 0);
    QZ_ASSERT_RET(message->is_output == FALSE, 0);
    qz_http_buffer_t *b = message->body.first;
    if (b == nullptr)
        return 0;
    // One pointer and length can only describe a body in a single piece.
    QZ_ASSERT_RET(QZ_DLIST_NEXT(b, link) == NULL, 0);
    if (data != nullptr)
        *data = b->data;
    return b->len;
}

// Slots have to be opened in order: an index at the current size adds 16, and a higher one is
// refused. With 16 slots, index 16 grows the array to 32 while index 20 fails.
QZ_EXPORT void qz_http_message_set_opaque_ptr(qz_http_message_t *message, uint32_t idx, void *value)
{
    QZ_ASSERT_RET(message != NULL, );
    QZ_ASSERT_RET(idx <= message->opaque_size, );
    if (idx == message->opaque_size) {
        // Keeps idx + 16 from wrapping 32 bits.
        if (idx > UINT32_MAX - 16)
            QZ_PANIC("too many opaque slots");
        void **grown = static_cast<void **>(realloc(message->opaque, (static_cast<size_t>(idx) + 16) * sizeof(void *)));
        if (grown == nullptr)
            QZ_PANIC("out of memory");
        // realloc() leaves the new slots undefined, while a slot that was not set has to read as
        // null.
        memset(grown + idx, 0, 16 * sizeof(void *));
        message->opaque = grown;
        message->opaque_size = idx + 16;
    }
    message->opaque[idx] = value;
}

QZ_EXPORT void *qz_http_message_get_opaque_ptr(const qz_http_message_t *message, uint32_t idx)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    return idx < message->opaque_size ? message->opaque[idx] : nullptr;
}

// Adds parsed bytes to the last piece if it can grow, and otherwise starts a borrowed piece on
// data. For an unowned last piece, data must start exactly where that piece ends.
QZ_EXPORT uint32_t qz_http_message_append_input(qz_http_message_t *message, const char *data, uint32_t len)
{
    QZ_ASSERT_RET(message != NULL, 0);
    if (len == 0)
        return 0;
    qz_http_buffer_t *last = message->body.last;
    // Memory with some other free function cannot be grown, so the bytes get a piece of their own.
    if (last == nullptr || (last->free != nullptr && !owned_by_free(last))) {
        append_piece(message, const_cast<char *>(data), len, nullptr, nullptr, 0);
        return len;
    }
    // Added in 64 bits, because two 32-bit lengths can exceed what len can hold.
    uint64_t total = static_cast<uint64_t>(last->len) + len;
    if (total > UINT32_MAX)
        QZ_THROW(0, "HTTP body piece of %llu bytes is too large", static_cast<unsigned long long>(total));
    if (last->free == nullptr) {
        // Unowned: the bytes follow the piece in the same buffer.
        last->len = static_cast<uint32_t>(total);
        return len;
    }
    // Owned by free(): its capacity is known (0 means exactly its length).
    size_t capacity = last->capacity > last->len ? last->capacity : last->len;
    if (capacity < total) {
        // 1000 bytes plus 100 gives 1100 and a buffer of 2048, so the next small additions need no
        // realloc().
        size_t grown_size = round_up_1k(static_cast<size_t>(total));
        char *grown = static_cast<char *>(realloc(last->data, grown_size));
        if (grown == nullptr)
            QZ_PANIC("out of memory (%zu bytes)", grown_size);
        // An owner equal to data has to follow the move, or release would free the old address.
        if (last->owner != nullptr)
            last->owner = grown;
        last->data = grown;
        last->capacity = grown_size;
    }
    memcpy(last->data + last->len, data, len);
    last->len = static_cast<uint32_t>(total);
    return len;
}

// Copies borrowed pieces, those of nested parts included, so that the input buffer can be reused.
// Owned pieces keep their memory.
QZ_EXPORT void qz_http_message_detach_buffers(qz_http_message_t *message)
{
    QZ_ASSERT_RET(message != NULL, );
    for (qz_http_message_t *part = message->parts.first; part != nullptr; part = part->link.next)
        qz_http_message_detach_buffers(part);
    for (qz_http_buffer_t *b = message->body.first; b != nullptr; b = b->link.next) {
        if (b->free != nullptr)
            continue;
        size_t size = round_up_1k(b->len);
        char *copy = static_cast<char *>(alloc_bytes(size));
        memcpy(copy, b->data, b->len);
        b->data = copy;
        // With no separate owner and free() as the release function, the copy passes
        // owned_by_free(), and later input can extend it.
        b->owner = nullptr;
        b->free = free;
        b->capacity = size;
    }
}

/* ---- queues ---- */

QZ_EXPORT void qz_http_message_push(qz_http_messages_t *queue, qz_http_message_t *message)
{
    // The queue takes over the message, which must not be linked elsewhere.
    QZ_ASSERT_RET(queue != NULL, );
    QZ_ASSERT_RET(message != NULL, );
    QZ_ASSERT_RET(message->link.next == NULL, );
    QZ_ASSERT_RET(message->link.prev == NULL, );
    QZ_DLIST_INSERT_TAIL(queue, message, link);
}

QZ_EXPORT void qz_http_message_push_before(qz_http_messages_t *queue, qz_http_message_t *before,
                                           qz_http_message_t *message)
{
    QZ_ASSERT_RET(queue != NULL, );
    QZ_ASSERT_RET(message != NULL, );
    QZ_ASSERT_RET(message->link.next == NULL, );
    QZ_ASSERT_RET(message->link.prev == NULL, );
    // A null before means the end of the queue.
    if (before == nullptr)
        QZ_DLIST_INSERT_TAIL(queue, message, link);
    else
        QZ_DLIST_INSERT_BEFORE(queue, before, message, link);
}

// Hands the oldest message to the caller, who then has to free it, or null when the queue is
// empty.
QZ_EXPORT qz_http_message_t *qz_http_message_pop(qz_http_messages_t *queue)
{
    QZ_ASSERT_RET(queue != NULL, nullptr);
    qz_http_message_t *m = queue->first;
    if (m != nullptr)
        QZ_DLIST_REMOVE(queue, m, link);
    return m;
}

QZ_EXPORT void qz_http_messages_clear(qz_http_messages_t *queue)
{
    QZ_ASSERT_RET(queue != NULL, );
    while (qz_http_message_t *m = qz_http_message_pop(queue))
        qz_http_message_free(m);
}

/* ---- context ---- */

QZ_EXPORT void qz_http_ctx_reset(qz_http_ctx_t *ctx)
{
    // Returns the body and parse state to that of a new context. The body limit and the list of
    // unanswered requests stay, as they belong to the connection and not to one message.
    QZ_ASSERT_RET(ctx != NULL, );
    ctx->state = 0;
    ctx->close = 0;
    ctx->content_length = 0;
    ctx->chunked = 0;
    ctx->body_bytes = 0;
    ctx->last_inflate = Z_STREAM_END;
    ctx->dropping = 0;
    qz_http_messages_clear(&ctx->messages);
    if (ctx->current != nullptr) {
        // A current part may still sit in an open message's list: it went with it.
        qz_http_message_t *m = ctx->current;
        ctx->current = nullptr;
        if (m->link.next == nullptr && m->link.prev == nullptr)
            qz_http_message_free(m);
    }
    if (ctx->decompress != nullptr) {
        // inflateEnd() releases what zlib allocated behind the structure, so it has to run before
        // the structure is freed.
        inflateEnd(ctx->decompress);
        free(ctx->decompress);
        ctx->decompress = nullptr;
    }
    // The buffer is only emptied: get_input() uses it again for the next compressed body.
    if (ctx->plain != nullptr) {
        ctx->plain->bufstart = 0;
        ctx->plain->buflen = 0;
    }
}

// Has the signature of a pool cleanup. Clearing the ring fields makes a second call harmless; the
// context itself is not freed here, as its memory belongs to the pool.
QZ_EXPORT apr_status_t qz_http_ctx_cleanup(void *ctx)
{
    auto *c = static_cast<qz_http_ctx_t *>(ctx);
    qz_http_ctx_reset(c);
    free(c->unanswered);
    c->unanswered = nullptr;
    c->unanswered_first = c->unanswered_count = c->unanswered_size = 0;
    return APR_SUCCESS;
}

QZ_EXPORT qz_http_ctx_t *qz_http_ctx_create(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    apr_pool_t *pool = qz_tcp_get_conn_pool(module, sock);
    QZ_ASSERT_RET(pool != NULL, nullptr);
    auto *ctx = static_cast<qz_http_ctx_t *>(apr_pcalloc(pool, sizeof(qz_http_ctx_t)));
    qz::http::ctx_init(ctx, pool);
    // Messages, zlib state and the ring come from malloc(), which the pool does not know about, so
    // they need this cleanup when the connection's pool goes away.
    apr_pool_cleanup_register(pool, ctx, qz_http_ctx_cleanup, apr_pool_cleanup_null);
    qz_tcp_set_conn_opaque_ptr(module, sock, 0, ctx);
    return ctx;
}

// Creates the context on first use and finds it in slot 0 of the connection from then on.
QZ_EXPORT qz_http_ctx_t *qz_http_ctx_get(qz_module_t *module, apr_socket_t *sock)
{
    auto *ctx = static_cast<qz_http_ctx_t *>(qz_tcp_get_conn_opaque_ptr(module, sock, 0));
    return ctx != nullptr ? ctx : qz_http_ctx_create(module, sock);
}

QZ_EXPORT void qz_http_ctx_set_max_body(qz_http_ctx_t *ctx, uint64_t max_body)
{
    QZ_ASSERT_RET(ctx != NULL, );
    // 0 selects the default limit rather than forbidding bodies.
    ctx->max_body = max_body != 0 ? max_body : QZ_HTTP_MAX_BODY_DEFAULT;
}

}  // extern "C"
