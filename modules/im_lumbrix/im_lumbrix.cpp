/*
 * im_lumbrix: receives zlib-compressed record batches over TCP or TLS, cuts
 * them into records with the module's input reader, stamps each with the
 * peer's address, hands them to the daemon and answers "OK".
 *
 * All socket work is the transport's; this file holds the module frame,
 * im_lumbrix_batch.cpp the per-connection batch protocol.
 */
#define QZ_LOGMODULE 3

#include "im_lumbrix_internal.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "qz/own.h"
#include "qz/guard.h"
#include "qz/ssl.h"
#include "qz/tcp.h"

namespace {

constexpr uint16_t lumbrix_default_port = 2514;
constexpr const char *lumbrix_default_host = "localhost";
constexpr const char *lumbrix_default_reader = "binary";
constexpr uint32_t lumbrix_min_input_bufsize = QZ_LUMBRIX_RESPBUFSIZE + QZ_LUMBRIX_HEADER_LEN;

using lumbrix::phase;
using lumbrix::wake_at;

}  // namespace

namespace {

/* Writes the pending answer; once it is out, the batch ends. */
void im_lumbrix_send_response(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(sock != NULL, );
    qz_module_output_t *output = qz_tcp_get_output(module, sock, 0);
    bool pending = output != nullptr && output->buflen > 0;
    /* Also when nothing is pending: the write advances a TLS handshake. */
    if (qz_tcp_write(module, sock, 0) == nullptr)
        return;
    if (!pending)
        return;
    qz_module_input_t *input = qz_tcp_get_input(module, sock);
    QZ_ASSERT_RET(input != NULL, );
    im_lumbrix_answer_written(input);
}

im_lumbrix_ctx_t *ctx_of(qz_module_input_t *input)
{
    return input != nullptr ? static_cast<im_lumbrix_ctx_t *>(input->ctx) : nullptr;
}

/* Whether the batch reads its socket: not while it waits for memory or its
 * records are checked and handed over. */
bool reads_socket(const im_lumbrix_ctx_t *ctx)
{
    return ctx == nullptr || ctx->state == phase::header || ctx->state == phase::inflating;
}

/* What the event layer does after a step: keeps the socket out of the poll
 * set while the batch does not read it, and posts the wake-up that brings the
 * batch back. */
void after_step(qz_module_t *module, apr_socket_t *sock, qz_module_input_t *input, im_lumbrix_step_t rc)
{
    im_lumbrix_ctx_t *ctx = ctx_of(input);
    if (ctx == nullptr)
        return;
    ctx->module = module;
    ctx->sock = sock;
    apr_time_t now = apr_time_now();
    if (rc == IM_LUMBRIX_ANSWERED) {
        /* Writing the answer has set the socket's poll mask. */
        ctx->unpolled = false;
        return;
    }
    if (reads_socket(ctx)) {
        if (ctx->unpolled) {
            qz_module_pollset_add_socket(module, sock, QZ_TCP_POLL_READ);
            ctx->unpolled = false;
        }
    } else if (!ctx->unpolled) {
        qz_module_pollset_remove_socket(module, sock);
        ctx->unpolled = true;
    }
    switch (rc) {
    case IM_LUMBRIX_NEED_BYTES:
        if (ctx->state == phase::inflating)
            wake_at(ctx, ctx->since + lumbrix::stall_timeout);
        break;
    case IM_LUMBRIX_MORE_WORK:
        /* The other connections are polled between two slices. */
        wake_at(ctx, now);
        qz_tcp_add_poll_event(module);
        break;
    case IM_LUMBRIX_WAIT_MEMORY:
        wake_at(ctx, ctx->since + lumbrix::memory_wait);
        break;
    case IM_LUMBRIX_WAIT_OUTPUT:
        /* A paused module is woken by its resume. */
        if (qz_module_get_status(module) == QZ_MODULE_STATUS_RUNNING)
            wake_at(ctx, now + lumbrix::refused_retry);
        break;
    default:
        break;
    }
    /* Working on a batch is not idleness. */
    if (ctx->state != phase::header && ctx->state != phase::waiting)
        for (qz_tcp_conn_t *c = module->tcp->connections.first; c != nullptr; c = c->link.next)
            if (c->sock == sock) {
                c->last_activity = now;
                break;
            }
}

void im_lumbrix_read(qz_module_t *module, qz_event_t *event)
{
    QZ_LOG_DEBUG("im_lumbrix_read");
    auto *sock = static_cast<apr_socket_t *>(event->data);
    QZ_ASSERT_RET(sock != NULL, );
    /* A wake-up of the module's own names a connection that is still open:
     * its context takes back a pending one when it goes. */
    bool ours = false;
    if (event->subtype == lumbrix::wake_subtype) {
        im_lumbrix_ctx_t *ctx = ctx_of(qz_tcp_get_input(module, sock));
        if (ctx != nullptr && ctx->wake == event) {
            ctx->wake = nullptr;
            ours = true;
        }
    }
    if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING)
        return;
    qz_tcp_accept(module, sock);
    qz_module_input_t *input = qz_tcp_get_input(module, sock);
    if (input == nullptr)
        return; /* a listener */
    bool reading = reads_socket(ctx_of(input));
    if (reading && qz_tcp_read(module, sock, 0) == nullptr && !ours)
        return;
    qz_module_output_t *output = qz_tcp_get_output(module, sock, 0);
    QZ_ASSERT_RET(output != NULL, );
    QZ_ASSERT_RET(output->bufsize >= QZ_LUMBRIX_RESPBUFSIZE, );
    if (output->buflen > 0)
        return; /* the answer to the previous request is not out yet */

    QZ_TRY
    {
        /* After the peer's end of input the transport has a disconnect pending,
         * which returns until the input is used up or stalled. A stalled input
         * holds nothing more to work on: close now, and touch nothing after. */
        if (reading && qz_tcp_conn_is_read_eof(module, sock) == 1 && input->stalled) {
            qz_tcp_socket_disconnect(module, sock, 0);
            return;
        }
        im_lumbrix_step_t rc = im_lumbrix_step(module, input, output, sock, im_lumbrix_send_response);
        im_lumbrix_ctx_t *ctx = ctx_of(input);
        if (rc == IM_LUMBRIX_ANSWERED && ctx != nullptr && ctx->closing) {
            /* The peer or the idle check asked to close while the batch was handed over. */
            ctx->closing = false;
            output = qz_tcp_get_output(module, sock, 0);
            qz_tcp_socket_disconnect(module, sock, output != nullptr && output->buflen > 0);
            return;
        }
        after_step(module, sock, input, rc);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        if (im_lumbrix_batch_open(input)) {
            const char *msg = qz_exception_get_message(e, 0);
            size_t len = std::min(std::strlen(msg) + 1, output->bufsize);
            output->bufstart = 0;
            std::memcpy(output->buf, msg, len);
            output->buflen = len;
            im_lumbrix_send_response(module, sock);
        }
        /* What else the peer sent goes with the connection, unread on purpose. */
        input->bufstart = 0;
        input->buflen = 0;
        qz_tcp_socket_disconnect(module, sock, 1);
    }
    QZ_END_TRY;
}

/* A disconnect request: the peer closed, writing failed, or the connection is
 * idle. A batch whose records are being handed over finishes first. While an
 * answer is pending the transport would defer the close for as long as the
 * next request waits unread behind it, so when the answer cannot be written
 * now the peer is not taking it and the close is forced. */
void im_lumbrix_disconnect(qz_module_t *module, apr_socket_t *sock)
{
    int force = 0;
    if (sock != nullptr && qz_module_get_status(module) == QZ_MODULE_STATUS_RUNNING) {
        im_lumbrix_ctx_t *ctx = ctx_of(qz_tcp_get_input(module, sock));
        if (ctx != nullptr && (ctx->state == phase::checking || ctx->state == phase::delivering)) {
            ctx->closing = true;
            return;
        }
        qz_module_output_t *output = qz_tcp_get_output(module, sock, 0);
        if (output != nullptr && output->buflen > 0) {
            im_lumbrix_send_response(module, sock);
            output = qz_tcp_get_output(module, sock, 0);
            force = output != nullptr && output->buflen > 0;
        }
    }
    qz_tcp_socket_disconnect(module, sock, force);
}

/* After a pause, every batch under way is taken up again; time spent paused
 * does not count as a stall. */
void wake_all(qz_module_t *module)
{
    apr_time_t now = apr_time_now();
    for (qz_tcp_conn_t *c = module->tcp->connections.first; c != nullptr; c = c->link.next) {
        im_lumbrix_ctx_t *ctx = ctx_of(c->input);
        if (ctx == nullptr || ctx->state == phase::header)
            continue;
        if (ctx->state == phase::inflating)
            ctx->since = now;
        ctx->module = module;
        ctx->sock = c->sock;
        ctx->unpolled = false; /* the resume put every socket back */
        wake_at(ctx, now);
    }
}

/* Keeps daemon and C++ exceptions inside the entry points. */
template <class F>
void guarded(F &&body)
{
    qz::entry_guard(QZ_LOGMODULE, "im_lumbrix", std::forward<F>(body));
}

void listen_and_poll(qz_module_t *module)
{
    qz_tcp_listen(module);
    qz_tcp_add_poll_event(module);
}

void configure(qz_module_t *module)
{
    module->tcp = qz_tcp_new(module->pool, QZ_TCP_PROTOCOL_TCP);
    qz_tcp_t *tcp = module->tcp;
    bool listen_addr = false;
    for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
        if (qz_module_common_keyword(d->directive))
            continue;
        if (qz_tcp_config_keyword(module, d, 1))
            continue;
        if (strcasecmp(d->directive, "ListenAddr") == 0) {
            const char *host = nullptr;
            size_t len = 0;
            uint16_t port = qz_cfg_host_and_port(d, &host, &len);
            qz_tcp_add_host(tcp, host, static_cast<int64_t>(len), port);
            listen_addr = true;
        } else if (strcasecmp(d->directive, "Port") == 0) {
            QZ_LOG_WARNING("The 'Port' directive is deprecated in favor of the the new 'host:port' syntax from "
                           "'ListenAddr', and will be removed in a future version");
            if (qz_tcp_get_default_port(tcp) != 0)
                QZ_CONF_ERROR(d, "'Port' is already defined");
            qz_tcp_set_default_port(tcp, qz_cfg_port(d));
        } else {
            QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
        }
    }
    if (module->input.inputfunc == nullptr) {
        module->input.inputfunc = qz_module_input_func_lookup(lumbrix_default_reader);
        QZ_ASSERT(module->input.inputfunc != NULL);
    }
    if (qz_tcp_get_default_port(tcp) == 0)
        qz_tcp_set_default_port(tcp, lumbrix_default_port);
    if (!listen_addr)
        qz_tcp_add_host(tcp, lumbrix_default_host, -1, 0);
}

int im_lumbrix_config(qz_module_t *module)
{
    QZ_ASSERT(module->directives != NULL);
    /* A failure other than a bad directive also fails the configuration,
     * rather than escaping into the daemon. */
    try {
        QZ_TRY
        {
            configure(module);
            qz_bool_t tls = qz_tcp_config_check(module, 1, 2);
            // A bad TLS setting stops the daemon now rather than failing every handshake.
            if (tls)
                qz_ssl_ctx_check(qz_tcp_get_ssl_ctx(module), 1);
            return tls;
        }
        QZ_CATCH(e)
        {
            QZ_CONF_ERROR(module->directives, "%s", qz_exception_get_message(e, 0));
        }
        QZ_END_TRY;
    } catch (const qz::conf_error &) {
        throw;
    } catch (const std::exception &ex) {
        QZ_CONF_ERROR(module->directives, "im_lumbrix: %s", ex.what());
    } catch (...) {
        QZ_CONF_ERROR(module->directives, "im_lumbrix: unknown exception");
    }
    return FALSE;
}

void im_lumbrix_init(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] {
        if (module->input.bufsize < lumbrix_min_input_bufsize) {
            module->input.bufsize = lumbrix_min_input_bufsize;
            module->input.buf = static_cast<char *>(apr_palloc(module->input.pool, lumbrix_min_input_bufsize));
        }
        qz_module_pollset_init(module);
    });
}

void im_lumbrix_start(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] { listen_and_poll(module); });
}

void im_lumbrix_stop(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] { qz_tcp_socket_close_all(module); });
}

void im_lumbrix_pause(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] { qz_tcp_pause_connections(module); });
}

void im_lumbrix_resume(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] {
        qz_tcp_resume_connections(module);
        wake_all(module);
        qz_tcp_add_poll_event(module);
    });
}

void im_lumbrix_event(qz_module_t *module, qz_event_t *event)
{
    QZ_ASSERT_RET(event != NULL, );
    QZ_ASSERT_RET(module != NULL, );
    switch (event->type) {
    case QZ_EVENT_POLL:
        guarded([&] { qz_tcp_event_poll(module); });
        break;
    case QZ_EVENT_READ:
        guarded([&] { im_lumbrix_read(module, event); });
        break;
    case QZ_EVENT_WRITE:
        guarded([&] { im_lumbrix_send_response(module, static_cast<apr_socket_t *>(event->data)); });
        break;
    case QZ_EVENT_RECONNECT:
        guarded([&] { listen_and_poll(module); });
        break;
    case QZ_EVENT_DISCONNECT:
        guarded([&] { im_lumbrix_disconnect(module, static_cast<apr_socket_t *>(event->data)); });
        break;
    default:
        QZ_PANIC("invalid event type: %d", event->type);
    }
}

}  // namespace

extern "C" {

QZ_EXPORT extern const qz_module_descriptor_t qz_im_lumbrix_module;

const qz_module_descriptor_t qz_im_lumbrix_module = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = "CAP_NET_BIND_SERVICE",
    .config = im_lumbrix_config,
    .start = im_lumbrix_start,
    .stop = im_lumbrix_stop,
    .pause = im_lumbrix_pause,
    .resume = im_lumbrix_resume,
    .init = im_lumbrix_init,
    .shutdown = nullptr,
    .event = im_lumbrix_event,
    .reserved = nullptr,
    .exports = nullptr,
};

}  // extern "C"
