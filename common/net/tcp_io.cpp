/*
 * Reads and writes of a connection's buffers over its byte stream
 * (tcp_stream.cpp), output growth, end-of-stream state and send-stall reports.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include "qz/ssl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace qz::net;

namespace {

// The scratch size sets when discarding stops: 2500 waiting bytes come out as reads of 1024, 1024
// and 452, and the short third read ends the loop.
constexpr size_t kDiscardChunk = 1024;

/* Moves the unconsumed bytes to the front when less than 30% is free behind them. */
void compact_input(qz_module_input_t *input)
{
    // With nothing unconsumed, the start goes back to 0 without a copy.
    if (input->buflen == 0) {
        input->bufstart = 0;
    } else if (input->bufstart > 0) {
        // Widened to 64 bits so that the products below cannot overflow. With bufsize 1000,
        // bufstart 400 and buflen 400, 200 bytes are free behind the data, under 30%, so the data
        // moves to the front; with buflen 200, 400 are free and it stays.
        uint64_t free_behind = static_cast<uint64_t>(input->bufsize) - input->bufstart - input->buflen;
        if (100 * free_behind < 30 * static_cast<uint64_t>(input->bufsize)) {
            // The old and new ranges may overlap, which memmove allows and memcpy does not.
            memmove(input->buf, input->buf + input->bufstart, input->buflen);
            input->bufstart = 0;
        }
    }
}

/* Reads and drops whatever the stream has now. */
IoResult discard_available(qz_module_t *module, qz_tcp_conn_t *conn)
{
    char scratch[kDiscardChunk];
    IoResult total{0, IoStatus::Ok};
    for (;;) {
        IoResult r = conn_recv(module, conn, scratch, sizeof(scratch));
        total.bytes += r.bytes;
        total.status = r.status;
        /* A short read means the stream has nothing more now; TLS may also be waiting for the other direction. */
        if (r.status != IoStatus::Ok || r.bytes < sizeof(scratch) || conn->ssl_retry)
            return total;
    }
}

}  // namespace

extern "C" {

// A read step of a connection: it first completes a pending connect or TLS handshake, then makes
// one receive into the free end of the input buffer. The input record comes back when it holds
// unconsumed bytes, even if this call added none. NULL stands for waiting, pausing, failing and
// ending alike, and is the only result when discarding.
QZ_EXPORT qz_module_input_t *qz_tcp_read(qz_module_t *module, apr_socket_t *sock, int discard)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    if (is_brolk_terminate_req()) {
        QZ_LOG_DEBUG("qz_tcp_read() cancelled due to shutdown/restart request");
        return nullptr;
    }
    qz_tcp_conn_t *conn = nullptr;
    qz_module_input_t *input = nullptr;
    if (!qz_tcp_get_vars(module, &sock, &conn, discard ? nullptr : &input, nullptr))
        return nullptr;
    // Fetched again from the connection because a discarding call did not ask the lookup for it,
    // yet compaction and the stall flag still apply to it.
    input = conn->input;
    if (input != nullptr)
        compact_input(input);
    if (has_failed(conn)) {
        /* Its disconnect event may have been dropped (a write while paused). */
        qz_tcp_add_disconnect_event(module, conn);
        return nullptr;
    }
    if (!finish_connect(module, conn) || !do_handshake(module, conn))
        return nullptr;

    // While the module is not running, no bytes are consumed. The end of the stream is only peeked
    // at, so a peer that has gone still gets its disconnect; a live socket leaves the poll set, or
    // its waiting bytes would keep waking the loop.
    if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING) {
        int eof = 0;
        if (apr_socket_atreadeof(sock, &eof) == APR_SUCCESS && eof)
            qz_tcp_add_disconnect_event(module, conn);
        else
            poll_drop(module, sock);
        return nullptr;
    }
    // TLS waits for the other direction, so the turn passes to the write side. The flag is cleared
    // with the hand-over: if both sides left it set, read and write would post events to each
    // other and neither would reach the stream.
    if (conn->ssl_retry) {
        post_event(module, QZ_EVENT_WRITE, sock, 0);
        conn->ssl_retry = 0;
        return nullptr;
    }
    // Bytes left from before the end are still handed out. A stalled input is not: only newly
    // received bytes clear that flag below, and none can come any more.
    if (conn->read_eof) {
        if (!discard && input != nullptr && input->buflen > 0 && !input->stalled)
            return input;
        /* Its disconnect event may have been dropped (a write while paused):
         * without another one the finished connection would stay for good. */
        qz_tcp_add_disconnect_event(module, conn);
        return nullptr;
    }

    IoResult r{0, IoStatus::Ok};
    if (!discard) {
        // Compaction has already run, so the end is reached here only when unconsumed bytes fill
        // the whole buffer. The caller has to consume some before another receive has room.
        if (static_cast<uint64_t>(input->bufstart) + input->buflen >= input->bufsize) {
            QZ_LOG_DEBUG("qz_tcp_read() success (buffer full)");
            return input;
        }
        uint32_t room = input->bufsize - input->bufstart - input->buflen;
        r = conn_recv(module, conn, input->buf + input->bufstart + input->buflen, room);
        input->buflen += static_cast<uint32_t>(r.bytes);
        QZ_LOG_DEBUG("Module %s read %u bytes", module->name, static_cast<unsigned>(r.bytes));
    } else {
        r = discard_available(module, conn);
    }

    // Only received bytes count as activity, and they also give a stalled input another chance,
    // since it now holds more than when it stalled.
    if (r.bytes > 0) {
        conn->last_activity = apr_time_now();
        if (conn->input != nullptr && conn->input->stalled) {
            conn->input->stalled = 0;
            QZ_LOG_DEBUG("input un-stalled");
        }
    }
    // A close and an error are treated alike. Bytes that arrived before it in this same call are
    // still returned below.
    if (r.status != IoStatus::Ok) {
        conn->read_eof = 1;
        qz_tcp_add_disconnect_event(module, conn);
    } else if (r.bytes > 0 && conn_pending(conn)) {
        /* The rest of a record is already decrypted; the socket will not tell. */
        post_event(module, QZ_EVENT_READ, sock, 0);
    }
    if (discard || input == nullptr || input->buflen == 0)
        return nullptr;
    note_input(module->tcp, conn);
    return input;
}

// Reports each stall once: a warning at the first send that moves nothing, then one message with
// the duration at the first send that moves bytes. The sends in between stay silent because
// send_stalled is already set.
QZ_EXPORT void log_tcp_send_stall_state(qz_module_t *module, qz_tcp_conn_t *conn, size_t sent, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_ASSERT_RET(conn != NULL, );
    if (module->tcp->send_stall_detect == 0)
        return;
    if (sent == 0 && !conn->send_stalled) {
        QZ_LOG_WARNING("TCP send buffer full for %s - write blocked", peer_text(module, sock));
        conn->send_stalled = 1;
        conn->stall_start = apr_time_now();
    } else if (sent > 0 && conn->send_stalled) {
        apr_interval_time_t d = apr_time_now() - conn->stall_start;
        char elapsed[64];
        // The microseconds are padded to six digits: 2050000 gives "2.050000 seconds", where an
        // unpadded 50000 would read as 2.5.
        snprintf(elapsed, sizeof(elapsed), "%ld.%06ld seconds", static_cast<long>(apr_time_sec(d)),
                 static_cast<long>(apr_time_usec(d)));
        QZ_LOG_INFO("TCP send buffer available for %s - write resumed after %s", peer_text(module, sock), elapsed);
        conn->send_stalled = 0;
    }
}

// A write step of a connection: it completes a pending connect or handshake, then makes one send.
// The output record is returned only when it is empty and can be refilled; NULL means that bytes
// still wait or that the connection cannot be written now.
QZ_EXPORT qz_module_output_t *qz_tcp_write(qz_module_t *module, apr_socket_t *sock, int discard)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_t *tcp = module->tcp;
    if (sock != nullptr && qz_tcp_get_listener(sock) != nullptr) {
        QZ_ASSERT(qz_tcp_get_listener(sock) == NULL);
        return nullptr;
    }
    qz_tcp_conn_t *conn = nullptr;
    qz_module_output_t *output = nullptr;
    if (!qz_tcp_get_vars(module, &sock, &conn, nullptr, discard ? nullptr : &output)) {
        /* A reconnect postponed until records wait resumes now. A server
         * transport has nothing to reconnect: that would be a second listen. */
        qz_tcp_hostlist_t *hl = first_hostlist(tcp);
        if (tcp->reconnect_on_data == 1 && hl != nullptr && !hl->reconnect_pending && tcp->listeners.first == nullptr)
            qz_tcp_add_reconnect_event(module, 0, 0);
        return nullptr;
    }
    if (has_failed(conn)) {
        qz_tcp_add_disconnect_event(module, conn);
        return nullptr;
    }
    if (!finish_connect(module, conn) || !do_handshake(module, conn))
        return nullptr;
    if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING) {
        poll_drop(module, sock);
        return nullptr;
    }
    if (conn->ssl_retry) {
        post_event(module, QZ_EVENT_READ, sock, 0);
        conn->ssl_retry = 0;
        return nullptr;
    }
    if (conn->write_eof || discard)
        return nullptr;
    // An empty record goes straight back, without a send and without touching the poll mask.
    output = conn->output;
    if (output->buflen == 0)
        return output;

    IoResult r = conn_send(module, conn, output->buf + output->bufstart, output->buflen);
    size_t sent = r.bytes;
    output->buflen -= sent;
    // A partial send only advances the start: of 1000 bytes at 0, sending 300 leaves 700 at 300.
    // Once all are out the start returns to 0, so the full buffer is available again.
    output->bufstart = output->buflen == 0 ? 0 : output->bufstart + sent;
    if (sent > 0)
        conn->last_activity = apr_time_now();
    if (r.status != IoStatus::Ok) {
        conn->write_eof = 1;
        qz_tcp_add_disconnect_event(module, conn);
        return nullptr;
    }
    // Runs after the status check, so a send that failed is not reported as a stall.
    log_tcp_send_stall_state(module, conn, sent, sock);
    if (output->buflen > 0) {
        poll_set(module, sock, conn->ssl_retry ? QZ_TCP_POLL_READ_WRITE : poll_output_waits(conn));
        return nullptr;
    }
    // Writability is no longer polled for, as a socket with free send space would report it at
    // every poll.
    poll_set(module, sock, QZ_TCP_POLL_READ);
    return output;
}

QZ_EXPORT qz_module_input_t *qz_tcp_get_input(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_module_input_t *input = nullptr;
    if (!qz_tcp_get_vars(module, &sock, nullptr, &input, nullptr))
        return nullptr;
    return input;
}

// Returns the output record with room for size more bytes behind its data, moving the data or
// growing the buffer as needed. Growth replaces the record, so pointers to the earlier one must
// not be used after this call. A size of 0 just looks the record up.
QZ_EXPORT qz_module_output_t *qz_tcp_get_output(qz_module_t *module, apr_socket_t *sock, uint64_t size)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_conn_t *conn = nullptr;
    qz_module_output_t *output = nullptr;
    if (!qz_tcp_get_vars(module, &sock, &conn, nullptr, &output))
        return nullptr;
    if (size == 0)
        return output;
    // The first comparison keeps the unsigned subtraction from wrapping.
    if (output->bufsize >= output->buflen && output->bufsize - output->buflen >= size) {
        if (output->bufstart != 0) {
            if (output->buflen > 0)
                memmove(output->buf, output->buf + output->bufstart, output->buflen);
            output->bufstart = 0;
        }
        QZ_ASSERT(QZ_BUFFER_AVAIL(output) >= size);
        return output;
    }
    uint64_t increment;
    if (module->type == QZ_MODULE_TYPE_INPUT)
        increment = module->input.bufsize;
    else if (module->type == QZ_MODULE_TYPE_OUTPUT)
        increment = module->output_bufsize;
    else
        increment = QZ_DEFAULT_BUFSIZE;
    QZ_ASSERT_RET(increment > 0, nullptr);
    uint64_t need = static_cast<uint64_t>(output->buflen) + size;
    // Checked in order: the sum wrapped, the rounded product would wrap 64 bits, or it exceeds
    // what size_t can hold. The last product is evaluated only once the second test has ruled out
    // its overflow.
    if (need < size || need / increment + 1 > UINT64_MAX / increment || (need / increment + 1) * increment > SIZE_MAX)
        QZ_THROW(APR_ENOMEM, "output buffer of %" PRIu64 " bytes requested", need);
    // Rounds up to a multiple of the increment that is strictly greater than need: with an
    // increment of 1000, a need of 1100 gives 2000, and 2000 gives 3000.
    size_t newsize = static_cast<size_t>((need / increment + 1) * increment);
    apr_pool_t *sock_pool = apr_socket_pool_get(conn->sock);
    // A child of the socket's pool, so the grown buffer goes away with the socket at the latest.
    apr_pool_t *pool = qz_pool_create_child(sock_pool);
    qz_module_output_t *grown = qz_module_output_new_ex(module, pool, newsize);
    if (output->buflen > 0)
        memcpy(grown->buf, output->buf + output->bufstart, output->buflen);
    grown->bufstart = 0;
    grown->buflen = output->buflen;
    grown->data = output->data;
    /* The old record's pool goes with it, or every growth would stay until the connection closes. */
    apr_pool_t *old_parent = output->pool != nullptr ? apr_pool_parent_get(output->pool) : nullptr;
    qz_module_output_free(output);
    // Only a pool directly below the socket's pool is destroyed, such as the one an earlier growth
    // created. The socket's pool itself is spared, because destroying it would take the live
    // connection with it.
    if (old_parent != nullptr && old_parent != sock_pool && apr_pool_parent_get(old_parent) == sock_pool)
        apr_pool_destroy(old_parent);
    conn->output = grown;
    QZ_ASSERT(QZ_BUFFER_AVAIL(grown) >= size);
    return grown;
}

QZ_EXPORT int qz_tcp_conn_is_read_eof(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, 1);
    QZ_ASSERT_RET(module->tcp != NULL, 1);
    qz_tcp_conn_t *conn = nullptr;
    // A socket without a connection counts as ended, so callers do not wait for input from it.
    if (!qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return 1;
    return conn->read_eof;
}

QZ_EXPORT int qz_tcp_conn_is_write_eof(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, 1);
    QZ_ASSERT_RET(module->tcp != NULL, 1);
    qz_tcp_conn_t *conn = nullptr;
    if (!qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return 1;
    return conn->write_eof;
}

QZ_EXPORT qz_bool_t qz_tcp_probe_input_protocol(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    // Looks only at bytes already buffered; nothing is received here, so a read has to come first.
    qz_module_input_t *input = qz_tcp_get_input(module, sock);
    QZ_ASSERT_RET(input != NULL, FALSE);
    /* The first unconsumed byte is where a record would start. */
    return qz_ssl_probe_tls_record(input->buf + input->bufstart, input->buflen);
}

}  // extern "C"
