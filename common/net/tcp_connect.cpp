/*
 * Client connect: the host list's current address (or the next one it
 * resolves), an optional fixed local port, TLS in client state with the
 * server's name. The connect never blocks the event loop: it is started
 * non-blocking and completed when the socket turns writable, or fails at the
 * connect timeout; either failure gives up the address and schedules a
 * reconnect with fail-over.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include "qz/ssl.h"

#include <apr_portable.h>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

using namespace qz::net;

namespace {

/* The server name a client sends and checks: the context's SNI setting, else the host's name
 * unless that is the literal address (then the TLS code checks the address itself). */
const char *server_name(const qz_tcp_t *tcp, const qz_tcp_host_t *host)
{
    if (tcp->ssl_ctx->conf.sni != nullptr && tcp->ssl_ctx->conf.sni[0] != '\0')
        return tcp->ssl_ctx->conf.sni;
    if (host->current_sa != nullptr && strcmp(host->hostname, host->current_sa->ip) == 0)
        return nullptr;
    return host->hostname;
}

void bind_local_port(qz_module_t *module, apr_socket_t *sock, apr_sockaddr_t *target, uint16_t port, apr_pool_t *pool)
{
    const char *any = target->family == APR_INET6 ? "::" : "0.0.0.0";
    apr_sockaddr_t *local = nullptr;
    if (apr_sockaddr_info_get(&local, any, APR_UNSPEC, port, 0, pool) != APR_SUCCESS || local == nullptr)
        QZ_THROW(0, "apr_sockaddr_info failed for %s:%u", any, static_cast<unsigned>(port));
    if (target->family == APR_INET6)
        set_v6only(module, sock, "couldn't set IPV6_V6ONLY on connecting socket");
    QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_REUSEADDR, 1), "couldn't set SO_REUSEADDR on connecting socket");
    QZ_CHECKERR_MSG(apr_socket_bind(sock, local), "couldn't bind connecting socket to %s:%u", any,
                    static_cast<unsigned>(port));
}

/* The TCP connection is up: keep-alive, TLS in client state, counters, and the poll mask. Throws
 * only before the connection counts as established. */
void established(qz_module_t *module, qz_tcp_conn_t *conn)
{
    qz_tcp_t *tcp = module->tcp;
    apr_socket_t *sock = conn->sock;
    QZ_LOG_DEBUG("connect succeeded");
    QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_KEEPALIVE, 1), "couldn't set TCP_KEEPALIVE on connecting socket");
    qz_tcp_host_t *host = conn->host;
    if (tcp->ssl_ctx != nullptr && !host->no_ssl)
        conn_attach_tls(tcp, conn, false, server_name(tcp, host));
    state_of(conn)->connecting = 0;
    QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "tcp connection established with %s", peer_text(module, sock));
    if (host->current_sa != nullptr)
        host->current_sa->reconnect_interval = 0;
    on_tcp_connection_established(module, tcp, conn);
    if (conn->ssl != nullptr) {
        /* The handshake starts at once. */
        poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        post_event(module, QZ_EVENT_WRITE, sock, 0);
        arm_handshake_deadline(module, conn);
    } else {
        bool pending = conn->output != nullptr && conn->output->buflen > 0;
        poll_set(module, sock, pending ? QZ_TCP_POLL_READ_WRITE : QZ_TCP_POLL_READ);
    }
}

/* A connect that failed after it was started gives up its address as one that failed at once; the
 * caller of the read or write still holds the connection, so its disconnect event closes it and
 * schedules the reconnect. rv 0: the reason is logged already. */
void connect_failed(qz_module_t *module, qz_tcp_conn_t *conn, apr_status_t rv)
{
    qz_tcp_hostlist_t *hostlist = conn->hostlist;
    if (rv != APR_SUCCESS)
        qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "couldn't connect to %s", peer_text(module, conn->sock));
    hostlist->sa = nullptr;
    if (hostlist->current_host != nullptr)
        qz_tcp_set_last_connect(hostlist);
    fail_conn(module, conn);
}

/* The connect's outcome so far: APR_SUCCESS, APR_EINPROGRESS while it waits, or the error. */
apr_status_t connect_status(apr_socket_t *sock)
{
    apr_os_sock_t fd = -1;
    apr_status_t rv = apr_os_sock_get(&fd, sock);
    if (rv != APR_SUCCESS)
        return rv;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    if (n == 0)
        return APR_EINPROGRESS;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

}  // namespace

namespace qz::net {

int finish_connect(qz_module_t *module, qz_tcp_conn_t *conn)
{
    if (has_failed(conn))
        return 0;
    if (!is_connecting(conn))
        return 1;
    apr_status_t rv = connect_status(conn->sock);
    if (rv == APR_EINPROGRESS) {
        if (apr_time_now() < state_of(conn)->connect_deadline) {
            poll_set(module, conn->sock, APR_POLLOUT);
            return 0;
        }
        rv = APR_TIMEUP;
    }
    if (rv == APR_SUCCESS) {
        bool ok = true;
        QZ_TRY
        {
            established(module, conn);
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, NULL);
            ok = false;
        }
        QZ_END_TRY;
        if (ok)
            return 1;
    }
    connect_failed(module, conn, rv);
    return 0;
}

apr_socket_t *end_connect_attempt(qz_module_t *module, qz_tcp_hostlist_t *hostlist, apr_socket_t *sock)
{
    if (hostlist->current_host != nullptr)
        qz_tcp_set_last_connect(hostlist);
    if (sock == nullptr)
        qz_tcp_add_reconnect_event_ex(module, hostlist, 0, nullptr, 1);
    return sock;
}

void rearm_connect(qz_module_t *module, qz_tcp_conn_t *conn)
{
    poll_set(module, conn->sock, APR_POLLOUT);
    apr_interval_time_t left = state_of(conn)->connect_deadline - apr_time_now();
    post_event(module, QZ_EVENT_WRITE, conn->sock, left > 0 ? left : 0);
}

}  // namespace qz::net

extern "C" {

QZ_EXPORT apr_socket_t *qz_tcp_connect_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    QZ_ASSERT_RET(QZ_DLIST_EMPTY(&(hostlist->active_hosts)) == FALSE, nullptr);
    qz_tcp_t *tcp = module->tcp;
    QZ_LOG_DEBUG("qz_tcp_connect");
    /* A second connect (a start event and a reconnect event both firing) would leave two
     * connections writing the same queue; the one there is stays the only one. */
    for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr; c = c->link.next) {
        if (c->hostlist == hostlist) {
            QZ_LOG_DEBUG("already connected or connecting to %s", peer_text(module, c->sock));
            return c->sock;
        }
    }
    hostlist->reconnect_pending = 0;

    apr_socket_t *result = nullptr;
    qz_tcp_conn_t *started = nullptr;
    pool_guard pool;
    QZ_TRY
    {
        if (hostlist->sa == nullptr)
            hostlist->sa = qz_tcp_resolve_next_address(tcp, hostlist, 1);
        qz_tcp_host_t *host = hostlist->current_host;
        QZ_ASSERT(host != NULL);
        if (host == nullptr || hostlist->sa == nullptr)
            QZ_THROW(0, "couldn't resolve any of the configured hosts");
        pool.reset(qz_pool_create_child(tcp->pool));
        apr_sockaddr_t *target = nullptr;
        QZ_CHECKERR_MSG(apr_sockaddr_info_copy(&target, hostlist->sa, pool.get()), "could not copy sockaddr");
        apr_socket_t *sock = nullptr;
        QZ_CHECKERR_MSG(apr_socket_create(&sock, target->family, SOCK_STREAM, APR_PROTO_TCP, pool.get()),
                        "couldn't create connecting socket");
        /* Non-blocking from the start: the loop never waits for a peer that does not answer. */
        QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_NONBLOCK, 1), "couldn't set SO_NONBLOCK on connecting socket");
        QZ_CHECKERR_MSG(apr_socket_timeout_set(sock, 0), "couldn't set socket timeout on connecting socket");
        if ((tcp->flags & QZ_TCP_FLAG_NODELAY) != 0)
            QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_TCP_NODELAY, 1),
                            "couldn't set TCP_NODELAY on connecting socket");
        if (hostlist->local_port != 0)
            bind_local_port(module, sock, target, hostlist->local_port, pool.get());
        const char *peer = qz_tcp_get_remote_conn_str_ex(module, hostlist, nullptr);
        QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "connecting to %s", peer);
        apr_status_t rv = apr_socket_connect(sock, target);
        if (rv != APR_SUCCESS && !APR_STATUS_IS_EINPROGRESS(rv))
            QZ_THROW(rv, "couldn't connect to %s", peer);

        qz_tcp_conn_t *conn = new_conn(tcp, pool.get(), sock);
        conn->host = host;
        conn->hostlist = hostlist;
        conn->last_activity = apr_time_now();
        conn_state_t *state = state_of(conn);
        state->connecting = 1;
        state->connect_deadline = apr_time_now() + state_of(tcp)->connect_timeout;
        QZ_CHECKERR_MSG(apr_socket_data_set(sock, conn, QZ_TCP_SOCKET_CONNECTION_KEY, nullptr),
                        "couldn't set data on connecting socket");
        pool.release();
        QZ_DLIST_INSERT_TAIL(&tcp->connections, conn, link);
        started = conn;
        result = sock;
        if (rv == APR_SUCCESS) {
            established(module, conn);
        } else {
            rearm_connect(module, conn);
        }
    }
    QZ_CATCH(e)
    {
        pool.reset();
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        if (started != nullptr) {
            apr_socket_t *sock = started->sock;
            unlink_conn(tcp, started);
            poll_drop(module, sock);
            destroy_socket(tcp, sock, started);
        }
        result = nullptr;
        hostlist->sa = nullptr;
    }
    QZ_END_TRY;
    return end_connect_attempt(module, hostlist, result);
}

QZ_EXPORT apr_socket_t *qz_tcp_connect(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    return qz_tcp_connect_ex(module, hostlist);
}

}  // extern "C"
