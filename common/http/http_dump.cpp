/* The request header map as host values, and a readable rendering of a
 * message that never shows credentials. */
#define QZ_LOGMODULE 2
#include "http_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// Gives a request's parsed header map to the host as values and renders a message as text of
// bounded size. The rendering goes through text_buffer, which tracks the space used in a pool
// buffer and remembers when something was left out. Start line, headers and body are added in that
// order; a header goes in whole or ends the list, while a body piece may be cut.
constexpr size_t kTextSize = 65536;
constexpr size_t kTruncateFrom = 65524;
constexpr char kTruncated[] = "[truncated]";

// Writes into borrowed memory of at least kTextSize bytes. used_ never exceeds kTextSize, so the
// remaining space can be computed by subtraction without wrapping.
class text_buffer {
public:
    explicit text_buffer(char *buf) : buf_(buf) {}
    // False (and nothing written) when the text does not fit.
    bool add(const char *data, size_t len)
    {
        // With 65500 bytes used, 36 more fit and 37 do not. full_ does not block later, shorter
        // adds, so callers that need whole groups ask fits() first.
        if (len > kTextSize - used_) {
            full_ = true;
            return false;
        }
        memcpy(buf_ + used_, data, len);
        used_ += len;
        return true;
    }
    bool add(const char *s) { return add(s, strlen(s)); }
    // A null string adds nothing and counts as success.
    bool add(const qz_string_t *s) { return s != nullptr ? add(s->buf, s->len) : true; }
    // As much as fits.
    void add_some(const char *data, size_t len)
    {
        // With 10 bytes left, a piece of 25 gives its first 10 and marks the buffer full.
        size_t n = len < kTextSize - used_ ? len : kTextSize - used_;
        memcpy(buf_ + used_, data, n);
        used_ += n;
        if (n < len)
            full_ = true;
    }
    void finish()
    {
        if (full_ || used_ > kTruncateFrom)
            memcpy(buf_ + kTextSize - (sizeof(kTruncated) - 1), kTruncated, sizeof(kTruncated) - 1);
    }
    bool full() const { return full_; }
    bool fits(size_t len) const { return len <= kTextSize - used_; }
    // For a caller that leaves text out without trying to add it.
    void set_full() { full_ = true; }

private:
    char *buf_;
    size_t used_ = 0;
    bool full_ = false;
};

// Matches in any letter case; a null name is not secret.
bool secret_header(const qz_string_t *name)
{
    return qz::http::name_is(name, "Authorization") || qz::http::name_is(name, "Proxy-Authorization");
}

}  // namespace

extern "C" {

QZ_EXPORT qz_value_t *qz_http_request_headers_to_value(const qz_http_message_t *request)
{
    QZ_ASSERT_RET(request != NULL, nullptr);
    QZ_ASSERT_RET(request->type == QZ_HTTP_MESSAGE_REQUEST, nullptr);
    // A request without a map yields an empty one, so the caller can tell it from a refused
    // argument.
    if (request->request.header_map == nullptr)
        return qz_value_new_map();
    return qz_value_clone(nullptr, request->request.header_map);
}

QZ_EXPORT qz_value_t *qz_http_request_get_header(const qz_http_message_t *request, const char *key)
{
    QZ_ASSERT_RET(request != NULL, nullptr);
    QZ_ASSERT_RET(request->type == QZ_HTTP_MESSAGE_REQUEST, nullptr);
    qz_value_t *v = request->request.header_map != nullptr && key != nullptr
                        ? qz_value_map_get(request->request.header_map, key)
                        : nullptr;
    // A missing map, a null key and an unknown header all end here, as an undefined value of
    // string type.
    if (v == nullptr)
        return qz_value_new_undef(QZ_VALUE_TYPE_STRING);
    return qz_value_clone(nullptr, v);
}

// The text lives as long as pool. Only the message's own body pieces are written, not the parts in
// its parts list.
QZ_EXPORT char *qz_http_message_to_string(const qz_http_message_t *message, apr_pool_t *pool)
{
    QZ_ASSERT_RET(message != NULL, nullptr);
    QZ_ASSERT_RET(pool != NULL, nullptr);
    // The extra zero byte lies past anything text_buffer writes, so the text is always terminated.
    auto *buf = static_cast<char *>(apr_pcalloc(pool, kTextSize + 1));
    text_buffer t(buf);
    char line[256];
    if (message->type == QZ_HTTP_MESSAGE_REQUEST) {
        const qz_string_t *method = message->request.method;
        const qz_string_t *path = message->request.path != nullptr ? message->request.path->str : nullptr;
        if (method == nullptr || method->len == 0)
            t.add("[MISSING METHOD]");
        else
            t.add(method);
        t.add(" ");
        if (path != nullptr)
            t.add(path);
        else
            t.add("/");
        t.add(" HTTP/1.1\r\n");
    } else {
        // A body part also comes this way and shows code 0 with the missing status mark.
        const qz_string_t *status = message->type == QZ_HTTP_MESSAGE_RESPONSE ? message->response.status : nullptr;
        uint16_t code = message->type == QZ_HTTP_MESSAGE_RESPONSE ? message->response.code : 0;
        snprintf(line, sizeof(line), "HTTP/1.1 %hu ", code);
        t.add(line);
        if (status == nullptr || status->len == 0)
            t.add("[MISSING STATUS]");
        else
            t.add(status);
        t.add("\r\n");
    }
    if (message->headers.first == nullptr)
        t.add("[NO HEADERS]");
    for (const qz_http_header_t *h = message->headers.first; h != nullptr; h = h->link.next) {
        const qz_string_t *name = h->shared->name;
        const qz_string_t *value = h->shared->value;
        const char *shown = secret_header(name) ? "[redacted]" : nullptr;
        // The 4 covers ": " and CR LF: "Host" with "example.com" needs 4 + 4 + 11 = 19 bytes. A
        // redacted value counts with the length of its replacement.
        size_t need = (name != nullptr ? name->len : 0) + 4 +
                      (shown != nullptr ? strlen(shown) : (value != nullptr ? value->len : 0));
        // Checked for the whole line, because single adds could drop a long value and still write
        // the line end after it.
        if (!t.fits(need)) {
            t.set_full();
            break;
        }
        t.add(name);
        t.add(": ");
        if (shown != nullptr)
            t.add(shown);
        else
            t.add(value);
        t.add("\r\n");
    }
    // Once a header has been left out, the blank line and body are skipped, so body bytes cannot
    // appear to follow a complete header list.
    if (!t.full()) {
        t.add("\r\n");
        if (message->body.first == nullptr)
            t.add("[NO BODY]");
        for (const qz_http_buffer_t *b = message->body.first; b != nullptr && !t.full(); b = b->link.next)
            t.add_some(b->data, b->len);
    }
    t.finish();
    return buf;
}

}  // extern "C"
