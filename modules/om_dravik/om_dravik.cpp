/*
 * om_dravik: the module frame. Configuration common to every service, the
 * entry points, event dispatch, the connection, responses paired first in,
 * first out with the queued requests, the response timer and the logging of
 * error responses.
 *
 * One connection at a time: requests in flight belong to the connection they
 * were written to, and a response is only ever paired on that connection.
 */
#define QZ_LOGMODULE 3

#include "om_dravik.h"
#include "om_dravik_html.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "qz/guard.h"
#include "qz/ssl.h"
#include "qz/tcp.h"

namespace {

// Runs an HTTP output module by turning daemon events into steps on its connection. The entry
// points work under a guard; start just queues an event, and dispatch later leads it to
// handle_start, which connects or waits. Data read from the socket goes through om_dravik_read,
// which matches each parsed response with the head of conf->requests and then accepts it, drops or
// splits the refused records, or closes the connection. The fields in_flight, conn_generation,
// refusals and hold_until carry the state between events. Configuration has to run first, because
// the other entry points need module->config.
constexpr int kSubtypeStart = 1;
constexpr int kSubtypeTimeout = 2;
constexpr int kDefaultResponseTimeoutSec = 60;
// Both limits count bytes of text shown in the error log; longer text is cut and marked with
// "...".
constexpr size_t kLoggedBodyMax = 2048;
constexpr size_t kLoggedRecordMax = 256;

// qz_om_dravik_common_keyword answers from this list, so a directive handled in config_framed
// needs its name here too.
const char *const kFrameKeywords[] = {"Mode", "AddHeader", "LocalPort", "Reconnect", "Proxy", "ResponseTimeout", "URL"};

// Headers the HTTP layer writes itself or the signature is made of: a
// configured one would be sent twice or break the signature.
const char *const kReservedHeaders[] = {"Host", "Content-Length", "Transfer-Encoding", "Authorization", "x-ms-date"};

bool is_tchar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating NUL of its string, so without the second test a zero byte
    // would pass as a valid header character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

void post_module_event(qz_module_t *module, int subtype, apr_interval_time_t delay)
{
    // The delay is in microseconds, and zero or less queues the event without a due time. The data
    // stays null, so a timeout handler gets no socket from it.
    qz_event_t *event = qz_event_new();
    event->module = module;
    event->type = QZ_EVENT_MODULE;
    event->subtype = subtype;
    event->priority = module->priority;
    event->data = nullptr;
    if (delay > 0) {
        event->delayed = 1;
        event->time = apr_time_now() + delay;
    }
    qz_event_add(event);
}

void om_dravik_add_start_event(qz_module_t *module)
{
    post_module_event(module, kSubtypeStart, 0);
}

bool has_connection(const qz_module_t *module)
{
    // Generation 0 stands for no connection throughout this code.
    return qz::net::conn_generation(module->tcp, nullptr) != 0;
}

void forget_answer_headers(om_dravik_conf *conf)
{
    // -1 marks a value as not received, since 0 is a valid offset.
    conf->answer_range_first = conf->answer_range_total = conf->answer_append_offset = -1;
}

/* Once the connection the requests went out on is gone, nothing is in
 * flight any more and no timer may outlive it. */
void forget_gone_connection(qz_module_t *module)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    // The connection that carried the requests still has a socket, so its requests and timer stay
    // valid. This lets disconnect be called for some other socket without losing them.
    if (conf->conn_generation != 0 && qz::net::conn_socket(module->tcp, conf->conn_generation) != nullptr)
        return;
    // No request is tied to a connection yet, but one exists: there is nothing to forget, and a
    // queued event must survive.
    if (conf->conn_generation == 0 && has_connection(module))
        return;
    conf->in_flight = 0;
    conf->conn_generation = 0;
    forget_answer_headers(conf);
    // Start and timeout events share this type, so the removal takes both kinds.
    qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
    // A held start taken with the timer comes back.
    apr_time_t now = apr_time_now();
    if (conf->hold_until > now)
        post_module_event(module, kSubtypeStart, conf->hold_until - now);
}

void disconnect(qz_module_t *module, apr_socket_t *sock, int force)
{
    // The socket goes first, because the bookkeeping after it asks whether the connection still
    // exists.
    qz_tcp_socket_disconnect(module, sock, force);
    forget_gone_connection(module);
}

bool code_accepted(const om_dravik_conf *conf, uint16_t code)
{
    // No status is accepted by default: with an empty or null table even 200 counts as an error.
    const apr_array_header_t *codes = conf->non_error_codes;
    for (int i = 0; codes != nullptr && i < codes->nelts; i++)
        if (APR_ARRAY_IDX(codes, i, uint16_t) == code)
            return true;
    return false;
}

uint32_t request_record_count(const qz_http_message_t *request)
{
    // Records fill consecutive slots from OM_DRAVIK_SLOT_RECORDS on, and the first null slot ends
    // them. A gap would hide the records behind it.
    uint32_t n = 0;
    while (qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_RECORDS + n) != nullptr)
        n++;
    return n;
}

void om_dravik_parse_html_response(qz_module_t *module, apr_socket_t *sock, qz_http_message_t *response,
                                   const char *count = "")
{
    (void)module;
    (void)sock;
    uint16_t code = qz_http_message_get_code(response);
    const qz_string_t *status = qz_http_message_get_status(response);
    // The precision of "%.*s" must be an int, and printing by length avoids relying on a NUL after
    // the status text.
    int status_len = status != nullptr ? static_cast<int>(status->len) : 0;
    const char *status_text = status != nullptr ? status->buf : "";
    std::string body = om_dravik::body_text(response);
    if (body.empty()) {
        // A well-formed answer that says no more than its status.
        QZ_LOG_ERROR("Azure error response: [%u %.*s] (no body)%s", code, status_len, status_text, count);
        return;
    }
    // A peer may echo the request, its Authorization header with it.
    std::string shown =
        qz::http::redact_secrets(om_dravik::is_html_page(body) ? om_dravik::html_error_text(body) : body);
    // The limit applies to the redacted text, so a secret that crosses the boundary is still seen
    // whole by redact_secrets.
    bool cut = shown.size() > kLoggedBodyMax;
    QZ_LOG_ERROR("Azure error response: [%u %.*s] %.*s%s%s", code, status_len, status_text,
                 static_cast<int>(std::min(shown.size(), kLoggedBodyMax)), shown.data(), cut ? "..." : "", count);
}

/* A failed answer closes the connection, and the next connect waits as a
 * failed connect's would: 1 s, then twice as long after each further failed
 * answer in a row, up to the transport's longest delay (a fixed Reconnect
 * stays fixed); an accepted answer ends the run. The answer is logged once
 * per attempt, so at most once per delay, with the count; the caller closes
 * the connection. */
void failed_answer(qz_module_t *module, const std::function<void(const char *)> &log)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    conf->refusals++;
    int64_t delay = conf->reconnect_fixed;
    if (delay <= 0) {
        // The first failure gives 0 doublings and 1 s, the fourth gives 3 doublings and 8 s. The
        // cap of 30 keeps the shift within range however long the run gets, and the transport's
        // maximum then limits the result.
        uint32_t doublings = std::min<uint32_t>(conf->refusals - 1, 30);
        delay = std::min<int64_t>(QZ_TCP_MAX_RECONNECT_DELAY, int64_t{1} << doublings);
    }
    // This must be set before the caller disconnects: forget_gone_connection reads it to queue the
    // delayed start, and handle_start reads it to refuse an earlier connect.
    conf->hold_until = apr_time_now() + delay * APR_USEC_PER_SEC;
    char count[96] = "";
    if (conf->refusals > 1)
        snprintf(count, sizeof(count), " (failed answers in a row: %u, next try in %" PRId64 " s)", conf->refusals,
                 delay);
    log(count);
}

enum class refusal { none, consumed, split };

/* A request refused for good (its records will never be taken as they
 * are): a lone record is dropped, with the reason logged, and reading goes
 * on (consumed); the records of a larger request are sent one per request
 * after the reconnect, so that only the refused ones are dropped (split).
 * A request without records is an ordinary failure (none). */
refusal take_refusal(qz_module_t *module, apr_socket_t *sock, qz_http_message_t *request, qz_http_message_t *response)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    uint16_t code = qz_http_message_get_code(response);
    uint32_t records = request_record_count(request);
    if (records == 0)
        return refusal::none;
    // The refusal is logged before the paths part, while both messages still exist.
    om_dravik_parse_html_response(module, sock, response);
    if (records > 1) {
        QZ_LOG_ERROR("the service refused a request of %u records for good (HTTP %u); they are sent again one "
                     "record a request, so that only the refused ones are dropped",
                     records, code);
        // The larger count wins: with 5 still to be isolated, a refused request of 3 records
        // leaves the value at 5.
        conf->isolate = std::max(conf->isolate, records);
        // The refused request is the head of this queue, so the caller must not touch it after a
        // split. No record leaves the log queue here.
        qz_http_messages_clear(&conf->requests);
        return refusal::split;
    }
    char why[96];
    snprintf(why, sizeof(why), "the service refused it for good (HTTP %u)", code);
    auto *record = static_cast<qz_record_t *>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_RECORDS));
    // The slot is emptied before drop_record frees the record, so the request is never left with a
    // pointer to freed memory.
    qz_http_message_set_opaque_ptr(request, OM_DRAVIK_SLOT_RECORDS, nullptr);
    om_dravik::drop_record(module, record, why);
    return refusal::consumed;
}

bool refused_for_good(uint16_t code)
{
    // Sending the same records again would meet the same answer for these two codes. Other
    // unaccepted codes, such as 403 or 503, count as failures that may pass and are retried after
    // a delay.
    return code == 400 || code == 413;
}

/* The head request is done with: it goes, and once none is in flight the
 * next batch may be built. */
void answered(qz_module_t *module, apr_socket_t *sock)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    // A lone record dropped after a refusal comes through here too, so it also ends the run of
    // failures and lifts the hold.
    conf->refusals = 0;
    conf->hold_until = 0;
    qz_http_message_free(qz_http_message_pop(&conf->requests));
    // Must be called with at least one request in flight. With three in flight, the first two
    // answers leave the timer running as it was armed, and the third disarms it and asks for new
    // data.
    if (--conf->in_flight == 0) {
        qz_om_dravik_response_timer_disarm(module, sock);
        qz_module_data_available(module);
    }
}

bool all_digits(std::string_view s)
{
    // At most 18 digits pass, so the largest value, 999999999999999999, fits an int64_t and the
    // conversion cannot overflow.
    return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int64_t number(std::string_view s)
{
    // The view need not end in a NUL, so strtoll works on a copy. Text that is not a plain number,
    // such as "*", gives -1.
    return all_digits(s) ? std::strtoll(std::string(s).c_str(), nullptr, 10) : -1;
}

// The headers the services judge an answer by; called by the parser for
// every header line, so it takes no risk: nothing here raises.
void capture_header(qz_module_t *module, qz_http_header_parsed_t *h)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    std::string_view name(h->name, h->name_len), value(h->value, h->value_len);
    if (name.size() == 13 && strncasecmp(h->name, "Content-Range", 13) == 0) {
        size_t slash = value.rfind('/');
        if (value.compare(0, 6, "bytes ") != 0 || slash == std::string_view::npos)
            return;
        // The prefix "bytes " contains no slash, so the slash sits at index 6 or later and the
        // subtraction cannot wrap.
        std::string_view range = value.substr(6, slash - 6);
        conf->answer_range_total = number(value.substr(slash + 1));
        conf->answer_range_first = number(range.substr(0, range.find('-')));
    } else if (name.size() == 23 && strncasecmp(h->name, "x-ms-blob-append-offset", 23) == 0) {
        conf->answer_append_offset = number(value);
    }
}

void om_dravik_read(qz_module_t *module, apr_socket_t *sock)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    QZ_LOG_DEBUG("om_dravik_read()");
    qz_module_input_t *input = qz_tcp_read(module, sock, 0);
    if (input == nullptr)
        return;
    if (conf->in_flight > 0 && sock != nullptr &&
        qz::net::conn_generation(module->tcp, sock) != conf->conn_generation) {
        // Not the connection the requests went out on: its bytes answer nothing of ours.
        QZ_LOG_ERROR("unexpected data received from %s", qz_tcp_get_remote_conn_str(module, sock));
        disconnect(module, sock, 1);
        return;
    }
    // One read may bring several responses, so the loop goes on until nothing is in flight or the
    // parser has no further response to give.
    while (conf->in_flight > 0) {
        qz_http_message_t *request = conf->requests.first;
        QZ_ASSERT_RET(request != NULL, );
        qz_http_message_t *response = nullptr;
        bool failed = false;
        char why[QZ_EXCEPTION_MSG_LEN] = "";
        QZ_TRY
        {
            response = qz_http_parse_response(module, sock, capture_header, 0);
        }
        QZ_CATCH(e)
        {
            snprintf(why, sizeof(why), "%s", qz_exception_get_message(e, 0));
            failed = true;
        }
        QZ_END_TRY;
        if (failed) {
            // Part of the header may have been captured before the parser raised, and the guard
            // object below does not exist yet on this path.
            forget_answer_headers(conf);
            failed_answer(module, [&](const char *count) {
                QZ_LOG_ERROR("Invalid HTTP response from %s: %s%s", qz_tcp_get_remote_conn_str(module, sock),
                             qz::http::redact_secrets(why).c_str(), count);
            });
            disconnect(module, sock, 1);
            return;
        }
        // Leaving here keeps the captured header values, because the parser may already be past
        // those lines when the next read continues the same response.
        if (response == nullptr)
            return;
        // What the headers said belongs to this response only.
        struct forget {
            // The destructor runs on every way out of this pass, continue and return alike. The
            // values thus stay readable for the service's check below and are gone before the next
            // response.
            om_dravik_conf *conf;
            ~forget() { forget_answer_headers(conf); }
        } forget_after{conf};
        uint16_t code = qz_http_message_get_code(response);
        bool ok = code_accepted(conf, code);
        // The accepted codes are tested first, so a service that lists 400 or 413 gets to judge
        // such an answer itself.
        if (!ok && refused_for_good(code)) {
            refusal r = take_refusal(module, sock, request, response);
            if (r == refusal::consumed) {
                qz_http_message_free(response);
                answered(module, sock);
                continue;
            }
            // After a split the queue is already empty, so the connection is closed without
            // counting a failed answer. A result of none falls through to the ordinary failure
            // below.
            if (r == refusal::split) {
                qz_http_message_free(response);
                disconnect(module, sock, 1);
                return;
            }
        }
        // The service judges the response only if its code is accepted, and a return of 0 makes it
        // a failed answer even then.
        if (!ok || qz_om_dravik_service_parse_response(conf->service, module, request, response) == 0) {
            failed_answer(module,
                          [&](const char *count) { om_dravik_parse_html_response(module, sock, response, count); });
            qz_http_message_free(response);
            // The disconnect resets in_flight but leaves conf->requests alone, so the unanswered
            // requests remain queued for the next connection.
            disconnect(module, sock, 1);
            return;
        }
        qz_om_dravik_log_request_response(request, response);
        qz_http_message_free(response);
        answered(module, sock);
    }
    // Nothing is in flight at this point, so leftover bytes belong to no request. Keeping them
    // would pair them with the next one, which is why the connection is closed.
    if (input->buflen > 0) {
        QZ_LOG_ERROR("unexpected data received from %s", qz_tcp_get_remote_conn_str(module, sock));
        disconnect(module, sock, 1);
    }
}

void handle_start(qz_module_t *module)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    // A start while a connection exists (the timer's, a reconnect's and
    // start's own may meet) must not open a second one.
    if (!has_connection(module)) {
        apr_time_t now = apr_time_now();
        // The check sits here, where every start passes, so that no kind of start event can cut
        // the delay short.
        if (conf->hold_until > now) {
            // After failed answers: the connect waits out the delay.
            post_module_event(module, kSubtypeStart, conf->hold_until - now);
            return;
        }
        // The counters are reset before connecting, since requests written to an earlier
        // connection do not count on the new one.
        conf->in_flight = 0;
        conf->conn_generation = 0;
        if (qz_tcp_connect(module) != nullptr)
            qz_module_data_available(module);
    }
    qz_tcp_add_poll_event(module);
    // Reached even when a connection already exists, so the service's start can run more than once
    // and must allow for that.
    qz_om_dravik_service_start(conf->service, module);
}

void dispatch(qz_module_t *module, qz_event_t *event)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    switch (event->type) {
    case QZ_EVENT_POLL: {
        // In any other state the event is dropped without polling.
        int status = qz_module_get_status(module);
        if (status == QZ_MODULE_STATUS_RUNNING || status == QZ_MODULE_STATUS_PAUSED)
            qz_module_pollset_poll(module, 0);
        break;
    }
    case QZ_EVENT_READ:
        om_dravik_read(module, static_cast<apr_socket_t *>(event->data));
        qz_tcp_add_poll_event(module);
        break;
    case QZ_EVENT_RECONNECT:
        // The state is reset just when no connection is left; a reconnect event that arrives
        // beside a live one must not disturb its requests.
        if (!has_connection(module)) {
            conf->in_flight = 0;
            conf->conn_generation = 0;
        }
        // Queuing a start instead of connecting here sends the reconnect through handle_start and
        // its checks for a hold and an existing connection.
        om_dravik_add_start_event(module);
        break;
    case QZ_EVENT_DISCONNECT:
        disconnect(module, static_cast<apr_socket_t *>(event->data), 0);
        qz_tcp_add_poll_event(module);
        break;
    case QZ_EVENT_MODULE:
        if (event->subtype == kSubtypeStart)
            handle_start(module);
        else if (event->subtype == kSubtypeTimeout)
            qz_om_dravik_response_timer_process(module, static_cast<apr_socket_t *>(event->data));
        break;
    default:
        qz_om_dravik_service_event(conf->service, module, event);
        break;
    }
}

// ---- configuration ----

void take_add_header(qz_module_t *module, om_dravik_conf *conf, qz_directive_t *d)
{
    qz_http_header_parsed_t parsed;
    qz_cfg_http_header(d, &parsed);
    for (uint32_t i = 0; i < parsed.name_len; i++)
        if (!is_tchar(static_cast<unsigned char>(parsed.name[i])))
            QZ_CONF_ERROR(d, "Invalid character (0x%02X) in HTTP header name",
                          static_cast<unsigned char>(parsed.name[i]));
    // Equal lengths are required before the comparison, so "Host-Id" is not mistaken for "Host".
    for (const char *reserved : kReservedHeaders)
        if (strlen(reserved) == parsed.name_len && strncasecmp(reserved, parsed.name, parsed.name_len) == 0)
            QZ_CONF_ERROR(d, "'AddHeader' cannot set the '%s' header: the module writes it itself", reserved);
    (void)module;
    if (parsed.value_len > 0) {
        qz_http_add_header_parsed(&conf->pending, &parsed);
    } else {
        qz_string_t *name = qz_string_create(parsed.name, parsed.name_len);
        // An empty value removes the header, repeated until no entry of that name is left. The
        // order of directives matters: a removal affects the headers added before it, and a later
        // 'AddHeader' can set the name again.
        while (qz_http_delete_header(&conf->pending, name)) {
        }
        qz_string_free(name);
    }
}

void take_response_timeout(om_dravik_conf *conf, qz_directive_t *d)
{
    float seconds = 0;
    // The shortest accepted timeout is 10 s: "10.5" becomes 10500000 microseconds, while "5" falls
    // back to the default of 60 s.
    bool ok = std::sscanf(d->args, "%f", &seconds) == 1 && std::isfinite(seconds) && seconds >= 10.0f;
    float us = seconds * 1000000.0f;
    // The product can exceed what an int64_t holds or become infinite, and casting such a float is
    // undefined. The negated comparison would reject a NaN as well.
    if (ok && !(us < 9.2e18f))
        ok = false;
    if (!ok) {
        QZ_CONF_WARN(d, "Invalid, Zero or Negative 'ResponseTimeout': %s. The default value %d is used", d->args,
                     kDefaultResponseTimeoutSec);
        conf->response_timeout = static_cast<int64_t>(kDefaultResponseTimeoutSec) * APR_USEC_PER_SEC;
        return;
    }
    conf->response_timeout = static_cast<int64_t>(us);
}

// The frame's heap parts, freed with the module pool too: a configuration
// that ends part-way never reaches shutdown.
apr_status_t om_dravik_conf_cleanup(void *data)
{
    auto *conf = static_cast<om_dravik_conf *>(data);
    // After a normal shutdown these lists have been cleared once already, so this pass finds them
    // empty.
    qz_http_messages_clear(&conf->requests);
    qz_http_headers_clear(&conf->headers);
    qz_http_headers_clear(&conf->pending);
    return APR_SUCCESS;
}

int config_framed(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    // Zeroed memory is relied on below: a null service, a local_port of 0 and a url_given of 0 all
    // mean not configured.
    auto *conf = static_cast<om_dravik_conf *>(apr_pcalloc(module->pool, sizeof(om_dravik_conf)));
    module->config = conf;
    module->tcp = qz_tcp_new(module->pool, QZ_TCP_PROTOCOL_HTTP);
    module->http_auth = qz_http_auth_new(module->pool);
    qz_http_init(module->tcp);
    conf->non_error_codes = apr_array_make(module->pool, 4, sizeof(uint16_t));
    conf->response_timeout = static_cast<int64_t>(kDefaultResponseTimeoutSec) * APR_USEC_PER_SEC;
    // Zeroing alone is not enough for these fields, because 0 would read as a received offset.
    forget_answer_headers(conf);
    QZ_DLIST_INIT(&conf->pending);
    QZ_DLIST_INIT(&conf->headers);
    QZ_DLIST_INIT(&conf->requests);
    // Registered after the lists are initialised, because the cleanup walks them even if a
    // directive below ends the configuration. APR runs it before the pool's memory is released, so
    // conf is still valid then.
    apr_pool_cleanup_register(module->pool, conf, om_dravik_conf_cleanup, apr_pool_cleanup_null);

    // 0 means that no fixed interval was given, and the delay then grows with each failure.
    int64_t reconnect = 0;
    bool reconnect_seen = false, proxy_seen = false;
    for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
        const char *name = d->directive;
        if (strcasecmp(name, "Mode") == 0) {
            if (conf->service != nullptr)
                QZ_CONF_ERROR(d, "'Mode' is already defined");
            conf->service = qz_om_dravik_service_new(module, d->args);
            if (conf->service == nullptr)
                QZ_CONF_ERROR(d, "Invalid mode specified");
        } else if (strcasecmp(name, "URL") == 0) {
            qz_cfg_url(d, &conf->url);
            // Every 'URL' is added to the transport, while conf->url keeps the last one. any_https
            // stays set once a single URL uses https.
            qz_http_add_url_parsed(module->tcp, &conf->url);
            conf->url_given = 1;
            if (conf->url.https)
                conf->any_https = 1;
            // A lone "/" has length 1 and passes without the warning.
            if (conf->url.path != nullptr && conf->url.path_len > 1)
                QZ_CONF_WARN(d, "Non-empty path given in 'Url'");
        } else if (strcasecmp(name, "AddHeader") == 0) {
            take_add_header(module, conf, d);
        } else if (strcasecmp(name, "LocalPort") == 0) {
            uint16_t port = qz_cfg_port(d);
            if (conf->local_port != 0)
                QZ_CONF_ERROR(d, "'LocalPort' is already defined");
            conf->local_port = port;
        } else if (strcasecmp(name, "Reconnect") == 0) {
            // A repeated 'Reconnect' is ignored with a warning and the first one stands, unlike a
            // repeated 'Mode', 'LocalPort' or 'Proxy', which is an error.
            if (reconnect_seen) {
                QZ_CONF_WARN(d, "'Reconnect' is already defined");
                continue;
            }
            reconnect_seen = true;
            long value = 0;
            if (std::sscanf(d->args, "%ld", &value) != 1 || value < 1)
                QZ_CONF_WARN(d,
                             "Invalid, Zero or Negative 'Reconnect': %s. The default behavior with increasing "
                             "delay will be used. Declared",
                             d->args);
            else
                reconnect = value;
        } else if (strcasecmp(name, "Proxy") == 0) {
            if (proxy_seen)
                QZ_CONF_ERROR(d, "'Proxy' is already defined");
            proxy_seen = true;
            const char *host = nullptr;
            size_t len = 0;
            uint16_t port = qz_cfg_host_and_port(d, &host, &len);
            qz_http_add_proxy(module->tcp, host, static_cast<int64_t>(len), port);
        } else if (strcasecmp(name, "ResponseTimeout") == 0) {
            take_response_timeout(conf, d);
        }
    }
    // The default can be chosen only after the loop, since 'Mode' may stand anywhere among the
    // directives.
    if (conf->service == nullptr) {
        conf->service = qz_om_dravik_service_new(module, "Analytics");
        if (conf->service == nullptr)
            QZ_CONF_ERROR(nullptr, "Fail to initialize Analytics Mode");
    }
    // Without a URL the scheme is not known here, so a TLS context is prepared in any case.
    if (!conf->url_given)
        conf->any_https = 1;
    qz_om_dravik_service_config(conf->service, module);
    // The headers move once all directives are read, so that a later empty 'AddHeader' could still
    // remove an earlier one from pending.
    qz_http_headers_move_shared(&conf->headers, &conf->pending, 1);
    // A context that is already set is kept; a new one is made only if none exists and https may
    // be used.
    if (qz_tcp_get_ssl_ctx(module) == nullptr && conf->any_https)
        qz_tcp_set_ssl_ctx(module, qz_ssl_ctx_init(module, 0));
    if (reconnect >= 1)
        qz_tcp_set_reconnect_interval(module->tcp, reconnect);
    // failed_answer uses the same interval, so refused answers and failed connects wait alike.
    conf->reconnect_fixed = reconnect;
    if (conf->local_port != 0)
        qz_tcp_set_local_port(module->tcp, conf->local_port);
    return TRUE;
}

// Nothing of the module's work may leave an entry point as an exception:
// the daemon would end.
template <typename F>
bool guarded(const char *what, F &&f)
{
    char context[64];
    snprintf(context, sizeof(context), "om_dravik: %s failed", what);
    return qz::entry_guard(QZ_LOGMODULE, context, std::forward<F>(f));
}

// A daemon exception or configuration error goes to the daemon as it is, as
// configuration failures do; anything else becomes a daemon exception.
int om_dravik_config(qz_module_t *module)
{
    int rc = FALSE;
    qz::raising_guard(QZ_LOGMODULE, "om_dravik: configuration", [&] { rc = config_framed(module); });
    return rc;
}

void om_dravik_init(qz_module_t *module)
{
    QZ_ASSERT_RET(module->config != NULL, );
    guarded("init", [&] {
        qz_module_pollset_init(module);
        qz_om_dravik_service_init(om_dravik::conf_of(module)->service, module);
    });
}

void om_dravik_start(qz_module_t *module)
{
    QZ_ASSERT_RET(module->config != NULL, );
    guarded("start", [&] { om_dravik_add_start_event(module); });
}

void om_dravik_stop(qz_module_t *module)
{
    QZ_ASSERT_RET(module->config != NULL, );
    guarded("stop", [&] {
        om_dravik_conf *conf = om_dravik::conf_of(module);
        // The service stops while its requests and sockets still exist.
        qz_om_dravik_service_stop(conf->service, module);
        qz_tcp_socket_close_all(module);
        // Requests point at queued records; after a stop they are built anew.
        qz_http_messages_clear(&conf->requests);
        conf->in_flight = 0;
        conf->conn_generation = 0;
        // A start or timeout left in the queue would otherwise act on the stopped module.
        // hold_until is kept, so a start soon after still waits out the delay.
        qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
    });
}

void om_dravik_pause(qz_module_t *module)
{
    QZ_ASSERT_RET(module->config != NULL, );
    guarded("pause", [&] {
        qz_om_dravik_service_pause(om_dravik::conf_of(module)->service, module);
        qz_tcp_pause_connections(module);
    });
}

void om_dravik_resume(qz_module_t *module)
{
    QZ_ASSERT_RET(module->config != NULL, );
    guarded("resume", [&] {
        // The reverse of pause: connections are resumed and polled before the service, which may
        // then use them.
        qz_tcp_resume_connections(module);
        qz_tcp_add_poll_event(module);
        qz_om_dravik_service_resume(om_dravik::conf_of(module)->service, module);
    });
}

void om_dravik_shutdown(qz_module_t *module)
{
    QZ_ASSERT_RET(module->config != NULL, );
    guarded("shutdown", [&] {
        om_dravik_conf *conf = om_dravik::conf_of(module);
        // The service goes first, while the requests and headers it may refer to are still there.
        qz_om_dravik_service_shutdown(conf->service, module);
        qz_http_messages_clear(&conf->requests);
        qz_http_headers_clear(&conf->headers);
        qz_http_headers_clear(&conf->pending);
        qz_http_release_http_auth_config(module);
    });
}

void om_dravik_event(qz_module_t *module, qz_event_t *event)
{
    QZ_ASSERT_RET(module->config != NULL, );
    // A pass that raised has left the queue as it was; the next event tries again.
    if (!guarded("event", [&] { dispatch(module, event); }))
        qz_tcp_add_poll_event(module);
}

}  // namespace

namespace om_dravik {

om_dravik_conf *conf_of(qz_module_t *module)
{
    // Valid once config_framed has set module->config; before that it returns null, which callers
    // here do not test.
    return static_cast<om_dravik_conf *>(module->config);
}

void drop_record(qz_module_t *module, qz_record_t *record, const char *why)
{
    const qz_string_t *raw = record->raw_event;
    size_t len = raw != nullptr ? raw->len : 0;
    // The text is logged before the record that owns it is freed. A raw event of 300 bytes shows
    // its first 256 and "...", and a missing one shows as empty.
    QZ_LOG_ERROR("om_dravik %s: a record is dropped, %s: '%.*s%s'", module->name, why,
                 static_cast<int>(std::min(len, kLoggedRecordMax)), raw != nullptr ? raw->buf : "",
                 len > kLoggedRecordMax ? "..." : "");
    // The record leaves the log queue before it is freed, so the queue never holds a dead pointer.
    // The caller must first clear any request slot that points at it.
    qz_module_logqueue_remove(module, record);
    qz_record_free(record);
}

}  // namespace om_dravik

extern "C" {

QZ_EXPORT qz_bool_t qz_om_dravik_common_keyword(const char *keyword)
{
    if (keyword == nullptr)
        return FALSE;
    for (const char *k : kFrameKeywords)
        if (strcasecmp(keyword, k) == 0)
            return TRUE;
    return FALSE;
}

QZ_EXPORT qz_string_t *qz_om_dravik_create_path_string(qz_module_t *module)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    // The result ends in a slash in every case: no path gives "/", "/a" gives "/a/", and "/a/"
    // stays as it is. The string is newly created, so the caller has to free it.
    if (conf->url.path == nullptr || conf->url.path_len == 0)
        return qz_string_create("/", 1);
    qz_string_t *s = qz_string_create(conf->url.path, conf->url.path_len);
    if (s->len == 0 || s->buf[s->len - 1] != '/')
        qz_string_append(s, "/", 1);
    return s;
}

QZ_EXPORT void qz_om_dravik_remove_record(qz_module_t *module, qz_http_message_t *request)
{
    for (uint32_t i = OM_DRAVIK_SLOT_RECORDS;; i++) {
        auto *record = static_cast<qz_record_t *>(qz_http_message_get_opaque_ptr(request, i));
        if (record == nullptr)
            break;
        // Clearing the slot first means that a second call for the same request finds a null in
        // the first slot and does nothing.
        qz_http_message_set_opaque_ptr(request, i, nullptr);
        qz_module_logqueue_remove(module, record);
        qz_record_free(record);
    }
}

QZ_EXPORT void qz_om_dravik_init_request_opaque_ptr(qz_http_message_t *request, int state)
{
    for (uint32_t i = 0; i < OM_DRAVIK_SLOT_RECORDS; i++)
        qz_http_message_set_opaque_ptr(request, i, nullptr);
    // Set after the loop, which would otherwise wipe it. The state is a plain integer stored in
    // the pointer itself, so there is nothing to free or dereference. Record slots are left
    // untouched.
    qz_http_message_set_opaque_ptr(request, OM_DRAVIK_SLOT_STATE,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(state)));
}

QZ_EXPORT void qz_om_dravik_log_request_response(qz_http_message_t *request, qz_http_message_t *response)
{
    (void)request;
    (void)response;
}

QZ_EXPORT void qz_om_dravik_response_timer_arm(qz_module_t *module, apr_socket_t *sock)
{
    (void)sock;
    QZ_LOG_DEBUG("response timer armed");
    // Removing earlier events first keeps a single timer in the queue, so arming again restarts
    // the full timeout. A queued start is removed as well.
    qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
    post_module_event(module, kSubtypeTimeout, om_dravik::conf_of(module)->response_timeout);
}

QZ_EXPORT void qz_om_dravik_response_timer_disarm(qz_module_t *module, apr_socket_t *sock)
{
    (void)sock;
    QZ_LOG_DEBUG("response timer disarmed");
    qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
}

QZ_EXPORT void qz_om_dravik_response_timer_process(qz_module_t *module, apr_socket_t *sock)
{
    (void)sock;
    QZ_LOG_DEBUG("response timer triggered");
    om_dravik_conf *conf = om_dravik::conf_of(module);
    qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
    // A timeout that arrives when nothing is in flight has no answer to wait for, and the
    // connection stays open.
    if (conf->in_flight == 0)
        return;
    // Counts the whole queue, which may hold more requests than are in flight.
    uint32_t queued = 0;
    for (const qz_http_message_t *m = conf->requests.first; m != nullptr; m = m->link.next)
        queued++;
    // Delivery stops for the whole timeout: an operator must see it.
    QZ_LOG_WARNING("om_dravik %s: no answer from %s within %.1f s; the connection is closed, requests sent again: %u",
                   module->name,
                   qz_tcp_get_remote_conn_str(module, qz::net::conn_socket(module->tcp, conf->conn_generation)),
                   static_cast<double>(conf->response_timeout) / APR_USEC_PER_SEC, queued);
    // Only the disconnect: the reconnect it schedules brings the next start,
    // so that no second connection is opened beside this one.
    disconnect(module, nullptr, 1);
    // A start is queued here only if the disconnect left neither a connection nor a pending
    // reconnect; otherwise delivery would have nothing to wake it. A missing host list counts as
    // no pending reconnect.
    qz_tcp_hostlist_t *hl = module->tcp->hostlists.first;
    if (!has_connection(module) && (hl == nullptr || !qz_tcp_hostlist_has_pending_reconnect(hl)))
        om_dravik_add_start_event(module);
}

extern qz_api_declaration_t qz_api_declarations_om_dravik_procs[];
extern qz_module_exports_t qz_module_exports_om_dravik;

QZ_EXPORT qz_module_exports_t qz_module_exports_om_dravik = {
    .num_funcs = 0,
    .funcs = nullptr,
    .num_procs = 2,
    .procs = qz_api_declarations_om_dravik_procs,
};

QZ_EXPORT extern const qz_module_descriptor_t qz_om_dravik_module;
const qz_module_descriptor_t qz_om_dravik_module = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_OUTPUT,
    .capability = nullptr,
    .config = om_dravik_config,
    .start = om_dravik_start,
    .stop = om_dravik_stop,
    .pause = om_dravik_pause,
    .resume = om_dravik_resume,
    .init = om_dravik_init,
    .shutdown = om_dravik_shutdown,
    .event = om_dravik_event,
    .reserved = nullptr,
    .exports = &qz_module_exports_om_dravik,
};

}  // extern "C"
