/* The second HTTP object: one heap message, its text, and parsing with http-parser. */
#define QZ_LOGMODULE 2
#include "qz/qz_http.h"

#include "qz/http.h"
#include "qz/multipart.h"
#include "qz/own.h"

#include <apr_strings.h>
#include <openssl/rand.h>

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Progress of one message in qz_http_parser_t.state. It begins as kStateFresh, alternates between
// kStateName and kStateValue as header pieces arrive, moves to kStateHeadersDone and ends as
// kStateComplete, the one state for which qz_http_parser_execute reports a complete message.
constexpr int kStateName = 0;
constexpr int kStateValue = 1;
constexpr int kStateHeadersDone = 2;
constexpr int kStateFresh = 3;
constexpr int kStateComplete = 4;

// How much of unparsable input a debug line shows.
constexpr size_t kDumpMax = 256;

[[noreturn]] void no_memory(size_t n)
{
    QZ_THROW(APR_ENOMEM, "cannot allocate %zu bytes", n);
}

// For plain C records that are valid when all zero; the caller releases them with free().
template <typename T>
T *zalloc()
{
    void *p = calloc(1, sizeof(T));
    if (p == nullptr)
        no_memory(sizeof(T));
    return static_cast<T *>(p);
}

char *dup_text(const char *s)
{
    if (s == nullptr)
        return nullptr;
    char *d = strdup(s);
    if (d == nullptr)
        no_memory(strlen(s) + 1);
    return d;
}

void append(qz_string_t *s, const char *bytes, size_t n)
{
    if (n > 0 && qz_string_append(s, bytes, static_cast<int64_t>(n)) == nullptr)
        no_memory(s->len + n);
}

// Keeps the buffer for the next use, so s must already have one.
void empty(qz_string_t *s)
{
    s->len = 0;
    s->buf[0] = '\0';
}

qz_string_t *new_string(const char *bytes, size_t n)
{
    return qz_string_create_throw(n > 0 ? bytes : "", static_cast<int64_t>(n));
}

using qz::string_ptr;

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool contains_nocase(std::string_view text, std::string_view word)
{
    for (size_t i = 0; i + word.size() <= text.size(); i++)
        if (same_name(text.substr(i, word.size()), word))
            return true;
    return false;
}

bool secret_header(std::string_view name)
{
    return same_name(name, "Authorization") || same_name(name, "Proxy-Authorization");
}

// A debug view of peer bytes: cut short, credentials blanked, control bytes dotted.
std::string dump_view(const char *bytes, size_t len)
{
    // Cut before the scan, so the work is bounded whatever the peer sent. The result can be longer
    // than the cut, as a placeholder may replace a shorter credential.
    std::string out = qz::http::redact_secrets(std::string_view(bytes, len < kDumpMax ? len : kDumpMax));
    for (char &c : out)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            c = '.';
    if (len > kDumpMax)
        out += "...";
    return out;
}

qz_http_header_list_t *list_of(qz_http_t *http, int per_part)
{
    return per_part != 0 ? http->part_headers : http->headers;
}

qz_http_header_field_t *find_field(const qz_http_header_list_t *list, const char *name)
{
    for (qz_http_header_field_t *f = list->first; f != nullptr; f = f->next)
        if (apr_strnatcasecmp(f->name, name) == 0)
            return f;
    return nullptr;
}

// f must belong to list: where it has no neighbour, the list's own first or last is moved instead.
void unlink_field(qz_http_header_list_t *list, qz_http_header_field_t *f)
{
    (f->prev != nullptr ? f->prev->next : list->first) = f->next;
    (f->next != nullptr ? f->next->prev : list->last) = f->prev;
    free(f->name);
    free(f->value);
    free(f);
}

void free_entry(qz_http_payload_entry_t *e)
{
    qz_string_free(e->entry);
    qz_string_free(e->declared_length);
    qz_string_free(e->headers);
    free(e);
}

qz_http_t *new_message()
{
    auto *http = zalloc<qz_http_t>();
    // Allocated and checked together: with zalloc, a failure on the second or third record would
    // throw and leak the earlier ones.
    http->headers = static_cast<qz_http_header_list_t *>(calloc(1, sizeof(qz_http_header_list_t)));
    http->part_headers = static_cast<qz_http_header_list_t *>(calloc(1, sizeof(qz_http_header_list_t)));
    if (http->headers == nullptr || http->part_headers == nullptr) {
        free(http->headers);
        free(http->part_headers);
        free(http);
        no_memory(sizeof(qz_http_header_list_t));
    }
    return http;
}

// Drawn from the CSPRNG: reseeding rand() with the time would repeat a
// boundary within a second and disturb the daemon's own rand() state.
std::string new_boundary()
{
    static const char alphabet[] = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[15];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        QZ_THROW(0, "cannot draw a multipart boundary");
    std::string b = "BROLK_";
    // The alphabet has 62 characters, so the remainder is a valid index: byte 200 gives 14, which
    // is 'e'. The boundary comes to 21 characters, 6 fixed and 15 drawn.
    for (unsigned char c : bytes)
        b += alphabet[c % 62];
    return b;
}

// Sets the message's Content-Type to name the new boundary, replacing an earlier one, so it has to
// run before the header fields are written out.
std::string multipart_body(qz_http_t *http)
{
    std::string boundary = new_boundary();
    qz_http_header_sprintf(http, "Content-Type", "multipart/mixed;boundary=%s", boundary.c_str());
    std::string body;
    for (qz_http_payload_entry_t *e = http->payload->first; e != nullptr; e = e->next) {
        body.append("--").append(boundary).append("\r\n");
        if (http->content_type != nullptr)
            body.append("Content-Type: ").append(http->content_type).append("\r\n");
        // These lines already end in CR LF, as qz_http_payload_add_str wrote them; the next CR LF
        // makes the blank line before the part's bytes.
        if (e->headers != nullptr)
            body.append(e->headers->buf, e->headers->len);
        body.append("\r\n").append(e->entry->buf, e->entry->len).append("\r\n");
    }
    body.append("--").append(boundary).append("--");
    return body;
}

// One entry is sent as it stands, several are wrapped as multipart, and none gives an empty body.
// content_length is set to the size of the result, delimiters included, so callers use it after
// this call.
std::string body_of(qz_http_t *http)
{
    uint64_t count = http->payload != nullptr ? http->payload->count : 0;
    std::string body;
    if (count == 1)
        body.assign(http->payload->first->entry->buf, http->payload->first->entry->len);
    else if (count > 1)
        body = multipart_body(http);
    http->content_length = body.size();
    return body;
}

void append_fields(std::string &out, const qz_http_header_list_t *list, bool skip_length)
{
    for (const qz_http_header_field_t *f = list->first; f != nullptr; f = f->next) {
        if (skip_length && same_name(f->name, "Content-Length"))
            continue;
        out.append(f->name).append(": ").append(f->value).append("\r\n");
    }
}

/* ---- parsing ---- */

qz_http_parser_t *self(http_parser *hp)
{
    return static_cast<qz_http_parser_t *>(hp->data);
}

// Looks for multipart/mixed and its boundary parameter: 'multipart/mixed;boundary="abc"' leaves
// '--abc' in p->bound. Another type, or no boundary, leaves p->multipart alone, and while that is
// 0 complete_message takes the body as a single entry.
void process_content_type_header(qz_http_parser_t *p, const char *value)
{
    qz_string_t *a = nullptr, *b = nullptr;
    int found = qz_string_split(value, ";", &a, &b, 4);
    // Taken over at once, so the pieces are freed on return and on a throw alike.
    string_ptr type(a), params(b);
    if (found == 0 || !same_name(std::string_view(type->buf, type->len), "multipart/mixed"))
        return;
    string_ptr rest = std::move(params);
    for (;;) {
        found = qz_string_split(rest->buf, ";", &a, &b, 4);
        string_ptr param(a), next(b);
        if (contains_nocase(std::string_view(param->buf, param->len), "boundary")) {
            qz_string_t *k = nullptr, *v = nullptr;
            int has_eq = qz_string_split(param->buf, "=", &k, &v, 4);
            string_ptr key(k), val(v);
            if (has_eq == 0)
                QZ_THROW(0, "Bad boundary param in %s", value);
            // A quoted boundary (as senders often write it) is matched without its quotes.
            std::string_view text(val->buf, val->len);
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
                text = text.substr(1, text.size() - 2);
            // A second Content-Type field in the same message replaces the boundary of the first.
            qz_string_free(p->bound);
            p->bound = new_string(text.data(), text.size());
            // The multipart parser compares whole delimiters, which begin with these two hyphens.
            if (qz_string_prepend(p->bound, "--", 2) == nullptr)
                no_memory(p->bound->len + 2);
            p->multipart = 1;
            return;
        }
        if (found == 0)
            return;
        rest = std::move(next);
    }
}

void add_header(qz_http_parser_t *p)
{
    const char *name = p->incomplete_field_name->buf;
    const char *value = p->incomplete_field_value->buf;
    // Replaces a field of the same name, so of a repeated header the last value stays; an empty
    // value removes the field.
    qz_http_header_set(p->http, name, value);
    if (same_name(name, "Content-Type"))
        process_content_type_header(p, value);
    // Emptied last, because name and value point into these buffers until here.
    empty(p->incomplete_field_name);
    empty(p->incomplete_field_value);
}

// Keeps the first exception of a run for qz_http_parser_execute to raise.
void keep(qz_http_parser_t *p, const qz_exception_t *e)
{
    if (p->raised != nullptr)
        return;
    // The exception ends with its catch block, so a copy goes on the heap. If that fails, p->error
    // takes a literal, which needs no memory.
    p->raised = static_cast<qz_exception_t *>(malloc(sizeof(qz_exception_t)));
    if (p->raised != nullptr)
        memcpy(p->raised, e, sizeof(qz_exception_t));
    else
        p->error = "out of memory";
}

// Runs a callback's body: whatever it throws is kept and the run stops.
template <typename Body>
int guarded(http_parser *hp, Body body)
{
    qz_http_parser_t *p = self(hp);
    // http-parser is C code, so no exception may pass through its frames. A throw is stored, -1
    // makes the parser stop, and qz_http_parser_execute raises it again outside.
    try {
        ::qz::frame_guard frame;
        return body(p);
    } catch (::qz::exception_box &box) {
        keep(p, box.get());
    } catch (...) {
        // Anything else thrown, such as std::bad_alloc, is recorded as lack of memory.
        qz_exception_t e;
        qz_exception_init(&e, nullptr, __FILE__, __LINE__, __func__, APR_ENOMEM, "out of memory");
        keep(p, &e);
    }
    return -1;
}

int field_name(qz_http_parser_t *p, const char *at, size_t len)
{
    QZ_LOG_DEBUG("%s", "on_field_name");
    // A name after a value means the previous header is complete. It must be added before the
    // append below, or the new name would be joined to the old one.
    if (p->state == kStateValue)
        add_header(p);
    // Fields behind the body of a chunked message come in kStateHeadersDone and are refused here.
    if (p->state != kStateName && p->state != kStateValue && p->state != kStateFresh)
        QZ_THROW(0, "Unexpected state: %d", p->state);
    append(p->incomplete_field_name, at, len);
    p->state = kStateName;
    return 0;
}

int field_value(qz_http_parser_t *p, const char *at, size_t len)
{
    QZ_LOG_DEBUG("%s", "on_field_value");
    if (p->state != kStateName && p->state != kStateValue)
        QZ_THROW(0, "Unexpected state: %d", p->state);
    append(p->incomplete_field_value, at, len);
    p->state = kStateValue;
    return 0;
}

int headers_complete(qz_http_parser_t *p, http_parser *hp)
{
    QZ_LOG_DEBUG("%s", "on_headers_complete");
    QZ_LOG_DEBUG("Content-Length: %" PRIu64, static_cast<uint64_t>(hp->content_length));
    // No name follows the last header to trigger its adding, so it is added here.
    if (p->incomplete_field_name->len > 0)
        add_header(p);
    empty(p->incomplete_payload);
    p->state = kStateHeadersDone;
    // ULLONG_MAX is http-parser's mark for no Content-Length; such a body is measured piece by
    // piece in body_bytes. A declared length over the limit is refused before any of the body is
    // stored.
    if (hp->content_length != ULLONG_MAX && hp->content_length > QZ_QZ_HTTP_MAX_BODY) {
        p->error = "HTTP body too large";
        return -1;
    }
    return 0;
}

int body_bytes(qz_http_parser_t *p, const char *at, size_t len)
{
    if (p->incomplete_payload->len + len > QZ_QZ_HTTP_MAX_BODY) {
        p->error = "HTTP body too large";
        return -1;
    }
    append(p->incomplete_payload, at, len);
    return 0;
}

// Splits a multipart/mixed body into one payload entry per part.
struct part_reader {
    qz_http_t *http = nullptr;
    std::string name;
    std::string declared;
    bool has_declared = false;
    // Set by the closing delimiter; without it a body cut short could pass as whole.
    bool ended = false;
};

part_reader *reader(multipart_parser *mp)
{
    return static_cast<part_reader *>(multipart_parser_get_data(mp));
}

// The parser keeps a pointer to this table, so it has static storage. on_headers_complete creates
// the payload entry, and on_part_data, which comes later, appends to the last entry.
const multipart_callbacks kPartCallbacks = {
    .on_header_field =
        [](multipart_parser *mp, const char *at, size_t n) {
            // The body is parsed from one buffer in one call, so a name arrives whole and can be
            // assigned, not appended.
            reader(mp)->name.assign(at, n);
            return 0;
        },
    .on_header_value =
        [](multipart_parser *mp, const char *at, size_t n) {
            part_reader *r = reader(mp);
            if (same_name(r->name, "Content-Length")) {
                r->declared.assign(at, n);
                r->has_declared = true;
            }
            return 0;
        },
    .on_part_data =
        [](multipart_parser *mp, const char *at, size_t n) {
            append(reader(mp)->http->payload->last->entry, at, n);
            return 0;
        },
    // A part's declared length comes from its own headers only.
    .on_part_data_begin =
        [](multipart_parser *mp) {
            part_reader *r = reader(mp);
            r->name.clear();
            r->has_declared = false;
            return 0;
        },
    // The pieces of one part join into one entry, made here so an empty part has one too.
    .on_headers_complete =
        [](multipart_parser *mp) {
            part_reader *r = reader(mp);
            qz_http_payload_add_str(r->http, "", 0, r->has_declared ? r->declared.c_str() : nullptr);
            return 0;
        },
    .on_part_data_end = nullptr,
    .on_body_end =
        [](multipart_parser *mp) {
            reader(mp)->ended = true;
            return 0;
        },
};

// True only if every byte was accepted and the closing delimiter was seen. p->bound begins with
// '--' and so is not empty, which leaves failed memory as the reason for a null parser.
bool split_multipart(qz_http_parser_t *p)
{
    qz::c_ptr<multipart_parser, multipart_parser_free> mp(multipart_parser_init(p->bound->buf, &kPartCallbacks));
    if (mp == nullptr)
        no_memory(p->bound->len);
    part_reader r;
    r.http = p->http;
    multipart_parser_set_data(mp.get(), &r);
    size_t len = p->incomplete_payload->len;
    size_t n = multipart_parser_execute(mp.get(), p->incomplete_payload->buf, len);
    return n == len && r.ended;
}

bool complete_message(qz_http_parser_t *p)
{
    QZ_LOG_DEBUG("%s", "on_message_complete");
    // The size as received: for multipart it includes delimiters and part headers.
    p->http->content_length = p->incomplete_payload->len;
    if (p->multipart != 0) {
        if (!split_multipart(p)) {
            // A body that is not a whole multipart body is refused, not taken in part.
            p->error = "malformed multipart body";
            return false;
        }
    } else {
        // An empty body gets an entry too, of length 0.
        qz_http_payload_add_part(p->http, p->incomplete_payload, nullptr);
    }
    p->state = kStateComplete;
    // qz_http_parse_input reads this 0 as a sign to clear message and parser before the next
    // bytes.
    p->status = 0;
    return true;
}

int on_field_name(http_parser *hp, const char *at, size_t len)
{
    return guarded(hp, [&](qz_http_parser_t *p) { return field_name(p, at, len); });
}

int on_field_value(http_parser *hp, const char *at, size_t len)
{
    return guarded(hp, [&](qz_http_parser_t *p) { return field_value(p, at, len); });
}

int on_headers_complete(http_parser *hp)
{
    return guarded(hp, [&](qz_http_parser_t *p) { return headers_complete(p, hp); });
}

int on_body(http_parser *hp, const char *at, size_t len)
{
    return guarded(hp, [&](qz_http_parser_t *p) { return body_bytes(p, at, len); });
}

int on_message_complete(http_parser *hp)
{
    return guarded(hp, [&](qz_http_parser_t *p) {
        if (!complete_message(p))
            return -1;
        // Stop here so that a pipelined next message is parsed into a fresh one.
        http_parser_pause(hp, 1);
        return 0;
    });
}

}  // namespace

extern "C" {

qz_http_t *qz_http_request_new(int method)
{
    qz_http_t *http = new_message();
    http->method = method;
    return http;
}

qz_http_t *qz_http_new_response(int status)
{
    qz_http_t *http = new_message();
    http->is_response = 1;
    http->status = status;
    return http;
}

void qz_http_request_set_uri(qz_http_t *http, const char *uri)
{
    QZ_ASSERT(http != nullptr);
    // Copied before the old text is freed, so a throw keeps the old one and uri may point into it.
    char *copy = dup_text(uri);
    free(http->uri);
    http->uri = copy;
}

// With append_field 0 the first field of that name is replaced, or removed when value is null or
// empty. With no such field, or with append_field set, a non-empty value is added at the end. TRUE
// means a field was set, added or removed.
int qz_http_header_set_ex(qz_http_t *http, int append_field, const char *name, const char *value, int per_part)
{
    QZ_ASSERT_RET(http != nullptr, FALSE);
    QZ_LOG_DEBUG("set header '%s': '%s'", name != nullptr ? name : "",
                 name != nullptr && secret_header(name) ? "[redacted]" : (value != nullptr ? value : ""));
    if (name == nullptr || name[0] == '\0')
        return FALSE;
    qz_http_header_list_t *list = list_of(http, per_part);
    bool has_value = value != nullptr && value[0] != '\0';
    qz_http_header_field_t *f = find_field(list, name);
    if (f != nullptr && append_field == 0) {
        if (has_value) {
            char *copy = dup_text(value);
            free(f->value);
            f->value = copy;
        } else {
            unlink_field(list, f);
        }
        return TRUE;
    }
    if (!has_value)
        return FALSE;
    auto *nf = static_cast<qz_http_header_field_t *>(calloc(1, sizeof(qz_http_header_field_t)));
    if (nf == nullptr)
        no_memory(sizeof(qz_http_header_field_t));
    nf->name = strdup(name);
    nf->value = strdup(value);
    if (nf->name == nullptr || nf->value == nullptr) {
        free(nf->name);
        free(nf->value);
        free(nf);
        no_memory(strlen(name) + strlen(value));
    }
    nf->prev = list->last;
    (list->last != nullptr ? list->last->next : list->first) = nf;
    list->last = nf;
    return TRUE;
}

int qz_http_header_set(qz_http_t *http, const char *name, const char *value)
{
    return qz_http_header_set_ex(http, 0, name, value, 0);
}

// Applies to payload entries added later: qz_http_payload_add_str copies the fields as they are at
// that moment.
int qz_http_header_set_per_part(qz_http_t *http, const char *name, const char *value)
{
    return qz_http_header_set_ex(http, 0, name, value, 1);
}

void qz_http_header_set_from_directive(qz_http_t *http, const qz_directive_t *directive)
{
    QZ_ASSERT(http != nullptr && directive != nullptr);
    qz_string_t *a = nullptr, *b = nullptr;
    int found = qz_string_split(directive->args, ":", &a, &b, 4);
    string_ptr name(a), value(b);
    if (found == 0) {
        // Released by hand so that nothing is still held when QZ_CONF_ERROR leaves the function.
        name.reset();
        value.reset();
        QZ_CONF_ERROR(directive, "%s: Missing ':' from header field definition", directive->directive);
    }
    if (name->len == 0) {
        name.reset();
        value.reset();
        QZ_CONF_ERROR(directive, "%s:  empty field name", directive->directive);
    }
    // 'Name:' with no value removes the field; if there was none, nothing changes and the warning
    // says so.
    if (!qz_http_header_set_ex(http, 0, name->buf, value->buf, 0))
        QZ_LOG_WARNING("%s: operation has no effect in file '%s' at line %d", directive->directive,
                       directive->cfgfile != nullptr ? directive->cfgfile : "", directive->line);
}

void qz_http_header_sprintf(qz_http_t *http, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The first pass only measures: for '42' n is 2 and the buffer gets 3 bytes with the NUL. The
    // argument list is used up by it and has to be started again.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    qz::malloc_ptr<char> buf(static_cast<char *>(calloc(static_cast<size_t>(n) + 1, 1)));
    if (buf == nullptr)
        no_memory(static_cast<size_t>(n) + 1);
    va_start(ap, fmt);
    vsnprintf(buf.get(), static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    qz_http_header_set(http, name, buf.get());
}

// The text belongs to the message and is gone once that field is set again or the headers are
// cleared.
const char *qz_http_header_get_ex(qz_http_t *http, const char *name, int per_part)
{
    QZ_ASSERT_RET(http != nullptr, nullptr);
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    qz_http_header_field_t *f = find_field(list_of(http, per_part), name);
    return f != nullptr ? f->value : nullptr;
}

const char *qz_http_header_get(qz_http_t *http, const char *name)
{
    return qz_http_header_get_ex(http, name, 0);
}

const char *qz_http_header_get_per_part(qz_http_t *http, const char *name)
{
    return qz_http_header_get_ex(http, name, 1);
}

void qz_http_header_set_content_type(qz_http_t *http, const char *content_type)
{
    QZ_ASSERT(http != nullptr);
    // Covers the case that the caller passes the stored pointer back, whose text is freed below.
    if (content_type == http->content_type)
        return;
    char *copy = dup_text(content_type);
    free(http->content_type);
    http->content_type = copy;
    qz_http_header_set(http, "Content-Type", content_type);
}

void qz_http_header_list_clear(qz_http_header_list_t *list)
{
    QZ_ASSERT(list != nullptr);
    while (list->first != nullptr)
        unlink_field(list, list->first);
}

// The entry is built in full before it is linked, so a throw leaves the existing entries as they
// were. bytes may be null if len is 0. The payload returned belongs to http.
qz_http_payload_t *qz_http_payload_add_str(qz_http_t *http, const char *bytes, size_t len, const char *declared_length)
{
    QZ_ASSERT_RET(http != nullptr && (bytes != nullptr || len == 0), nullptr);
    if (http->payload == nullptr)
        http->payload = zalloc<qz_http_payload_t>();
    auto *e = zalloc<qz_http_payload_entry_t>();
    try {
        e->entry = new_string(bytes, len);
        if (declared_length != nullptr)
            e->declared_length = new_string(declared_length, strlen(declared_length));
        if (http->part_headers->first != nullptr) {
            // Stored as finished header lines, so later changes to part_headers do not reach this
            // entry.
            e->headers = new_string("", 0);
            for (qz_http_header_field_t *f = http->part_headers->first; f != nullptr; f = f->next)
                if (qz_string_sprintf_append(e->headers, "%s: %s\r\n", f->name, f->value) == nullptr)
                    no_memory(e->headers->len);
        }
    } catch (...) {
        free_entry(e);
        throw;
    }
    qz_http_payload_t *pl = http->payload;
    e->prev = pl->last;
    (pl->last != nullptr ? pl->last->next : pl->first) = e;
    pl->last = e;
    pl->count++;
    return pl;
}

qz_http_payload_t *qz_http_payload_add_simple(qz_http_t *http, const char *text)
{
    QZ_ASSERT_RET(text != nullptr, nullptr);
    return qz_http_payload_add_str(http, text, strlen(text), nullptr);
}

qz_http_payload_t *qz_http_payload_add_part(qz_http_t *http, const qz_string_t *str, const char *declared_length)
{
    QZ_ASSERT_RET(str != nullptr, nullptr);
    return qz_http_payload_add_str(http, str->buf, str->len, declared_length);
}

void qz_http_payload_add_line(qz_http_t *http, const qz_string_t *str)
{
    QZ_ASSERT(http != nullptr && str != nullptr);
    if (http->payload == nullptr || http->payload->last == nullptr) {
        qz_http_payload_add_part(http, str, nullptr);
        return;
    }
    // 'a' and then 'b' give one entry, 'a' CR LF 'b'; count stays the same.
    qz_string_t *entry = http->payload->last->entry;
    append(entry, "\r\n", 2);
    append(entry, str->buf, str->len);
}

qz_string_t *qz_http_payload_begin(qz_http_t *http)
{
    QZ_ASSERT_RET(http != nullptr, nullptr);
    if (http->payload == nullptr)
        return nullptr;
    // The cursor lives in the payload, so one message supports one walk at a time.
    http->payload->cursor = http->payload->first;
    return http->payload->cursor != nullptr ? http->payload->cursor->entry : nullptr;
}

qz_string_t *qz_http_payload_next(qz_http_t *http)
{
    QZ_ASSERT_RET(http != nullptr, nullptr);
    if (http->payload == nullptr || http->payload->cursor == nullptr)
        return nullptr;
    // At the end the cursor becomes null, and further calls return null until
    // qz_http_payload_begin.
    http->payload->cursor = http->payload->cursor->next;
    return http->payload->cursor != nullptr ? http->payload->cursor->entry : nullptr;
}

int qz_http_payload_exists(qz_http_t *http)
{
    QZ_ASSERT_RET(http != nullptr, FALSE);
    return http->payload != nullptr && http->payload->count > 0 ? TRUE : FALSE;
}

void qz_http_payload_clear(qz_http_t *http)
{
    QZ_ASSERT(http != nullptr);
    if (http->payload == nullptr)
        return;
    for (qz_http_payload_entry_t *e = http->payload->first; e != nullptr;) {
        qz_http_payload_entry_t *next = e->next;
        free_entry(e);
        e = next;
    }
    *http->payload = qz_http_payload_t{};
}

void qz_http_payload_free(qz_http_t *http)
{
    QZ_ASSERT(http != nullptr);
    qz_http_payload_clear(http);
    free(http->payload);
    http->payload = nullptr;
}

// Writes the message as it goes on the wire; the caller owns the string. body_of runs first in
// both branches because it settles content_length and, for several entries, the Content-Type field
// that append_fields then writes. A request also needs a uri.
qz_string_t *qz_http_generate(qz_http_t *http)
{
    QZ_ASSERT_RET(http != nullptr, nullptr);
    std::string out;
    if (http->is_response != 0) {
        std::string body = body_of(http);
        char line[64];
        snprintf(line, sizeof(line), "HTTP/1.1 %d ", http->status);
        out.append(line).append(http_status_str(static_cast<enum http_status>(http->status))).append("\r\n");
        // The length below is the one sent; an earlier Content-Length field would contradict it.
        append_fields(out, http->headers, true);
        // The longest line has 16 characters, 20 digits, 4 line-end bytes and the NUL, 41 in all,
        // so 64 are enough.
        snprintf(line, sizeof(line), "Content-Length: %" PRIu64 "\r\n\r\n", http->content_length);
        out.append(line).append(body);
    } else {
        QZ_ASSERT_RET(http->uri != nullptr, nullptr);
        std::string body = body_of(http);
        // Here the length goes into the header list, replacing an earlier one, and stays there
        // after the call.
        qz_http_header_sprintf(http, "Content-Length", "%" PRIu64, http->content_length);
        out.append(http_method_str(static_cast<enum http_method>(http->method)))
            .append(" ")
            .append(http->uri)
            .append(" HTTP/1.1\r\n");
        append_fields(out, http->headers, false);
        // A single entry has no part section to carry its own header lines, so they join the
        // request's.
        if (http->payload != nullptr && http->payload->count == 1 && http->payload->first->headers != nullptr)
            out.append(http->payload->first->headers->buf, http->payload->first->headers->len);
        out.append("\r\n").append(body);
    }
    return new_string(out.data(), out.size());
}

// Makes the message ready for reuse; uri, method, status and content_type stay.
void qz_http_clear(qz_http_t *http)
{
    QZ_ASSERT(http != nullptr);
    qz_http_payload_clear(http);
    qz_http_header_list_clear(http->headers);
    qz_http_header_list_clear(http->part_headers);
    qz_http_header_set(http, "Content-Length", "0");
}

void qz_http_free(qz_http_t *http)
{
    if (http == nullptr)
        return;
    qz_http_header_list_clear(http->headers);
    qz_http_header_list_clear(http->part_headers);
    free(http->headers);
    free(http->part_headers);
    qz_http_payload_free(http);
    free(http->uri);
    free(http->content_type);
    free(http);
}

int32_t qz_http_status_code(qz_http_t *http)
{
    QZ_ASSERT_RET(http != nullptr, 0);
    return http->status;
}

uint32_t qz_http_content_length(qz_http_t *http)
{
    QZ_ASSERT_RET(http != nullptr, 0);
    return static_cast<uint32_t>(http->content_length);
}

qz_http_parser_t *qz_http_parser_new(int type)
{
    auto *p = zalloc<qz_http_parser_t>();
    try {
        p->type = type;
        p->parser = zalloc<http_parser>();
        p->incomplete_field_name = new_string("", 0);
        p->incomplete_field_value = new_string("", 0);
        p->incomplete_payload = qz_string_new_size_throw(1024);
    } catch (...) {
        // The record was zeroed, so what has not been made yet is null here.
        qz_http_parser_free(p);
        throw;
    }
    p->settings.on_header_field = on_field_name;
    p->settings.on_header_value = on_field_value;
    p->settings.on_headers_complete = on_headers_complete;
    p->settings.on_body = on_body;
    p->settings.on_message_complete = on_message_complete;
    // Needs the three strings, as it writes to their buffers.
    qz_http_parser_clear(p);
    return p;
}

// Prepares for another message. bound and multipart have to go, or the next body would be split at
// the old boundary. p->http is not touched and stays the caller's.
void qz_http_parser_clear(qz_http_parser_t *p)
{
    QZ_ASSERT(p != nullptr);
    http_parser_init(p->parser, p->type == 0 ? HTTP_REQUEST : HTTP_RESPONSE);
    p->status = 1;
    p->state = kStateFresh;
    empty(p->incomplete_field_name);
    empty(p->incomplete_field_value);
    empty(p->incomplete_payload);
    qz_string_free(p->bound);
    p->bound = nullptr;
    p->multipart = 0;
    p->error = nullptr;
    free(p->raised);
    p->raised = nullptr;
}

void qz_http_parser_free(qz_http_parser_t *p)
{
    if (p == nullptr)
        return;
    free(p->parser);
    qz_string_free(p->incomplete_field_name);
    qz_string_free(p->incomplete_field_value);
    qz_string_free(p->incomplete_payload);
    qz_string_free(p->bound);
    free(p->raised);
    free(p);
}

int32_t qz_http_parser_status(qz_http_parser_t *p)
{
    QZ_ASSERT_RET(p != nullptr, 0);
    return p->status;
}

// Feeds bytes to http-parser, whose callbacks fill *http; a message is made if the caller has
// none, and it belongs to the caller even on an error. parsed receives the bytes used, which may
// be fewer than len when another message follows.
int qz_http_parser_execute(qz_http_parser_t *p, qz_http_t **http, const char *bytes, size_t len, size_t *parsed)
{
    QZ_ASSERT_RET(p != nullptr && http != nullptr && (bytes != nullptr || len == 0), QZ_HTTP_PARSE_ERROR);
    p->parser->data = p;
    // A response parser fills a response, so that its status code is kept.
    if (*http == nullptr)
        *http = p->type == 0 ? qz_http_request_new(HTTP_POST) : qz_http_new_response(0);
    p->http = *http;
    // No bytes is the end of the input: it ends a body that runs to the close.
    size_t n = http_parser_execute(p->parser, &p->settings, len > 0 ? bytes : nullptr, len);
    // on_message_complete pauses the parser. Unpaused, its error code is OK again and the result
    // below can be complete.
    if (HTTP_PARSER_ERRNO(p->parser) == HPE_PAUSED)
        http_parser_pause(p->parser, 0);
    if (parsed != nullptr)
        *parsed = n;
    (*http)->status = (*http)->is_response != 0 ? static_cast<int32_t>(p->parser->status_code) : 200;
    if (p->raised != nullptr) {
        qz_exception_t e;
        // Moved to the stack so that the heap copy is freed before the throw, which does not come
        // back.
        memcpy(&e, p->raised, sizeof(e));
        free(p->raised);
        p->raised = nullptr;
        qz_exception_throw(QZ_LOGMODULE, &e);
    }
    if (HTTP_PARSER_ERRNO(p->parser) != HPE_OK || p->error != nullptr)
        return QZ_HTTP_PARSE_ERROR;
    return p->state == kStateComplete ? QZ_HTTP_PARSE_COMPLETE : QZ_HTTP_PARSE_INCOMPLETE;
}

// Parses what the input holds and moves its window past the bytes used: with 100 buffered and 60
// parsed, bufstart grows by 60 and buflen becomes 40, left for the next call.
int qz_http_parse_input(qz_http_parser_t *p, qz_http_t **http, qz_module_input_t *input)
{
    QZ_ASSERT_RET(p != nullptr && http != nullptr && input != nullptr, QZ_HTTP_PARSE_ERROR);
    // A status other than 1 means the last message was complete, so both are reset and the same
    // qz_http_t is filled again.
    if (p->status != 1) {
        if (*http != nullptr)
            qz_http_clear(*http);
        qz_http_parser_clear(p);
    }
    const char *bytes = input->buf != nullptr ? input->buf + input->bufstart : nullptr;
    size_t parsed = 0;
    int rc = qz_http_parser_execute(p, http, bytes, input->buflen, &parsed);
    if (rc == QZ_HTTP_PARSE_ERROR) {
        std::string shown = dump_view(bytes, input->buflen);
        QZ_LOG_DEBUG("%.*s", static_cast<int>(shown.size()), shown.data());
        QZ_LOG_WARNING("Parse error at %d: %s", static_cast<int>(qz_http_parser_nread(p)), qz_http_parser_errmsg(p));
        // After a parse error there is no telling where another message would start, so the rest
        // is dropped.
        input->bufstart = 0;
        input->buflen = 0;
    } else {
        QZ_LOG_DEBUG("Parsed %zu bytes", parsed);
        input->bufstart += static_cast<uint32_t>(parsed);
        input->buflen -= static_cast<uint32_t>(parsed);
    }
    return rc;
}

// p->error comes first: when a callback stopped the run, http-parser itself only knows that a
// callback failed.
const char *qz_http_parser_errmsg(qz_http_parser_t *p)
{
    QZ_ASSERT_RET(p != nullptr, "");
    if (p->error != nullptr)
        return p->error;
    return http_errno_description(HTTP_PARSER_ERRNO(p->parser));
}

uint32_t qz_http_parser_nread(qz_http_parser_t *p)
{
    QZ_ASSERT_RET(p != nullptr, 0);
    return p->parser->nread;
}

// Runs when the context's pool goes. Message and parser are on the heap, so the pool alone would
// not free them.
static apr_status_t input_ctx_cleanup(void *data)
{
    auto *ctx = static_cast<qz_http_input_ctx_t *>(data);
    qz_http_free(ctx->http);
    ctx->http = nullptr;
    qz_http_parser_free(ctx->parser);
    ctx->parser = nullptr;
    return APR_SUCCESS;
}

// The parser is for requests. The context sits in a child of input->pool and ends with that pool
// at the latest.
void qz_http_input_ctx_init(qz_module_input_t *input)
{
    QZ_ASSERT(input != nullptr);
    qz_http_parser_t *parser = qz_http_parser_new(0);
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, input->pool) != APR_SUCCESS) {
        // No cleanup is registered yet, so the parser has to be freed by hand.
        qz_http_parser_free(parser);
        no_memory(sizeof(qz_http_input_ctx_t));
    }
    auto *ctx = static_cast<qz_http_input_ctx_t *>(apr_pcalloc(pool, sizeof(qz_http_input_ctx_t)));
    ctx->pool = pool;
    ctx->parser = parser;
    apr_pool_cleanup_register(pool, ctx, input_ctx_cleanup, apr_pool_cleanup_null);
    qz_module_input_data_set(input, "http_parser", ctx);
}

qz_http_input_ctx_t *qz_http_input_ctx_get(qz_module_input_t *input)
{
    QZ_ASSERT_RET(input != nullptr, nullptr);
    // Needs an earlier qz_http_input_ctx_init on the same input, which stored the context under
    // this key.
    auto *ctx = static_cast<qz_http_input_ctx_t *>(qz_module_input_data_get(input, "http_parser"));
    QZ_ASSERT(ctx != nullptr);
    return ctx;
}

}  // extern "C"
