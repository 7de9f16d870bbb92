/*
 * om_dravik: the service table and what the services share: their
 * configuration walk, default endpoint and headers, and the write pass that
 * turns the current batch into pipelined, signed requests.
 */
#define QZ_LOGMODULE 3

#include "om_dravik.h"

#include <apr_strings.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>

#include "qz/auth.h"
#include "qz/own.h"
#include "qz/tcp.h"

namespace {

// Lengths on the wire must be the signed ones: no compression, whatever the peer prefers.
const qz_http_compression_t kNoCompression = {QZ_HTTP_COMPRESSION_NONE, 0, 1};

}  // namespace

namespace om_dravik {

// Offers the service each directive that no shared keyword check claims, in list order. The
// callback returns true for a directive it took; false raises a configuration error. invalid_fmt
// must hold exactly one %s, which receives the directive's name.
void walk_service_directives(qz_module_t *module, const own_directive_fn &own, const char *invalid_fmt)
{
    for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
        if (qz_module_common_keyword(d->directive) || qz_tcp_config_keyword(module, d, 1) ||
            qz_http_config_keyword(module, d) || qz_om_dravik_common_keyword(d->directive))
            continue;
        if (!own(d))
            QZ_CONF_ERROR(d, invalid_fmt, d->directive);
    }
}

qz_string_t *decode_shared_key(const qz_directive_t *directive)
{
    qz_string_t *key = nullptr;
    // Doubles as the failure flag: it stays empty unless the catch block copies a message into it,
    // and the configuration error is then raised after the try block is closed.
    char msg[QZ_EXCEPTION_MSG_LEN] = "";
    QZ_TRY
    {
        key = qz_azure_auth_base64_decode(directive->args, strlen(directive->args));
    }
    QZ_CATCH(e)
    {
        // The decoder's message never holds the key's text.
        snprintf(msg, sizeof(msg), "%s", qz_exception_get_message(e, 0));
        key = nullptr;
    }
    QZ_END_TRY;
    if (msg[0] != '\0')
        QZ_CONF_ERROR(directive, "SharedKey decoding error: '%.*s'.", static_cast<int>(strlen(msg)), msg);
    return key;
}

// Accepts an expression whose type is string or not yet known; evaluate_name checks the latter
// again for each record. The detailed cause goes to the log, while the configuration error carries
// the caller's general message.
qz_expr_t *parse_name_expression(qz_module_t *module, const qz_directive_t *directive, const char *error_msg)
{
    qz_expr_t *expr = nullptr;
    bool failed = false;
    QZ_TRY
    {
        expr =
            qz_expr_parse(module, directive->args, module->pool, directive->cfgfile, directive->line, directive->flags);
        if (expr == nullptr)
            QZ_THROW(0, "Couldn't parse '%s'", directive->args);
        if (expr->rettype != QZ_VALUE_TYPE_STRING && expr->rettype != QZ_VALUE_TYPE_UNKNOWN)
            QZ_THROW(0, "String type required in expression, found '%s'", qz_value_type_to_string(expr->rettype));
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        failed = true;
    }
    QZ_END_TRY;
    if (failed)
        QZ_CONF_ERROR(directive, "%s", error_msg);
    return expr;
}

// Returns a copy that outlives the evaluation, taken by length, so embedded NUL bytes are kept. An
// undefined or non-string result throws; a string value with a null pointer gives an empty name,
// which the Table service's check then refuses as too short.
std::string evaluate_name(const qz_expr_t *expr, qz_module_t *module, qz_record_t *record, const char *directive)
{
    qz_expr_eval_ctx_t ctx;
    qz_expr_eval_ctx_make(&ctx, record, module, nullptr);
    qz_value_t value;
    // The guard kills this value even when evaluation throws before setting it, so it must start
    // out zeroed.
    memset(&value, 0, sizeof(value));
    struct cleanup {
        qz_expr_eval_ctx_t *ctx;
        qz_value_t *value;
        ~cleanup()
        {
            qz_value_kill(value);
            qz_expr_eval_ctx_destroy(ctx);
        }
    } guard{&ctx, &value};
    qz_expr_evaluate(&ctx, &value, expr);
    if (!value.defined)
        QZ_THROW(0, "'%s' directive evaluated to undef", directive);
    if (value.type != QZ_VALUE_TYPE_STRING)
        QZ_THROW(0, "'%s' directive evaluated to '%s', string type required", directive,
                 qz_value_type_to_string(value.type));
    const qz_string_t *s = value.v.string;
    return s != nullptr ? std::string(s->buf, s->len) : std::string();
}

// Sorts a name into one of two cases. A constant is checked here, cloned into *name and reported
// as true; anything else is stored in *expr and reported as false, to be evaluated and checked per
// record. The Table service picks its first state by this: a constant name starts with the table
// query, an expression starts with the inserts, since no name is known before a record is seen.
bool take_name_directive(qz_module_t *module, const qz_directive_t *directive, const char *parse_error,
                         bool (*valid)(std::string_view), const char *invalid_msg, qz_string_t **name, qz_expr_t **expr)
{
    qz_expr_t *parsed = parse_name_expression(module, directive, parse_error);
    if (parsed->type != QZ_EXPR_TYPE_VALUE) {
        *expr = parsed;
        return false;
    }
    // A constant of unknown type passes the parser, so the value itself is tested before its
    // string is used.
    const qz_string_t *s =
        parsed->value.defined && parsed->value.type == QZ_VALUE_TYPE_STRING ? parsed->value.v.string : nullptr;
    if (s == nullptr || !valid(std::string_view(s->buf, s->len)))
        QZ_CONF_ERROR(directive, "%s", invalid_msg);
    *name = qz_string_clone(s);
    *expr = nullptr;
    return true;
}

namespace {
// Calls the release function from its destructor. Copying is deleted because a copy would make
// that call a second time.
struct pool_release {
    qz_module_t *module;
    qz_om_dravik_service *service;
    void (*release)(qz_om_dravik_service *, qz_module_t *);
    pool_release(qz_module_t *m, qz_om_dravik_service *s, void (*r)(qz_om_dravik_service *, qz_module_t *))
        : module(m), service(s), release(r)
    {
    }
    ~pool_release() { release(service, module); }
    pool_release(const pool_release &) = delete;
    pool_release &operator=(const pool_release &) = delete;
};
}  // namespace

// The release function must bear being called twice and on a half-configured service: the Table
// service registers its shutdown here, before reading any directive, and also puts it in its
// shutdown slot. It therefore sets to null whatever it frees.
void release_with_pool(qz_module_t *module, qz_om_dravik_service *service,
                       void (*release)(qz_om_dravik_service *, qz_module_t *))
{
    qz::pool_new<pool_release>(module->pool, module, service, release);
}

// Turns a null result into an exception and passes anything else through, so that allocating calls
// can be nested in expressions.
qz_string_t *checked(qz_string_t *s)
{
    if (s == nullptr)
        QZ_THROW(APR_ENOMEM, "out of memory");
    return s;
}

// Borrows the text without copying, so the view must not outlive the string. Null gives an empty
// view.
std::string_view view(const qz_string_t *s)
{
    return s != nullptr ? std::string_view(s->buf, s->len) : std::string_view();
}

// Joins the body's pieces in order, so that a search also finds text split between two of them,
// such as "TableNot" followed by "Found".
std::string body_text(const qz_http_message_t *message)
{
    std::string text;
    for (const qz_http_buffer_t *b = message->body.first; b != nullptr; b = b->link.next)
        text.append(b->data, b->len);
    return text;
}

// The key is the decoded one, passed with its length because its bytes may include zeros. Here
// nonzero means failure, unlike the date call in get_x_ms_date, where zero does.
qz::string_ptr sign(const qz_string_t *key, std::string_view data)
{
    qz::string_ptr signature(checked(qz_string_new()));
    if (qz_azure_auth_hmac_sha256(signature.get(), data.data(), data.size(), key->buf, key->len) != 0)
        QZ_THROW(0, "SharedKey error: signing failed");
    return signature;
}

// Builds the value of the Authorization header: account "acct" and signature "abc=" give
// "SharedKeyLite acct:abc=". The caller composes the text to sign; for the Table service that is
// the date, a newline, a slash, the account and the path without its query.
qz::string_ptr shared_key_lite(const qz_string_t *key, const char *account, std::string_view to_sign)
{
    qz::string_ptr signature = sign(key, to_sign);
    qz::string_ptr auth(checked(qz_string_new()));
    checked(qz_string_sprintf(auth.get(), "SharedKeyLite %s:%s", account, signature->buf));
    return auth;
}

// Takes over the value. The key is created first, while the value still has its owner, so a failed
// allocation frees both; only then are the two handed to the request.
void put_header(qz_http_message_t *request, const char *name, qz::string_ptr value)
{
    qz::string_ptr key(checked(qz_string_create(name, -1)));
    qz_http_message_set_header(request, key.release(), value.release());
}

void set_common_headers(qz_module_t *module)
{
    set_default_header(module, "User-Agent", "brolk");
    set_default_header(module, "Connection", "keep-alive");
    set_default_header(module, "Keep-Alive", "timeout=300");
}

void release_key(qz_string_t **key)
{
    if (*key == nullptr)
        return;
    // The key is wiped before its memory is freed, with a call that the compiler does not optimise
    // away as it might a plain memset. The pointer is then nulled, which makes a second release do
    // nothing.
    OPENSSL_cleanse((*key)->buf, (*key)->len);
    qz_string_free(*key);
    *key = nullptr;
}

void add_default_endpoint(qz_module_t *module, const char *host_prefix, const char *suffix, const char *path)
{
    om_dravik_conf *conf = conf_of(module);
    if (conf->url_given)
        return;
    // qz_http_parse_url writes into the text and the URL points into it.
    conf->endpoint_text = apr_pstrcat(module->pool, "https://", host_prefix, ".", suffix, path, NULL);
    qz_http_parse_url(conf->endpoint_text, &conf->url);
    conf->url.text = conf->endpoint_text;
    qz_http_add_url_parsed(module->tcp, &conf->url);
}

// Writes to the same list as the add_http_header procedure, so defaults and the module's own
// statements end up together in the requests built from it.
void set_default_header(qz_module_t *module, const char *name, const char *value)
{
    qz_http_set_header(&conf_of(module)->headers, qz_string_create(name, -1), qz_string_create(value, -1));
}

void get_x_ms_date(char *buf, size_t size)
{
    if (qz_azure_auth_get_x_ms_date(buf, size) == 0)
        QZ_THROW(0, "SharedKey error: failed to get x-ms-date");
}

// Works one batch at a time: write pending output, build requests if none are queued, stamp them,
// put them out, and go round again. After a successful fill the next turn finds requests in flight
// and ends the pass. Building is separate from stamping so that requests still queued get a fresh
// date and signature without being built again.
void write_pass(qz_module_t *module, qz_event_t *event, const write_ops &ops)
{
    if (event->type != QZ_EVENT_WRITE && event->type != QZ_EVENT_DATA_AVAILABLE)
        QZ_PANIC("invalid event type: %d", event->type);
    if (ops.debug_name != nullptr)
        QZ_LOG_DEBUG("%s", ops.debug_name);
    om_dravik_conf *conf = conf_of(module);
    // Only a write event carries its socket; for a data event it stays null and the connection is
    // looked up further down.
    auto *sock = event->type == QZ_EVENT_WRITE ? static_cast<apr_socket_t *>(event->data) : nullptr;
    for (;;) {
        // While answers are outstanding nothing new is put out. This is why the Table service's
        // read-back, queued while a response is handled, waits for the rest of its batch.
        if (qz_tcp_write(module, sock, 0) == nullptr || conf->in_flight > 0) {
            qz_tcp_add_poll_event(module);
            return;
        }
        // Requests already queued go first; the service builds from the log queue only when there
        // are none.
        if (QZ_DLIST_EMPTY(&conf->requests)) {
            // Built aside and queued only once each is complete, so that a
            // failure part-way leaves nothing half-made behind.
            qz_http_messages_t built;
            QZ_DLIST_INIT(&built);
            try {
                ops.build(module, &built);
            } catch (...) {
                // Frees the requests finished before the failure; the exception then goes on to
                // the caller, with conf->requests untouched.
                qz_http_messages_clear(&built);
                throw;
            }
            while (qz_http_message_t *m = qz_http_message_pop(&built))
                qz_http_message_push(&conf->requests, m);
            // An empty result is normal: there may be no records, or the Table service may have
            // met a new table name on the first record. In that case it has changed its state and
            // signalled available data, so that a later pass queries the table.
            if (QZ_DLIST_EMPTY(&conf->requests)) {
                qz_tcp_add_poll_event(module);
                return;
            }
        }
        // Stamped in place: a failing date leaves the queue whole.
        for (qz_http_message_t *m = conf->requests.first; m != nullptr; m = m->link.next)
            ops.stamp(m);
        apr_socket_t *target = sock;
        if (target == nullptr)
            target = qz::net::conn_socket(module->tcp, qz::net::conn_generation(module->tcp, nullptr));
        int written = qz_http_fill_output(module, sock, &conf->requests, 1, &kNoCompression);
        conf->in_flight += written;
        // Remembers which connection carries the batch and starts its response timer. When nothing
        // was put out, neither is touched.
        if (conf->in_flight > 0) {
            conf->conn_generation = qz::net::conn_generation(module->tcp, target);
            qz_om_dravik_response_timer_arm(module, target);
        }
    }
}

qz_om_dravik_service *make_service(qz_module_t *module, decltype(qz_om_dravik_service::config) config,
                                   decltype(qz_om_dravik_service::shutdown) shutdown,
                                   decltype(qz_om_dravik_service::event) event,
                                   decltype(qz_om_dravik_service::parse_response) parse_response)
{
    // The pool memory is not zeroed, so the whole structure is assigned at once. Slots left null
    // are skipped by the dispatch functions below, and config_data stays null until the service's
    // config function sets it.
    auto *service = static_cast<qz_om_dravik_service *>(apr_palloc(module->pool, sizeof(qz_om_dravik_service)));
    *service = qz_om_dravik_service{
        .config = config,
        .init = nullptr,
        .shutdown = shutdown,
        .start = nullptr,
        .stop = nullptr,
        .pause = nullptr,
        .resume = nullptr,
        .event = event,
        .parse_response = parse_response,
        .config_data = nullptr,
    };
    return service;
}

}  // namespace om_dravik

extern "C" {

// Names match in any letter case. A missing or unknown name gives null, which the caller must
// check, since the dispatch functions assert that they get a service.
QZ_EXPORT qz_om_dravik_service *qz_om_dravik_service_new(qz_module_t *module, const char *name)
{
    if (name == nullptr)
        return nullptr;
    if (strcasecmp(name, "Table") == 0)
        return qz_om_dravik_table_service_new(module);
    if (strcasecmp(name, "Blob") == 0)
        return qz_om_dravik_blob_service_new(module);
    if (strcasecmp(name, "Analytics") == 0)
        return qz_om_dravik_analytics_service_new(module);
    return nullptr;
}

QZ_EXPORT int qz_om_dravik_service_config(qz_om_dravik_service *service, qz_module_t *module)
{
    QZ_ASSERT_RET(service != NULL, 0);
    return service->config != nullptr ? service->config(service, module) : 0;
}

// Defines one exported function per slot, using the argument both in the function's name and as
// the member: init makes qz_om_dravik_service_init, which calls service->init if set. Event and
// parse_response are written out because they take further parameters.
#define OM_DRAVIK_DISPATCH(slot)                                                                                       \
    QZ_EXPORT void qz_om_dravik_service_##slot(qz_om_dravik_service *service, qz_module_t *module)                     \
    {                                                                                                                  \
        QZ_ASSERT_RET(service != NULL, );                                                                              \
        if (service->slot != nullptr)                                                                                  \
            service->slot(service, module);                                                                            \
    }

OM_DRAVIK_DISPATCH(init)
OM_DRAVIK_DISPATCH(shutdown)
OM_DRAVIK_DISPATCH(start)
OM_DRAVIK_DISPATCH(stop)
OM_DRAVIK_DISPATCH(pause)
OM_DRAVIK_DISPATCH(resume)

QZ_EXPORT void qz_om_dravik_service_event(qz_om_dravik_service *service, qz_module_t *module, qz_event_t *event)
{
    QZ_ASSERT_RET(service != NULL, );
    if (service->event != nullptr)
        service->event(service, module, event);
}

// A service without a parser yields 0, the same result the Table service gives for an answer it
// does not accept; it returns 1 for one it has dealt with.
QZ_EXPORT int qz_om_dravik_service_parse_response(qz_om_dravik_service *service, qz_module_t *module,
                                                  qz_http_message_t *request, qz_http_message_t *response)
{
    QZ_ASSERT_RET(service != NULL, 0);
    return service->parse_response != nullptr ? service->parse_response(service, module, request, response) : 0;
}

}  // extern "C"
