/*
 * The byte stream of a connection: one receive, one send and the pending check,
 * the same for TCP and TLS, so that the read and write paths never branch on
 * TLS; and the TLS object's creation and handshake.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include "qz/ssl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509.h>

using namespace qz::net;

namespace {

// Marks the connection as ended by the peer, but only with reconnect_on_data set to 1; otherwise
// the flag stays as it was.
void note_closed_by_remote(qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    if (tcp->reconnect_on_data == 1)
        conn->closed_by_remote = 1;
}

// Sorts read errors into a lost peer, which conn_recv reports as Closed with a warning at most,
// and real failures. Plain errno values can be compared directly because APR passes them through
// on Unix; APR_EOF is the peer's orderly close.
bool is_peer_closed_status(apr_status_t rv)
{
    switch (rv) {
    case ECONNREFUSED:
    case ECONNABORTED:
    case EPROTO:
    case ECONNRESET:
    case ETIMEDOUT:
    case APR_TIMEUP:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case APR_EOF:
        return true;
    default:
        return false;
    }
}

// The TLS calls take a 32-bit length, so larger buffers are cut: 3221225472 bytes become
// 2147483647. The remainder is left for a later call, which the caller sees as a short read or
// write.
int32_t tls_size(size_t len)
{
    return len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(len);
}

/* One TLS read or write; the OpenSSL code (0 when done), -1 when it threw (logged). */
template <typename Buf, typename Call>
int tls_step(Call call, SSL *ssl, Buf buf, size_t len, size_t *done)
{
    // Goes in as the space or data available and comes back as the bytes really moved.
    int32_t size = tls_size(len);
    int code = 0;
    QZ_TRY
    {
        code = call(ssl, buf, &size);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        code = -1;
        // After a throw the variable may still hold the requested length, which would be taken for
        // transferred bytes.
        size = 0;
    }
    QZ_END_TRY;
    *done = size > 0 ? static_cast<size_t>(size) : 0;
    // Callers advance their buffers by this count, so it must never exceed what they offered.
    if (*done > len)
        *done = len;
    return code;
}

// Logs cipher, protocol and peer of a finished handshake. The address fields start as "Unknown"
// and are filled one by one, so a failed lookup is logged as an error and the entry still goes out
// with whatever was known by then.
void log_tls_handshake_info(qz_tcp_conn_t *conn)
{
    const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->ssl);
    if (cipher == nullptr)
        return;
    const char *cipher_name = SSL_CIPHER_get_name(cipher);
    const char *protocol = SSL_get_version(conn->ssl);
    char remote_ip[64] = "Unknown";
    char remote_port[16] = "Unknown";
    char local_port[16] = "Unknown";
    if (conn->sock != nullptr) {
        QZ_TRY
        {
            char ip[64];
            apr_sockaddr_t *peer = remote_addr(conn->sock, ip, sizeof(ip), "couldn't get IP of remote socket");
            copy_ip(remote_ip, ip);
            snprintf(remote_port, sizeof(remote_port), "%u", static_cast<unsigned>(peer->port));
            apr_sockaddr_t *local = nullptr;
            QZ_CHECKERR_MSG(apr_socket_addr_get(&local, APR_LOCAL, conn->sock), "couldn't get info on local socket");
            snprintf(local_port, sizeof(local_port), "%u", static_cast<unsigned>(local->port));
        }
        QZ_CATCH(e)
        {
            QZ_LOG_ERROR("%s", qz_exception_get_message(e, 0));
        }
        QZ_END_TRY;
    }
    qz_log_tag(qz_log_tags("RemoteIP", remote_ip, "RemotePort", remote_port, "LocalPort", local_port, "Cipher",
                           cipher_name != nullptr ? cipher_name : "Unknown", "Protocol",
                           protocol != nullptr ? protocol : "Unknown", nullptr, nullptr),
               0, QZ_LOGLEVEL_INFO, QZ_LOGMODULE, "SSL handshake successful");
}

}  // namespace

namespace qz::net {

// Creates the TLS object on the connection's socket and fixes its role, without exchanging any
// data yet. The name is used for client connections only. Throws when the object cannot be
// created, so afterwards conn->ssl is set.
void conn_attach_tls(qz_tcp_t *tcp, qz_tcp_conn_t *conn, bool server, const char *name)
{
    // The shared context is initialised on the first connection that needs it; ssl_ready is set
    // only afterwards, so an initialisation that throws is tried again with the next connection.
    if (!tcp->ssl_ready) {
        qz_ssl_library_ctx_init(tcp->ssl_ctx);
        tcp->ssl_ready = 1;
    }
    conn->ssl = qz_ssl_from_socket_ex(tcp->ssl_ctx, conn->sock, 0, server ? nullptr : name);
    QZ_ASSERT(conn->ssl != NULL);
    if (conn->ssl == nullptr)
        QZ_THROW(0, "couldn't create the TLS object of the connection");
    /* Output buffers move and shrink between attempts. */
    SSL_set_mode(conn->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // SSL_do_handshake needs to know the side beforehand: a server waits for the peer's hello, a
    // client sends its own.
    if (server)
        SSL_set_accept_state(conn->ssl);
    else
        SSL_set_connect_state(conn->ssl);
}

// Reads once and returns the byte count with a status. Ok with 0 bytes means that nothing is
// available now, not that the stream has ended; the end is reported as Closed and other errors as
// Failed.
IoResult conn_recv(qz_module_t *module, qz_tcp_conn_t *conn, char *buf, size_t len)
{
    qz_tcp_t *tcp = module->tcp;
    apr_socket_t *sock = conn->sock;
    if (conn->ssl == nullptr) {
        apr_size_t got = len;
        apr_status_t rv = apr_socket_recv(sock, buf, &got);
        if (got > len)
            got = len;
        // EAGAIN is the normal answer of an empty non-blocking socket and must not close the
        // connection.
        if (rv == APR_SUCCESS || APR_STATUS_IS_EAGAIN(rv))
            return {got, IoStatus::Ok};
        if (is_peer_closed_status(rv)) {
            if (qz_tcp_lifecycle_log_enabled(module))
                qz_log_aprerror(rv, QZ_LOGLEVEL_WARNING, QZ_LOGMODULE, "TCP connection closed from %s",
                                peer_text(module, sock));
            note_closed_by_remote(tcp, conn);
            return {got, IoStatus::Closed};
        }
        qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "Module %s couldn't read from socket", module->name);
        return {got, IoStatus::Failed};
    }
    size_t got = 0;
    int code = tls_step<char *>(qz_ssl_read, conn->ssl, buf, len, &got);
    switch (code) {
    case 0:
        return {got, IoStatus::Ok};
    case -1:
        note_closed_by_remote(tcp, conn);
        return {got, IoStatus::Closed};
    // TLS may have to send protocol data before it can go on reading. The socket is therefore also
    // polled for writing, and ssl_retry records that an operation waits for the opposite
    // direction.
    case SSL_ERROR_WANT_WRITE:
        QZ_LOG_DEBUG("WANT_WRITE during SSL read");
        conn->ssl_retry = 1;
        poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        return {got, IoStatus::Ok};
    case SSL_ERROR_WANT_READ:
        QZ_LOG_DEBUG("WANT_READ during SSL read");
        poll_set(module, sock, reqevents_with_read(sock));
        return {got, IoStatus::Ok};
    case SSL_ERROR_ZERO_RETURN:
        QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "remote closed socket during SSL read");
        note_closed_by_remote(tcp, conn);
        return {got, IoStatus::Closed};
    default:
        QZ_LOG_ERROR("couldn't read from SSL socket");
        return {got, IoStatus::Failed};
    }
}

// Sends once and may take only part of the buffer, or nothing, and still return Ok. The caller has
// to keep the unsent rest; when the socket is full, the poll set has already been changed to
// report when sending can go on.
IoResult conn_send(qz_module_t *module, qz_tcp_conn_t *conn, const char *buf, size_t len)
{
    apr_socket_t *sock = conn->sock;
    if (conn->ssl == nullptr) {
        apr_size_t sent = len;
        apr_status_t rv = apr_socket_send(sock, buf, &sent);
        if (sent > len)
            sent = len;
        if (rv == APR_SUCCESS)
            return {sent, IoStatus::Ok};
        if (APR_STATUS_IS_EAGAIN(rv) || APR_STATUS_IS_EINPROGRESS(rv)) {
            poll_set(module, sock, poll_output_waits(conn));
            return {sent, IoStatus::Ok};
        }
        qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "send failed");
        return {sent, IoStatus::Failed};
    }
    size_t sent = 0;
    int code = tls_step<const char *>(qz_ssl_write, conn->ssl, buf, len, &sent);
    switch (code) {
    case 0:
        return {sent, IoStatus::Ok};
    case -1:
        return {sent, IoStatus::Failed};
    case SSL_ERROR_WANT_WRITE:
        QZ_LOG_DEBUG("WANT_WRITE during SSL write");
        poll_set(module, sock, poll_output_waits(conn));
        return {sent, IoStatus::Ok};
    // The counterpart of the read case: this write cannot continue until data from the peer has
    // arrived, so it is reading that has to be polled for.
    case SSL_ERROR_WANT_READ:
        QZ_LOG_DEBUG("WANT_READ during SSL write");
        conn->ssl_retry = 1;
        poll_set(module, sock, reqevents_with_read(sock));
        return {sent, IoStatus::Ok};
    case SSL_ERROR_ZERO_RETURN:
        QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "remote closed socket during SSL write");
        note_closed_by_remote(module->tcp, conn);
        return {sent, IoStatus::Closed};
    default:
        /* Left open, the connection would hang with its output. */
        QZ_LOG_ERROR("couldn't write to SSL socket");
        return {sent, IoStatus::Failed};
    }
}

// Bytes that OpenSSL has already decrypted are no longer in the socket, so polling does not
// announce them. If a read takes 4096 bytes of a 16384-byte record, 12288 remain here and must be
// fetched without waiting for the poll. Always false for plain TCP.
bool conn_pending(const qz_tcp_conn_t *conn)
{
    return conn->ssl != nullptr && SSL_pending(conn->ssl) > 0;
}

// True while the TLS handshake is still to be completed. tls_up is tested first because it stays
// set after a success, even when OpenSSL stops reporting the handshake as finished. The cast
// requires that the connection is the start of a conn_state_t.
bool conn_handshaking(const qz_tcp_conn_t *conn)
{
    return conn->ssl != nullptr && !reinterpret_cast<const conn_state_t *>(conn)->tls_up &&
           !SSL_is_init_finished(conn->ssl);
}

// Advances the handshake by one step. Returns 1 when data may flow, which includes plain TCP and a
// handshake finished earlier. 0 means either that it waits for the socket or that the connection
// was given up through fail_conn.
int do_handshake(qz_module_t *module, qz_tcp_conn_t *conn)
{
    SSL *ssl = conn->ssl;
    /* Once a session has failed OpenSSL no longer reports its handshake as finished; the next read
     * or write reports that failure, and no new handshake may start on it. */
    if (ssl == nullptr || state_of(conn)->tls_up || SSL_is_init_finished(ssl))
        return 1;
    QZ_LOG_DEBUG("doing handshake");
    // OpenSSL keeps errors in a queue per thread. One left by another connection could make the
    // check after this call misjudge a harmless wait as a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    apr_socket_t *sock = conn->sock;
    if (rc == 1) {
        state_of(conn)->tls_up = 1;
        // For an input module the peer's certificate supplies the input name: a subject ending in
        // CN=host1 gives "host1" followed by the peer address in parentheses. Without a
        // certificate or a CN the name stays unchanged.
        if (conn->input != nullptr) {
            X509 *cert = SSL_get1_peer_certificate(ssl);
            if (cert != nullptr) {
                char subject[512];
                X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
                // SSL_get1_peer_certificate hands over a reference of its own, which has to be
                // released; the subject is already copied to the local buffer.
                X509_free(cert);
                const char *cn = strstr(subject, "CN=");
                if (cn != nullptr) {
                    char ip[64] = "";
                    apr_sockaddr_t *peer = nullptr;
                    if (apr_socket_addr_get(&peer, APR_REMOTE, sock) == APR_SUCCESS)
                        apr_sockaddr_ip_getbuf(ip, sizeof(ip), peer);
                    char name[256];
                    snprintf(name, sizeof(name), "%s (%s)", cn + 3, ip);
                    qz_module_input_name_set(conn->input, name);
                }
            }
        }
        QZ_LOG_DEBUG("handshake successful");
        if (module->tcp->tls_connect_log)
            log_tls_handshake_info(conn);
        // The handshake may have left the socket polled for writing too, so the poll set is put
        // right here: reading only for a running module, and nothing at all for one that is not
        // running.
        if (qz_module_get_status(module) == QZ_MODULE_STATUS_RUNNING)
            poll_set(module, sock, QZ_TCP_POLL_READ);
        else
            poll_drop(module, sock);
        // Output could not be sent during the handshake, so the module is told to look for waiting
        // data now.
        if (module->type == QZ_MODULE_TYPE_OUTPUT)
            qz_module_data_available(module);
        return 1;
    }
    bool drop = false;
    QZ_TRY
    {
        int code = qz_ssl_check_io_error(ssl, rc);
        if (code == SSL_ERROR_WANT_WRITE) {
            QZ_LOG_DEBUG("WANT_WRITE during SSL handshake");
            poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        } else if (code == SSL_ERROR_WANT_READ) {
            QZ_LOG_DEBUG("WANT_READ during SSL handshake");
            poll_set(module, sock, QZ_TCP_POLL_READ);
        }
        if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
            /* A peer that stalls the handshake would hold its connection and TLS state for good. */
            apr_time_t deadline = state_of(conn)->handshake_deadline;
            // A deadline of 0 means none. It is checked only when this step has ended in another
            // wait, so a handshake that completes late is still accepted.
            if (deadline != 0 && apr_time_now() >= deadline) {
                QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_WARNING,
                                 "SSL handshake with %s not finished within %ld seconds, closing the connection",
                                 peer_text(module, sock),
                                 static_cast<long>(apr_time_sec(state_of(module->tcp)->connect_timeout)));
                drop = true;
            }
        } else if (code == SSL_ERROR_ZERO_RETURN) {
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "remote socket was closed during SSL handshake");
            drop = true;
        } else {
            QZ_LOG_ERROR("SSL handshake failed (error code: %d)", code);
            drop = true;
        }
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        drop = true;
    }
    QZ_END_TRY;
    // The cases above only set the flag, so that the connection is given up in one place, after
    // the exception block has ended.
    if (drop)
        fail_conn(module, conn);
    return 0;
}

}  // namespace qz::net
