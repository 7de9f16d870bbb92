/*
 * Listening and accepting: one listener per resolved address of the host list,
 * accepted connections checked against the connection limit and the IP
 * filters, refusals reported at most once an hour per peer address.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include <apr_portable.h>
#include <apr_strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <sys/socket.h>

using namespace qz::net;

namespace {

// Passed to listen() as the queue length for connections not yet accepted; the kernel may silently
// cap it at its own limit.
constexpr int kListenBacklog = 4096;
/* Refusal reports are kept per peer address, at most this many. */
constexpr unsigned kRefusedLogMax = 4096;
// Compared in whole seconds by refusal_log_due, which asks for strictly more than this: a peer
// reported at second 1000 is still silent at 4600 and is reported again from 4601.
constexpr apr_time_t kRefusedLogPeriod = apr_time_from_sec(3600);

/* A listener whose accept failed for want of descriptors or memory leaves
 * the poll set for a pause that doubles with every failure in a row, so that
 * it neither spins nor floods the log; one line per pause. */
constexpr apr_interval_time_t kAcceptPauseMin = apr_time_from_msec(100);
// Starting from the minimum, failures in a row pause for 100, 200, 400, 800, 1600 and 3200 ms, and
// from the seventh on for 5000 ms, since 6400 is cut to this limit.
constexpr apr_interval_time_t kAcceptPauseMax = apr_time_from_sec(5);
// The key under which the pause record hangs on the listening socket; accept_pause creates the
// record and resume_paused_listeners looks it up, so both must use this same key.
constexpr const char *kAcceptPauseKey = "qz_tcp_accept_pause";

// Pause state of one listener. The two fields end at different times: until is cleared when the
// listener returns to the poll set, length only by a successful accept, so that a failure right
// after a pause still doubles it.
struct AcceptPause {
    apr_interval_time_t length = 0; /* of the last pause, 0: none yet */
    apr_time_t until = 0;           /* 0: not paused */
};

// Finds the pause record of a listener, or creates it on first use. The record is allocated from
// the socket's own pool, so it lives exactly as long as the listener and needs no cleanup
// function. Returns null when it can be neither allocated nor attached.
AcceptPause *accept_pause(apr_socket_t *sock)
{
    void *data = nullptr;
    if (apr_socket_data_get(&data, kAcceptPauseKey, sock) == APR_SUCCESS && data != nullptr)
        return static_cast<AcceptPause *>(data);
    // The zeroed memory stands in for the constructor: both fields start at 0, the same values as
    // the member initialisers.
    auto *pause = static_cast<AcceptPause *>(apr_pcalloc(apr_socket_pool_get(sock), sizeof(AcceptPause)));
    if (pause == nullptr || apr_socket_data_set(sock, pause, kAcceptPauseKey, nullptr) != APR_SUCCESS)
        return nullptr;
    return pause;
}

// Tells shortages of descriptors or memory from other accept errors. With these the waiting
// connection stays in the queue, so the listener would be readable again at once and accept would
// fail in a loop.
bool out_of_resources(apr_status_t rv)
{
    return rv == APR_FROM_OS_ERROR(EMFILE) || rv == APR_FROM_OS_ERROR(ENFILE) || rv == APR_FROM_OS_ERROR(ENOBUFS) ||
           rv == APR_FROM_OS_ERROR(ENOMEM) || APR_STATUS_IS_ENOMEM(rv);
}

/* Takes the listener out of the poll set; returns the pause in milliseconds. */
long pause_listener(qz_module_t *module, apr_socket_t *sock)
{
    AcceptPause *pause = accept_pause(sock);
    // Without a record nothing could bring the listener back, so it stays in the poll set and the
    // reported pause is 0 ms.
    if (pause == nullptr)
        return 0;
    pause->length = pause->length == 0 ? kAcceptPauseMin : std::min(2 * pause->length, kAcceptPauseMax);
    // The end time is stored before the socket leaves the poll set, because a nonzero until is
    // what resume_paused_listeners goes by to bring it back.
    pause->until = apr_time_now() + pause->length;
    poll_drop(module, sock);
    return static_cast<long>(apr_time_as_msec(pause->length));
}

/* Why an accepted peer is turned away, if it is. */
struct refusal {
    bool refused = false;
    char ip[64] = "";    /* the peer's address; empty when it could not be read */
    char text[192] = ""; /* the message to log */
};

/* The connection limit first, then the block list, then the allow list. */
refusal admission(const qz_tcp_t *tcp, apr_socket_t *ns)
{
    refusal r;
    // The limit is reached when the counts are equal: with a maximum of 100 the connection
    // arriving while 100 are active is refused, and a maximum of 0 refuses everyone.
    bool full = tcp->active_connections >= tcp->max_connections;
    // An empty list counts as no list. An allow list without entries therefore lets everybody in
    // instead of nobody.
    bool filtered = (tcp->block_list != nullptr && tcp->block_list->nelts > 0) ||
                    (tcp->allow_list != nullptr && tcp->allow_list->nelts > 0);
    // The usual case ends here, before the peer address is looked up, which is needed only for the
    // filters and the message.
    if (!full && !filtered)
        return r;
    apr_sockaddr_t *peer = nullptr;
    // A failure here throws out of admission; qz_tcp_accept catches it, logs it and gives the
    // connection up, so an unknown peer never gets past the filters.
    QZ_CHECKERR_MSG(apr_socket_addr_get(&peer, APR_REMOTE, ns), "couldn't get info on accepted socket");
    if (apr_sockaddr_ip_getbuf(r.ip, sizeof(r.ip), peer) != APR_SUCCESS)
        r.ip[0] = '\0';
    // Null selects the message without an address. The filters below don't depend on this text,
    // they work on the socket address itself.
    const char *ip = r.ip[0] != '\0' ? r.ip : nullptr;
    if (full) {
        r.refused = true;
        if (ip != nullptr)
            snprintf(r.text, sizeof(r.text),
                     "Number of allowed active connections(%d) reached: %d. Refusing connection from %s",
                     static_cast<int>(tcp->active_connections), static_cast<int>(tcp->max_connections), ip);
        else
            snprintf(r.text, sizeof(r.text),
                     "Number of allowed active connections(%d) reached: %d. Refusing connection.",
                     static_cast<int>(tcp->active_connections), static_cast<int>(tcp->max_connections));
        return r;
    }
    bool blocked =
        tcp->block_list != nullptr && tcp->block_list->nelts > 0 && subnet_list_matches(tcp->block_list, peer);
    // The block list wins: an address found in both lists is refused, and the allow list is not
    // consulted for it.
    bool not_allowed = !blocked && tcp->allow_list != nullptr && tcp->allow_list->nelts > 0 &&
                       !subnet_list_matches(tcp->allow_list, peer);
    if (blocked || not_allowed) {
        r.refused = true;
        if (ip != nullptr)
            snprintf(r.text, sizeof(r.text), "Refusing connection from %s", ip);
        else
            snprintf(r.text, sizeof(r.text), "Refusing connection");
    }
    return r;
}

// Opens one listener on the address hostlist->sa of the current host, the callback that
// qz_tcp_listen_ex gives to listen_every_address. Errors are caught and logged here and not passed
// on, so that one address that cannot be bound does not keep the remaining ones from being tried.
void listen_current_sa(qz_module_t *module, qz_tcp_hostlist_t *hostlist)
{
    qz_tcp_t *tcp = module->tcp;
    QZ_LOG_DEBUG("qz_tcp_listen_current_sa");
    qz_tcp_host_t *host = hostlist->current_host;
    QZ_ASSERT_RET(host != NULL, );
    QZ_ASSERT_RET(host->current_sa != NULL, );
    QZ_ASSERT_RET(hostlist->sa != NULL, );
    // Socket, listener record and endpoint text all come from this child pool. Until release() the
    // guard owns it, so a failure at any step before that closes the socket and frees everything
    // together; after it the pool belongs to the linked listener.
    pool_guard pool(qz_pool_create_child(tcp->pool));
    QZ_TRY
    {
        apr_sockaddr_t *sa = hostlist->sa;
        uint16_t port = host_port(tcp, host);
        qz_string_t *endpoint = qz_string_pooled_create_throw(pool.get(), "", 0);
        qz_tcp_format_endpoint(endpoint, sa->family, host->hostname, host->current_sa->ip, port);

        apr_socket_t *sock = open_listen_socket(tcp, sa->family, SOCK_STREAM, APR_PROTO_TCP, pool.get(), "tcp");
        if ((tcp->flags & QZ_TCP_FLAG_REUSEADDR) != 0)
            QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_REUSEADDR, 1),
                            "couldn't set SO_REUSEADDR on listening socket");
        if ((tcp->flags & QZ_TCP_FLAG_EXCLUSIVEADDRUSE) != 0)
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "SO_EXCLUSIVEADDRUSE was enabled by '%s' but is not supported",
                             module->name);
        QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_TCP_NODELAY, 1), "couldn't set TCP_NODELAY on listening socket");
        if (sa->family == APR_INET6)
            set_v6only(module, sock, "couldn't set IPV6_V6ONLY on listening socket");
        QZ_LOG_DEBUG("binding to %s", endpoint->buf);
        apr_sockaddr_t *bind_sa = nullptr;
        QZ_CHECKERR_MSG(apr_sockaddr_info_copy(&bind_sa, sa, pool.get()), "could not copy sockaddr");
        QZ_CHECKERR_MSG(apr_socket_bind(sock, bind_sa), "couldn't bind listening socket to %s", endpoint->buf);
        QZ_LOG_DEBUG("listening on %s", endpoint->buf);
        QZ_CHECKERR_MSG(apr_socket_listen(sock, kListenBacklog), "couldn't listen for connections on %s",
                        endpoint->buf);
        auto *lsnr = static_cast<qz_tcp_lsnr_t *>(apr_pcalloc(pool.get(), sizeof(qz_tcp_lsnr_t)));
        lsnr->sock = sock;
        lsnr->hostname = host->hostname;
        lsnr->port = port;
        copy_ip(lsnr->ip, host->current_sa->ip);
        QZ_CHECKERR_MSG(apr_socket_data_set(sock, lsnr, QZ_TCP_SOCKET_LISTENER_KEY, nullptr),
                        "couldn't set data on listening socket");
        QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "listening on %s", endpoint->buf);
        pool.release();
        QZ_DLIST_INSERT_TAIL(&tcp->listeners, lsnr, link);
        poll_set(module, sock, QZ_TCP_POLL_READ);
    }
    QZ_CATCH(e)
    {
        pool.reset();
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
}

}  // namespace

namespace qz::net {

// True when the address lies in at least one subnet of the list. A null list matches nothing, and
// null entries are skipped; callers decide whether a miss means refuse or admit.
qz_bool_t subnet_list_matches(const apr_array_header_t *list, apr_sockaddr_t *sa)
{
    if (list == nullptr)
        return FALSE;
    for (int i = 0; i < list->nelts; i++) {
        apr_ipsubnet_t *net = APR_ARRAY_IDX(list, i, apr_ipsubnet_t *);
        if (net != nullptr && apr_ipsubnet_test(net, sa))
            return TRUE;
    }
    return FALSE;
}

// Creates a socket that is ready for binding but not yet bound. The socket belongs to the given
// pool, so on a throw the caller's pool has to clean it up. The kind goes only into the error
// message.
apr_socket_t *open_listen_socket(qz_tcp_t *tcp, int family, int type, int protocol, apr_pool_t *pool, const char *kind)
{
    apr_socket_t *sock = nullptr;
    QZ_CHECKERR_MSG(apr_socket_create(&sock, family, type, protocol, pool), "couldn't create listening socket");
    QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_NONBLOCK, 1), "couldn't set SO_NONBLOCK on listen socket");
    // Non-blocking with a timeout of 0 makes accept return EAGAIN at once when no connection is
    // waiting, instead of holding up the module's other sockets.
    QZ_CHECKERR_MSG(apr_socket_timeout_set(sock, 0), "couldn't set socket timeout on listening socket");
    // SO_REUSEPORT has to be set before bind to have an effect, which is why it is done here and
    // not by the caller afterwards. It goes through the raw descriptor with setsockopt.
    if ((tcp->flags & QZ_TCP_FLAG_REUSEPORT) != 0) {
        apr_os_sock_t fd;
        QZ_CHECKERR_MSG(apr_os_sock_get(&fd, sock), "couldn't get fd of tcp socket");
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 && errno != 0)
            QZ_THROW(errno, "couldn't set SO_REUSEPORT on %s socket", kind);
    }
    return sock;
}

// Restricts an IPv6 socket to IPv6 traffic. Otherwise a wildcard IPv6 listener may also claim the
// IPv4 side of the port and make the separate IPv4 listener fail to bind. A platform without the
// option only gets a warning; other errors throw with the caller's text.
void set_v6only(qz_module_t *module, apr_socket_t *sock, const char *failure)
{
    apr_status_t rv = apr_socket_opt_set(sock, APR_IPV6_V6ONLY, 1);
    if (rv == APR_ENOTIMPL)
        QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_WARNING, "IPV6_V6ONLY was enabled by '%s' but is not supported",
                         module->name);
    else if (rv != APR_SUCCESS)
        QZ_THROW(rv, "%s", failure);
}

// Walks through the resolved addresses of all hosts in the list and calls open for each. It
// expects a fresh start: no current host, at least one active host and no listener yet. Success
// means at least one listener exists at the end; otherwise a later attempt is scheduled.
void listen_every_address(qz_module_t *module, qz_tcp_hostlist_t *hostlist, const char *what,
                          void (*open)(qz_module_t *, qz_tcp_hostlist_t *))
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_t *tcp = module->tcp;
    QZ_ASSERT(hostlist->current_host == NULL);
    QZ_ASSERT_RET(QZ_DLIST_FIRST(&(hostlist->active_hosts)) != NULL, );
    QZ_ASSERT(QZ_DLIST_FIRST(&(tcp->listeners)) == NULL);
    QZ_LOG_DEBUG("%s", what);
    hostlist->reconnect_pending = 0;
    QZ_TRY
    {
        for (;;) {
            // The resolver moves the host list on and returns null after the last address. The
            // result is stored in hostlist->sa because open takes its address from there.
            hostlist->sa = qz_tcp_resolve_next_address(tcp, hostlist, 0);
            if (hostlist->sa == nullptr)
                break;
            open(module, hostlist);
        }
    }
    // An exception from the resolver ends the walk, but listeners opened before it stay in place
    // and are enough for the function to succeed.
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
    // The list of listeners is the only sign of success, as open returns nothing and may have
    // logged its own failure.
    if (QZ_DLIST_FIRST(&tcp->listeners) != nullptr)
        return;
    QZ_LOG_ERROR("couldn't listen on any of the configured hosts!");
    qz_tcp_add_reconnect_event(module, 1, 1);
}

// Decides whether a refusal of this address may be logged now, and records the time when it may. A
// true result uses up the report for the next hour, so call it only when the message is really
// going to be logged.
bool refusal_log_due(qz_tcp_t *tcp, const char *ip)
{
    apr_time_t now = apr_time_now();
    auto expired = [&](apr_time_t last) {
        return apr_time_sec(now) - apr_time_sec(last) > apr_time_sec(kRefusedLogPeriod);
    };
    // The table gets a child pool of its own, so that it can later be thrown away as a whole; pool
    // memory cannot be freed entry by entry.
    if (tcp->refused_log == nullptr)
        tcp->refused_log = apr_hash_make(qz_pool_create_child(tcp->pool));
    auto *last = static_cast<apr_time_t *>(apr_hash_get(tcp->refused_log, ip, APR_HASH_KEY_STRING));
    // A known address reuses its entry, overwriting the time in place, so a peer that keeps coming
    // back costs no further pool memory.
    if (last != nullptr) {
        if (!expired(*last))
            return false;
        *last = now;
        return true;
    }
    if (apr_hash_count(tcp->refused_log) >= kRefusedLogMax) {
        /* Full: keep only the reports of the last hour, in a fresh pool so the table's memory stays
         * bounded too. Still full, a new sender goes unreported rather than an old one twice. */
        apr_hash_t *kept = apr_hash_make(qz_pool_create_child(tcp->pool));
        apr_pool_t *kpool = apr_hash_pool_get(kept);
        // With a null pool the iteration uses the iterator built into the table, so no second walk
        // over the same table may run inside this loop.
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, tcp->refused_log); hi != nullptr; hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *val = nullptr;
            apr_hash_this(hi, &key, nullptr, &val);
            apr_time_t when = *static_cast<apr_time_t *>(val);
            if (expired(when))
                continue;
            auto *copy = static_cast<apr_time_t *>(apr_palloc(kpool, sizeof(apr_time_t)));
            *copy = when;
            // Key and time are both copied into the new pool, because the originals disappear with
            // the old one just below.
            apr_hash_set(kept, apr_pstrdup(kpool, static_cast<const char *>(key)), APR_HASH_KEY_STRING, copy);
        }
        // Only after the copying is done may the old pool go; it takes the old table, its keys and
        // its times with it.
        apr_pool_destroy(apr_hash_pool_get(tcp->refused_log));
        tcp->refused_log = kept;
        // Nothing had expired, so there is still no room for the new address.
        if (apr_hash_count(kept) >= kRefusedLogMax)
            return false;
    }
    apr_pool_t *pool = apr_hash_pool_get(tcp->refused_log);
    last = static_cast<apr_time_t *>(apr_palloc(pool, sizeof(apr_time_t)));
    *last = now;
    // The hash stores only the pointer to the key, and the caller's text may be a local buffer as
    // in qz_tcp_accept, so the table needs its own copy.
    apr_hash_set(tcp->refused_log, apr_pstrdup(pool, ip), APR_HASH_KEY_STRING, last);
    return true;
}

}  // namespace qz::net

extern "C" {

// Parses one filter entry and appends it, creating the list on first use. A bad entry throws and
// leaves the list without it, though possibly newly created and empty, which the admission check
// treats as no filter.
void qz_tcp_add_ip_to_filter_list(apr_array_header_t **list, const char *text, apr_pool_t *pool)
{
    QZ_ASSERT_RET(list != NULL, );
    QZ_ASSERT_RET(text != NULL, );
    if (*list == nullptr)
        *list = apr_array_make(pool, 1, sizeof(apr_ipsubnet_t *));
    // apr_strtok writes a terminator over the slash, so it works on a copy and the caller's text
    // stays intact for the error message.
    char *copy = apr_pstrdup(pool, text);
    char *rest = nullptr;
    char *address = apr_strtok(copy, "/", &rest);
    // For an address followed by /16 the rest is "16" and becomes the mask. Without a slash, or
    // with nothing behind it, the mask is null and the subnet is made from the address alone.
    const char *mask = (rest != nullptr && *rest != '\0') ? rest : nullptr;
    if (address == nullptr)
        QZ_THROW(0, "Bad Ip filter format '%s', cannot determine IP address or IP subnet. IP[/SUBNET] expected", text);
    auto **slot = static_cast<apr_ipsubnet_t **>(apr_array_push(*list));
    if (slot == nullptr)
        QZ_THROW(0, "Cannot allocate array element");
    *slot = nullptr;
    if (apr_ipsubnet_create(slot, address, mask, pool) != APR_SUCCESS || *slot == nullptr) {
        // The slot was pushed before parsing and must go again. A null entry left in an allow list
        // would make it count as non-empty while matching nobody, so every peer would be refused.
        apr_array_pop(*list);
        QZ_THROW(0, "Bad Ip filter format '%s', cannot determine IP address or IP subnet. IP[/SUBNET] expected", text);
    }
}

/* ================================================================== */
/* Listening and accepting                                            */

qz_tcp_lsnr_t *qz_tcp_get_listener(apr_socket_t *sock)
{
    if (sock == nullptr)
        return nullptr;
    void *data = nullptr;
    apr_status_t rv = apr_socket_data_get(&data, QZ_TCP_SOCKET_LISTENER_KEY, sock);
    if (rv != APR_SUCCESS)
        QZ_THROW(rv, "couldn't get listening data from socket");
    return static_cast<qz_tcp_lsnr_t *>(data);
}

QZ_EXPORT void qz_tcp_listen_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist)
{
    listen_every_address(module, hostlist, "qz_tcp_listen", listen_current_sa);
}

// Listens on the first host list of the module only; for another list call qz_tcp_listen_ex
// directly.
QZ_EXPORT void qz_tcp_listen(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_listen_ex(module, hostlist);
}

// Accepts one connection from a listening socket and returns its socket, already linked and polled
// for reading. Null covers everything else: no listener record, nothing waiting, an accept error,
// a refusal or a failed setup. In these cases the connection's pool is destroyed on return, which
// also closes an accepted socket.
QZ_EXPORT apr_socket_t *qz_tcp_accept(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_t *tcp = module->tcp;
    qz_tcp_lsnr_t *lsnr = nullptr;
    QZ_TRY
    {
        lsnr = qz_tcp_get_listener(sock);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        lsnr = nullptr;
    }
    QZ_END_TRY;
    if (lsnr == nullptr)
        return nullptr;
    QZ_ASSERT(QZ_DLIST_FIRST(&(tcp->listeners)) != NULL);
    QZ_LOG_DEBUG("qz_tcp_accept");

    /* Owns the socket and everything of the connection until it is linked. */
    pool_guard cpool = qz::child_pool(tcp->pool);
    apr_socket_t *ns = nullptr;
    apr_status_t rv = apr_socket_accept(&ns, sock, cpool.get());
    if (rv != APR_SUCCESS) {
        // Only a shortage pauses the listener. EAGAIN is normal on a non-blocking socket and
        // passes silently, and other errors are logged while the listener stays polled.
        if (out_of_resources(rv)) {
            long ms = pause_listener(module, sock);
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                            "couldn't accept connection on '%s'(%s):%u (statuscode: %d), not accepting for %ld ms",
                            lsnr->hostname, lsnr->ip, lsnr->port, rv, ms);
        } else if (!APR_STATUS_IS_EAGAIN(rv)) {
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                            "couldn't accept connection on '%s'(%s):%u (statuscode: %d)", lsnr->hostname, lsnr->ip,
                            lsnr->port, rv);
        }
        return nullptr;
    }
    // One successful accept ends the row of failures, so the next shortage starts again at the
    // shortest pause.
    if (AcceptPause *pause = accept_pause(sock))
        pause->length = 0;
    qz_tcp_conn_t *tcp_conn = nullptr;
    apr_socket_t *result = nullptr;
    QZ_TRY
    {
        QZ_CHECKERR_MSG(apr_socket_opt_set(ns, APR_SO_NONBLOCK, 1), "couldn't set SO_NONBLOCK on accepted socket");
        QZ_CHECKERR_MSG(apr_socket_timeout_set(ns, 0), "couldn't set socket timeout on accepted socket");
        QZ_CHECKERR_MSG(apr_socket_opt_set(ns, APR_SO_KEEPALIVE, 1), "couldn't set TCP_KEEPALIVE on accepted socket");
        if ((tcp->flags & QZ_TCP_FLAG_NODELAY) != 0)
            QZ_CHECKERR_MSG(apr_socket_opt_set(ns, APR_TCP_NODELAY, 1), "couldn't set TCP_NODELAY on accepted socket");

        refusal r = admission(tcp, ns);
        if (r.refused) {
            /* A refused peer is reported once an hour, so it cannot flood the log. */
            if (r.ip[0] == '\0' || refusal_log_due(tcp, r.ip))
                QZ_LOG_ERROR("%s", r.text);
        } else {
            // From here the order matters: the record is created and given its TLS object,
            // attached to the socket, announced as established and linked, and only then does the
            // pool guard let go. A throw before the release frees socket and record together.
            tcp_conn = new_conn(tcp, cpool.get(), ns);
            if (tcp->ssl_ctx != nullptr)
                conn_attach_tls(tcp, tcp_conn, true);
            QZ_CHECKERR_MSG(apr_socket_data_set(ns, tcp_conn, QZ_TCP_SOCKET_CONNECTION_KEY, nullptr),
                            "couldn't set data on accepted socket");
            if (qz_tcp_lifecycle_log_enabled(module))
                QZ_LOG_INFO("connection accepted from %s", qz_tcp_get_remote_conn_str(module, ns));
            on_tcp_connection_established(module, tcp, tcp_conn);
            QZ_DLIST_INSERT_TAIL(&tcp->connections, tcp_conn, link);
            cpool.release();
            poll_set(module, ns, QZ_TCP_POLL_READ);
            // A TLS peer still has to complete its handshake; the deadline armed here is the one
            // do_handshake checks.
            if (tcp_conn->ssl != nullptr)
                arm_handshake_deadline(module, tcp_conn);
            result = ns;
        }
    }
    QZ_CATCH(e)
    {
        /* The peer text lookup may have cached the record that goes with the pool. */
        if (tcp_conn != nullptr && tcp->last_conn == tcp_conn)
            tcp->last_conn = nullptr;
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        result = nullptr;
    }
    QZ_END_TRY;
    return result;
}

// Steps through the listeners: null gives the first one, and the result is null after the last.
// Fetch the next one before removing the current, since the link is read from it.
QZ_EXPORT qz_tcp_lsnr_t *qz_tcp_get_next_listener(qz_module_t *module, qz_tcp_lsnr_t *lsnr)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    return lsnr == nullptr ? module->tcp->listeners.first : lsnr->link.next;
}

QZ_EXPORT apr_socket_t *qz_get_listener_socket(const qz_tcp_lsnr_t *lsnr)
{
    QZ_ASSERT_RET(lsnr != NULL, nullptr);
    return lsnr->sock;
}

// Counts by walking the list of linked connections, so the cost grows with their number. The
// connection limit does not use this but the active_connections counter.
QZ_EXPORT int qz_get_connection_count(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    int n = 0;
    for (const qz_tcp_conn_t *c = tcp->connections.first; c != nullptr; c = c->link.next)
        n++;
    return n;
}

}  // extern "C"

// Puts listeners whose pause has run out back into the poll set. Nothing else in the accept path
// ends a pause, so this has to be called regularly, and a pause lasts at least its length, up to
// the next call after it.
void qz::net::resume_paused_listeners(qz_module_t *module)
{
    apr_time_t now = 0;
    for (qz_tcp_lsnr_t *l = module->tcp->listeners.first; l != nullptr; l = l->link.next) {
        void *data = nullptr;
        if (apr_socket_data_get(&data, kAcceptPauseKey, l->sock) != APR_SUCCESS || data == nullptr)
            continue;
        auto *pause = static_cast<AcceptPause *>(data);
        if (pause->until == 0)
            continue;
        // The clock is read only once a paused listener turns up, and then at most once per call,
        // so the usual pass without pauses costs no time lookup.
        if (now == 0)
            now = apr_time_now();
        if (now < pause->until)
            continue;
        // Clearing until marks the listener as active, so later passes skip it; length is kept for
        // the next doubling.
        pause->until = 0;
        poll_set(module, l->sock, QZ_TCP_POLL_READ);
    }
}
