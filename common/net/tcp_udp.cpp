/*
 * UDP and raw UDP on the transport: listeners on every resolved address, a
 * client socket (plain UDP, or a raw IPv4 socket whose sender writes the IP
 * and UDP headers itself, with a reserved UDP port as its source), datagram
 * receipt with the sender's address, and the sender checks against the allow
 * and block lists, each refused sender logged at most once an hour.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include <apr_portable.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qz::net;

namespace {

/* What a UDP listening socket carries under its data key. */
struct udp_lsnr_rec {
    // Its pool is the parent of the input's pool, so the input made in udp_input goes away
    // together with the listening socket.
    apr_socket_t *sock;
    qz_module_input_t *input; /* made on the first datagram */
    apr_sockaddr_t *from;     /* the sender of the datagram in input */
    char *from_str;           /* its IP text (64 bytes) */
};

// Opens one listener for the address now in hostlist->sa; listen_every_address is given this
// function as its callback. A throw inside is caught and logged here, so a failed address looks to
// the caller like any other return.
void udp_listen_current_sa(qz_module_t *module, qz_tcp_hostlist_t *hostlist)
{
    qz_tcp_t *tcp = module->tcp;
    QZ_LOG_DEBUG("qz_udp_listen_current_sa");
    qz_tcp_host_t *host = hostlist->current_host;
    QZ_ASSERT_RET(host != NULL, );
    QZ_ASSERT_RET(host->current_sa != NULL, );
    QZ_ASSERT_RET(hostlist->sa != NULL, );
    // Socket, bind address, listener entry and data record share this pool. The guard owns it
    // until pool.release(), after which the pool must live as long as the entry in tcp->listeners.
    pool_guard pool = qz::child_pool(tcp->pool);
    QZ_TRY
    {
        apr_sockaddr_t *sa = hostlist->sa;
        uint16_t port = host_port(tcp, host);
        qz_string_t *endpoint = qz_string_pooled_create_throw(pool.get(), "", 0);
        qz_tcp_format_endpoint(endpoint, sa->family, host->hostname, host->current_sa->ip, port);

        apr_socket_t *sock = open_listen_socket(tcp, sa->family, SOCK_DGRAM, APR_PROTO_UDP, pool.get(), "udp");
        if (sa->family == APR_INET6)
            set_v6only(module, sock, "couldn't set IPV6_V6ONLY on listening socket");
        if ((tcp->flags & QZ_TCP_FLAG_REUSEADDR) != 0) {
            apr_os_sock_t fd;
            QZ_CHECKERR_MSG(apr_os_sock_get(&fd, sock), "couldn't get fd of udp socket");
            int one = 1;
            // Has to come before the bind, because that is when the kernel looks for a conflicting
            // address.
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
                QZ_THROW(errno, "couldn't set SO_REUSEADDR on udp socket");
        }
        if ((tcp->flags & QZ_TCP_FLAG_EXCLUSIVEADDRUSE) != 0)
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "SO_EXCLUSIVEADDRUSE was enabled by '%s' but is not supported",
                             module->name);
        apr_sockaddr_t *bind_sa = nullptr;
        QZ_CHECKERR_MSG(apr_sockaddr_info_copy(&bind_sa, sa, pool.get()), "could not copy sockaddr");
        QZ_CHECKERR_MSG(apr_socket_bind(sock, bind_sa), "couldn't bind listening socket to %s", endpoint->buf);
        if (tcp->socket_buf_size != 0)
            QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_RCVBUF, static_cast<apr_int32_t>(tcp->socket_buf_size)),
                            "couldn't set SO_RCVBUF on udp socket");

        auto *lsnr = static_cast<qz_tcp_lsnr_t *>(apr_pcalloc(pool.get(), sizeof(qz_tcp_lsnr_t)));
        lsnr->sock = sock;
        lsnr->hostname = host->hostname;
        lsnr->port = port;
        copy_ip(lsnr->ip, host->current_sa->ip);
        auto *rec = static_cast<udp_lsnr_rec *>(apr_pcalloc(pool.get(), sizeof(udp_lsnr_rec)));
        rec->sock = sock;
        QZ_CHECKERR_MSG(apr_socket_data_set(sock, rec, QZ_UDP_SOCKET_LISTENER_KEY, nullptr),
                        "couldn't set data on udp socket");
        pool.release();
        QZ_DLIST_INSERT_TAIL(&tcp->listeners, lsnr, link);
        poll_set(module, sock, APR_POLLIN);
        QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "listening on %s", endpoint->buf);
    }
    QZ_CATCH(e)
    {
        // If the throw came before the release, this takes down everything built so far in one go,
        // and no half-made listener has reached tcp->listeners.
        pool.reset();
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
}

/* Binds a client socket to the any-address with the host list's local port (0: the system's choice)
 * and writes the port it got back into the host list. */
void udp_bind_local(qz_module_t *module, qz_tcp_hostlist_t *hostlist, apr_pool_t *pool, apr_socket_t *sock)
{
    // The family comes from the resolved target, so hostlist->sa must be set before this is
    // called. A local address of the other family could not be used with the socket.
    bool v6 = hostlist->sa->family == APR_INET6;
    const char *any = v6 ? "::" : "0.0.0.0";
    int port = hostlist->local_port;
    apr_sockaddr_t *local = nullptr;
    if (apr_sockaddr_info_get(&local, any, APR_UNSPEC, static_cast<apr_port_t>(port), 0, pool) != APR_SUCCESS ||
        local == nullptr)
        QZ_THROW(0, "apr_sockaddr_info failed for %s:%d", any, port);
    // Must happen before the bind: the kernel refuses to change IPV6_V6ONLY on a socket that
    // already has its address.
    if (v6)
        set_v6only(module, sock, "couldn't set IPV6_V6ONLY on udp socket");
    QZ_CHECKERR_MSG(apr_socket_bind(sock, local), "couldn't bind udp socket to %s:%d", any, port);
    apr_sockaddr_t *bound = nullptr;
    QZ_CHECKERR_MSG(apr_socket_addr_get(&bound, APR_LOCAL, sock),
                    "apr_socket_addr_get failed while trying to get a system-allocated UDP port");
    // With local_port 0 the system may pick, say, 40112; that number is stored here, and the next
    // connect on this host list asks for 40112 instead of 0 unless the field is changed in
    // between.
    hostlist->local_port = static_cast<uint16_t>(bound->port);
}

/* An IPv4 raw socket with header inclusion, as an APR socket in pool. */
apr_socket_t *raw_socket(const apr_sockaddr_t *target, apr_pool_t *pool)
{
    // The socket below is AF_INET and IP_HDRINCL is an IPv4 option, so an IPv6 target is turned
    // away before any descriptor exists.
    if (target->family != APR_INET)
        QZ_THROW(0, "raw UDP supports IPv4 destinations only");
    // Until APR takes it over, this is a bare descriptor that no pool knows of, so each failure
    // path below has to close it by hand.
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0)
        QZ_THROW(errno, "couldn't create raw socket");
    int one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof(one)) != 0) {
        // Saved first, since close() may overwrite errno and the exception would then carry the
        // wrong cause.
        int err = errno;
        close(fd);
        QZ_THROW(err, "setscokopt(IP_HDRINCL) failed");
    }
    apr_os_sock_info_t info;
    // The zeroed local and remote fields tell APR that neither address is known, so a later query
    // for the local address asks the kernel.
    memset(&info, 0, sizeof(info));
    info.os_sock = &fd;
    info.family = APR_INET;
    info.type = SOCK_RAW;
    info.protocol = IPPROTO_RAW;
    apr_socket_t *sock = nullptr;
    if (apr_os_sock_make(&sock, &info, pool) != APR_SUCCESS || sock == nullptr) {
        close(fd);
        QZ_THROW(0, "apr_os_sock_make failed");
    }
    // From here the descriptor belongs to the APR socket and is closed with the pool; the caller
    // must not close it separately.
    return sock;
}

/* The local IP text a raw connect records; kept in the transport pool, made again only when it changes. */
void record_local_addr(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, apr_socket_t *sock)
{
    // Useful only after the connect: that is when the kernel picks the local address by its route
    // to the target. Before it, an unbound socket would report 0.0.0.0.
    apr_sockaddr_t *local = nullptr;
    QZ_CHECKERR_MSG(apr_socket_addr_get(&local, APR_LOCAL, sock), "couldn't query local socket");
    char ip[64];
    QZ_CHECKERR_MSG(apr_sockaddr_ip_getbuf(ip, sizeof(ip), local), "failed to get local ip address from sockaddr");
    // A pool gives memory back only when it is cleared or destroyed, so a copy on every reconnect
    // would make tcp->pool grow for as long as the transport runs.
    if (hostlist->local_addr == nullptr || strcmp(hostlist->local_addr, ip) != 0)
        hostlist->local_addr = apr_pstrdup(tcp->pool, ip);
}

// The cast relies on udp_listen_current_sa having stored a udp_lsnr_rec under this key. Gives null
// for a socket without a record, and lets the exception of a failed lookup through.
udp_lsnr_rec *udp_listener_rec(apr_socket_t *sock)
{
    return static_cast<udp_lsnr_rec *>(qz_udp_get_listener(sock));
}

/* The listener's input record, made once in a child pool of the listener's pool. */
qz_module_input_t *udp_input(qz_module_t *module, udp_lsnr_rec *rec)
{
    // The same input has to come back each time, because it may still hold a datagram that was not
    // consumed.
    if (rec->input != nullptr)
        return rec->input;
    pool_guard pool = qz::child_pool(apr_socket_pool_get(rec->sock));
    qz_module_input_t *in = qz_module_input_new(module, pool.get());
    in->desc.type = QZ_DESC_SOCKET;
    in->desc.s = rec->sock;
    if (module->type == QZ_MODULE_TYPE_INPUT)
        in->inputfunc = module->input.inputfunc;
    rec->from = static_cast<apr_sockaddr_t *>(apr_pcalloc(pool.get(), sizeof(apr_sockaddr_t)));
    rec->from->pool = pool.get();
    rec->from_str = static_cast<char *>(apr_pcalloc(pool.get(), 64));
    // Registered once. Later datagrams only rewrite the memory behind these two pointers, so a
    // sender needed beyond the next receipt must be copied.
    qz_module_input_data_set(in, "qz_module_recv_from", rec->from);
    qz_module_input_data_set(in, "qz_module_recv_from_str", rec->from_str);
    pool.release();
    // Set last, as a non-null input is the sign that from and from_str are ready too. If an
    // earlier step throws, the next call starts over with a new pool.
    rec->input = in;
    return in;
}

}  // namespace

namespace qz::net {

// Returns the listener's input holding one datagram, or null when none is waiting, the read fails
// or the socket has no listener record. The consumer must bring buflen down to 0 before another
// datagram is read. Refused and oversized datagrams are skipped within the same call.
qz_module_input_t *udp_receive(qz_module_t *module, apr_socket_t *sock)
{
    udp_lsnr_rec *rec = nullptr;
    QZ_TRY
    {
        rec = udp_listener_rec(sock);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
    if (rec == nullptr)
        return nullptr;
    qz_module_input_t *in = udp_input(module, rec);
    /* A datagram not yet consumed stays with its sender. */
    if (in->buflen > 0)
        return in;
    in->bufstart = 0;
    for (;;) {
        // Reset on every round, because recvfrom overwrites it with the received length. Otherwise
        // a refused datagram of 20 bytes would leave only 20 bytes of room for the next one.
        apr_size_t len = in->bufsize;
        /* MSG_TRUNC: the result is the datagram's real length, so a cut one is seen. */
        apr_status_t rv = apr_socket_recvfrom(rec->from, sock, MSG_TRUNC, in->buf, &len);
        // The queue is empty, which is how the loop normally ends, so nothing is logged.
        if (APR_STATUS_IS_EAGAIN(rv))
            return nullptr;
        if (rv != APR_SUCCESS) {
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "Module %s couldn't read from socket", module->name);
            return nullptr;
        }
        // Checked before the size, so a refused sender cannot fill the log with errors about
        // oversized datagrams.
        if (!qz_udp_check_ip_allowed(module, rec->from))
            continue;
        // Done before the size check, whose message prints this text. On failure it is emptied, so
        // that the previous sender's address is not shown for this datagram.
        if (apr_sockaddr_ip_getbuf(rec->from_str, 64, rec->from) != APR_SUCCESS)
            rec->from_str[0] = '\0';
        // With a buffer of 8192 bytes and a datagram of 9000, len is 9000 although only 8192 were
        // stored, so the datagram is dropped whole. One of exactly 8192 bytes is accepted.
        if (len > in->bufsize) {
            QZ_LOG_ERROR("dropped a datagram of %lu bytes from %s: larger than the buffer (%u bytes)",
                         static_cast<unsigned long>(len), rec->from_str, static_cast<unsigned>(in->bufsize));
            continue;
        }
        // An empty datagram is returned as well, with buflen 0; the next call then goes straight
        // on to read another.
        in->buflen = static_cast<uint32_t>(len);
        return in;
    }
}

}  // namespace qz::net

extern "C" {

// APR reports success with null data for an unknown key, so a socket that is not a UDP listener
// yields null, as a null socket does. Other failures throw, and the caller needs a QZ_TRY.
QZ_EXPORT void *qz_udp_get_listener(apr_socket_t *sock)
{
    if (sock == nullptr)
        return nullptr;
    void *data = nullptr;
    apr_status_t rv = apr_socket_data_get(&data, QZ_UDP_SOCKET_LISTENER_KEY, sock);
    if (rv != APR_SUCCESS)
        QZ_THROW(rv, "couldn't get listening data from socket");
    return data;
}

QZ_EXPORT void qz_udp_listen_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist)
{
    listen_every_address(module, hostlist, "qz_udp_listen", udp_listen_current_sa);
}

// Covers the first host list only; further ones each need their own call to qz_udp_listen_ex.
QZ_EXPORT void qz_udp_listen(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_udp_listen_ex(module, hostlist);
}

// Makes a connected, non-blocking client socket for the host list's current address, resolving one
// if none is set. Plain UDP uses one socket; raw mode uses two, one to send and one to hold the
// source port. Failures are logged here and the caller sees them only through the result of
// end_connect_attempt.
QZ_EXPORT apr_socket_t *qz_udp_connect_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    QZ_ASSERT_RET(QZ_DLIST_EMPTY(&(hostlist->active_hosts)) == FALSE, nullptr);
    qz_tcp_t *tcp = module->tcp;
    QZ_ASSERT_RET((tcp->protocol == QZ_TCP_PROTOCOL_UDP_RAW) || (tcp->protocol == QZ_TCP_PROTOCOL_UDP), nullptr);
    bool raw = tcp->protocol == QZ_TCP_PROTOCOL_UDP_RAW;
    QZ_LOG_DEBUG("qz_udp_connect");
    hostlist->reconnect_pending = 0;

    apr_socket_t *result = nullptr;
    // Declared outside the try so that the catch can reset it. It stays empty until an address has
    // been resolved.
    pool_guard pool;
    QZ_TRY
    {
        if (hostlist->sa == nullptr)
            hostlist->sa = qz_tcp_resolve_next_address(tcp, hostlist, 1);
        QZ_ASSERT(hostlist->sa != NULL);
        qz_tcp_host_t *host = hostlist->current_host;
        QZ_ASSERT(host != NULL);
        if (host == nullptr || hostlist->sa == nullptr)
            QZ_THROW(0, "couldn't resolve any of the configured hosts");
        pool.reset(qz_pool_create_child(tcp->pool));
        apr_sockaddr_t *target = nullptr;
        QZ_CHECKERR_MSG(apr_sockaddr_info_copy(&target, hostlist->sa, pool.get()), "could not copy sockaddr");
        apr_socket_t *sock = nullptr;
        apr_socket_t *port_holder = nullptr;
        if (raw) {
            sock = raw_socket(target, pool.get());
            // Exists only to keep the source port bound, so the system gives it to no other
            // socket. It shares the raw socket's pool and therefore holds the port for as long as
            // that socket lives.
            QZ_CHECKERR_MSG(apr_socket_create(&port_holder, target->family, SOCK_DGRAM, APR_PROTO_UDP, pool.get()),
                            "apr_socket_create failed while trying to get a system-allocated UDP port");
        } else {
            QZ_CHECKERR_MSG(apr_socket_create(&sock, target->family, SOCK_DGRAM, APR_PROTO_UDP, pool.get()),
                            "couldn't create udp socket");
        }
        QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_NONBLOCK, 1), "couldn't set SO_NONBLOCK on connecting socket");
        QZ_CHECKERR_MSG(apr_socket_timeout_set(sock, QZ_UDP_DEFAULT_CONNECT_TIMEOUT),
                        "couldn't set socket timeout on connecting socket");
        if (raw)
            udp_bind_local(module, hostlist, pool.get(), port_holder);
        else if (hostlist->local_port != 0)
            udp_bind_local(module, hostlist, pool.get(), sock);
        const char *peer = qz_tcp_get_remote_conn_str_ex(module, hostlist, nullptr);
        apr_status_t rv = qz_socket_connect(sock, target);
        if (rv != APR_SUCCESS)
            QZ_THROW(rv, "couldn't connect to %s", peer);
        if (raw)
            record_local_addr(tcp, hostlist, sock);
        // Connected: from here on every call returns at once.
        QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_NONBLOCK, 1), "couldn't set SO_NONBLOCK on udp socket");
        QZ_CHECKERR_MSG(apr_socket_timeout_set(sock, 0), "couldn't set socket timeout on udp socket");
        if (tcp->socket_buf_size != 0)
            QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_SNDBUF, static_cast<apr_int32_t>(tcp->socket_buf_size)),
                            "couldn't set SO_SNDBUF on udp socket");

        qz_tcp_conn_t *conn = new_conn(tcp, pool.get(), sock);
        conn->host = host;
        conn->hostlist = hostlist;
        state_of(conn)->datagram = 1;
        QZ_CHECKERR_MSG(apr_socket_data_set(sock, conn, QZ_UDP_SOCKET_CONNECTION_KEY, nullptr),
                        "couldn't set data on connecting socket");
        QZ_LOG_DEBUG("successfully bound to %s", peer);
        pool.release();
        tcp->total_connections++;
        QZ_DLIST_INSERT_TAIL(&tcp->connections, conn, link);
        /* Readable only: a datagram socket is always writable, and a write with nothing queued leaves
         * the mask as it is, so asking for writability here would spin the loop. */
        poll_set(module, sock, QZ_TCP_POLL_READ);
        result = sock;
    }
    QZ_CATCH(e)
    {
        pool.reset();
        result = nullptr;
        // Makes the next attempt resolve again. If sa were kept, that attempt would skip
        // qz_tcp_resolve_next_address and go back to the address that just failed.
        hostlist->sa = nullptr;
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
    return end_connect_attempt(module, hostlist, result);
}

QZ_EXPORT apr_socket_t *qz_udp_connect(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    return qz_udp_connect_ex(module, hostlist);
}

QZ_EXPORT apr_socket_t *qz_udp_get_socket(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_t *tcp = module->tcp;
    qz_tcp_conn_t *first = tcp->connections.first;
    // Answers only when the choice is unambiguous: exactly one connection and no listener. With
    // two connections first and last differ, and the result is null.
    if (first == nullptr || first != tcp->connections.last || tcp->listeners.first != nullptr)
        return nullptr;
    return first->sock;
}

// Once allow_list is non-null, qz_udp_check_ip_allowed refuses each sender it does not match, so
// adding the first entry also shuts out senders accepted until then.
QZ_EXPORT void qz_udp_add_ip_to_allow_list(qz_module_t *module, const char *ip)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_add_ip_to_filter_list(&module->tcp->allow_list, ip, module->tcp->pool);
}

QZ_EXPORT void qz_udp_add_ip_to_block_list(qz_module_t *module, const char *ip)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_add_ip_to_filter_list(&module->tcp->block_list, ip, module->tcp->pool);
}

QZ_EXPORT qz_bool_t qz_udp_check_ip_allowed(qz_module_t *module, apr_sockaddr_t *addr)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(module->tcp != NULL, FALSE);
    QZ_ASSERT_RET(addr != NULL, FALSE);
    qz_tcp_t *tcp = module->tcp;
    bool refused;
    if (tcp->block_list != nullptr && tcp->block_list->nelts > 0 && subnet_list_matches(tcp->block_list, addr))
        refused = true;
    else if (tcp->allow_list != nullptr)
        refused = !subnet_list_matches(tcp->allow_list, addr);
    else
        refused = false;
    if (!refused)
        return TRUE;
    char ip[64];
    // The sender stays refused even if its address cannot be written as text; only the log line is
    // lost.
    if (apr_sockaddr_ip_getbuf(ip, sizeof(ip), addr) != APR_SUCCESS)
        return FALSE;
    // Keyed by IP text without the port, so a sender that changes its source port does not get a
    // fresh log line each time.
    if (refusal_log_due(tcp, ip))
        QZ_LOG_INFO("Refusing connection from %s", ip);
    return FALSE;
}

QZ_EXPORT qz_bool_t qz_udp_check_ip_from_socket_allowed(qz_module_input_t *input)
{
    QZ_ASSERT_RET(input != NULL, FALSE);
    QZ_ASSERT_RET(input->desc.s != NULL, FALSE);
    QZ_ASSERT_RET(input->module != NULL && input->module->tcp != NULL, FALSE);
    qz_tcp_t *tcp = input->module->tcp;
    // With neither list set the sender is not needed, so an input that carries no recorded address
    // passes too. Once a list exists, a missing address means refusal.
    if (tcp->allow_list == nullptr && tcp->block_list == nullptr)
        return TRUE;
    auto *from = static_cast<apr_sockaddr_t *>(qz_module_input_data_get(input, "qz_module_recv_from"));
    QZ_ASSERT_RET(from != NULL, FALSE);
    return qz_udp_check_ip_allowed(input->module, from);
}

}  // extern "C"
