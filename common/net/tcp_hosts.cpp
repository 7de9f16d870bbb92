/*
 * Host lists: hosts in active and inactive groups, the resolver that hands out
 * one address at a time with fail-over to the next host, and the reconnect
 * back-off kept per address.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include <apr_strings.h>

using namespace qz::net;

namespace {

constexpr int64_t kMaxBackoff = QZ_TCP_MAX_RECONNECT_DELAY;

void free_record_pool(qz_tcp_hostlist_t *hostlist, qz_tcp_sa_t *rec)
{
    /* No host may keep pointing at a record that goes. */
    for (qz_tcp_host_t *h = hostlist->active_hosts.first; h != nullptr; h = h->link.next)
        if (h->current_sa == rec)
            h->current_sa = nullptr;
    for (qz_tcp_host_t *h = hostlist->inactive_hosts.first; h != nullptr; h = h->link.next)
        if (h->current_sa == rec)
            h->current_sa = nullptr;
    QZ_DLIST_REMOVE(&hostlist->resolved, rec, link);
    apr_pool_destroy(rec->sa->pool);
}

}  // namespace

extern "C" {

/* ================================================================== */
/* Host lists and hosts                                               */

QZ_EXPORT qz_tcp_hostlist_t *qz_tcp_hostlist_new(qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    auto *hl = static_cast<qz_tcp_hostlist_t *>(apr_pcalloc(tcp->pool, sizeof(qz_tcp_hostlist_t)));
    QZ_DLIST_INSERT_TAIL(&tcp->hostlists, hl, link);
    return hl;
}

QZ_EXPORT qz_tcp_host_t *qz_tcp_hostlist_add_host_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id,
                                                     qz_tcp_host_t *insert_after, const char *name, int64_t name_len,
                                                     uint16_t port, int no_ssl)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    QZ_ASSERT_RET(name != NULL, nullptr);
    auto *host = static_cast<qz_tcp_host_t *>(apr_pcalloc(tcp->pool, sizeof(qz_tcp_host_t)));
    host->hostname =
        name_len >= 0 ? apr_pstrndup(tcp->pool, name, static_cast<apr_size_t>(name_len)) : apr_pstrdup(tcp->pool, name);
    host->port = port != 0 ? port : tcp->default_port;
    host->list_id = list_id;
    host->no_ssl = no_ssl;
    host->opaque = new_slots(tcp->pool, tcp->host_opaque_size);

    qz_tcp_host_t *first_active = hostlist->active_hosts.first;
    bool active = first_active == nullptr || first_active->list_id == list_id;
    if (insert_after != nullptr) {
        QZ_ASSERT(insert_after->list_id == host->list_id);
        if (active)
            QZ_DLIST_INSERT_AFTER(&hostlist->active_hosts, insert_after, host, link);
        else
            QZ_DLIST_INSERT_AFTER(&hostlist->inactive_hosts, insert_after, host, link);
    } else if (active) {
        QZ_DLIST_INSERT_TAIL(&hostlist->active_hosts, host, link);
    } else {
        QZ_DLIST_INSERT_TAIL(&hostlist->inactive_hosts, host, link);
    }
    return host;
}

QZ_EXPORT qz_tcp_host_t *qz_tcp_hostlist_add_host(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, const char *name,
                                                  int64_t name_len, uint16_t port)
{
    return qz_tcp_hostlist_add_host_ex(tcp, hostlist, 0, nullptr, name, name_len, port, 0);
}

QZ_EXPORT qz_tcp_host_t *qz_tcp_add_host_ex(qz_tcp_t *tcp, int list_id, qz_tcp_host_t *insert_after, const char *name,
                                            int64_t name_len, uint16_t port, int no_ssl)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    qz_tcp_hostlist_t *hl = first_hostlist(tcp);
    if (hl == nullptr)
        hl = qz_tcp_hostlist_new(tcp);
    return qz_tcp_hostlist_add_host_ex(tcp, hl, list_id, insert_after, name, name_len, port, no_ssl);
}

QZ_EXPORT qz_tcp_host_t *qz_tcp_add_host(qz_tcp_t *tcp, const char *name, int64_t name_len, uint16_t port)
{
    return qz_tcp_add_host_ex(tcp, 0, nullptr, name, name_len, port, 0);
}

QZ_EXPORT void qz_tcp_set_active_host_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id)
{
    QZ_ASSERT_RET(tcp != NULL, );
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_host_t *host = hostlist->active_hosts.first;
    QZ_ASSERT(host != NULL);
    if (host != nullptr && host->list_id == list_id)
        return;
    qz_tcp_host_t *inactive_host = hostlist->inactive_hosts.first;
    while (inactive_host != nullptr && inactive_host->list_id != list_id)
        inactive_host = inactive_host->link.next;
    QZ_ASSERT(inactive_host != NULL);

    int former_group = host != nullptr ? host->list_id : list_id;
    while (hostlist->active_hosts.first != nullptr) {
        qz_tcp_host_t *h = hostlist->active_hosts.first;
        QZ_DLIST_REMOVE(&hostlist->active_hosts, h, link);
        QZ_DLIST_INSERT_TAIL(&hostlist->inactive_hosts, h, link);
    }
    for (qz_tcp_host_t *h = inactive_host; h != nullptr && !(host != nullptr && h->list_id == former_group);) {
        qz_tcp_host_t *next = h->link.next;
        if (h->list_id == list_id) {
            QZ_DLIST_REMOVE(&hostlist->inactive_hosts, h, link);
            QZ_DLIST_INSERT_TAIL(&hostlist->active_hosts, h, link);
        }
        h = next;
    }
    hostlist->current_host = nullptr;
    hostlist->sa = nullptr;
}

QZ_EXPORT void qz_tcp_set_active_host(qz_tcp_t *tcp, int list_id)
{
    QZ_ASSERT_RET(tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_set_active_host_ex(tcp, hostlist, list_id);
}

QZ_EXPORT int qz_tcp_hostlist_get_active_host(const qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(hostlist != NULL, -1);
    const qz_tcp_host_t *host = hostlist->active_hosts.first;
    QZ_ASSERT_RET(host != NULL, -1);
    return host->list_id;
}

QZ_EXPORT int qz_tcp_get_active_host(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, -1);
    const qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, -1);
    return qz_tcp_hostlist_get_active_host(hostlist);
}

QZ_EXPORT qz_tcp_host_t *qz_tcp_get_next_host_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id,
                                                 qz_tcp_host_t *host)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    qz_tcp_host_t *h;
    if (host == nullptr) {
        h = hostlist->active_hosts.first;
        if (h != nullptr && h->list_id == list_id)
            return h;
        h = hostlist->inactive_hosts.first;
    } else {
        h = host->link.next;
    }
    while (h != nullptr && h->list_id != list_id)
        h = h->link.next;
    return h;
}

QZ_EXPORT qz_tcp_host_t *qz_tcp_get_next_host(qz_tcp_t *tcp, int list_id, qz_tcp_host_t *host)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    return qz_tcp_get_next_host_ex(tcp, hostlist, list_id, host);
}

QZ_EXPORT void qz_tcp_set_default_port(qz_tcp_t *tcp, uint16_t port)
{
    QZ_ASSERT_RET(tcp != NULL, );
    tcp->default_port = port;
    for (qz_tcp_hostlist_t *hl = tcp->hostlists.first; hl != nullptr; hl = hl->link.next)
        for (qz_tcp_host_t *h = hl->active_hosts.first; h != nullptr; h = h->link.next)
            if (h->port == 0)
                h->port = port;
}

QZ_EXPORT uint16_t qz_tcp_get_default_port(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    return tcp->default_port;
}

QZ_EXPORT qz_bool_t qz_tcp_requires_privileged_port(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, FALSE);
    for (const qz_tcp_hostlist_t *hl = tcp->hostlists.first; hl != nullptr; hl = hl->link.next)
        for (const qz_tcp_host_t *h = hl->active_hosts.first; h != nullptr; h = h->link.next)
            if (h->port >= 1 && h->port <= 1023)
                return TRUE;
    return FALSE;
}

QZ_EXPORT void qz_tcp_hostlist_set_local_port(qz_tcp_hostlist_t *hostlist, uint16_t port)
{
    QZ_ASSERT_RET(hostlist != NULL, );
    hostlist->local_port = port;
}

QZ_EXPORT uint16_t qz_tcp_hostlist_get_local_port(const qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(hostlist != NULL, 0);
    return hostlist->local_port;
}

QZ_EXPORT void qz_tcp_set_local_port(qz_tcp_t *tcp, uint16_t port)
{
    QZ_ASSERT_RET(tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_hostlist_set_local_port(hostlist, port);
}

QZ_EXPORT uint16_t qz_tcp_get_local_port(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    const qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, 0);
    return qz_tcp_hostlist_get_local_port(hostlist);
}

QZ_EXPORT int qz_tcp_hostlist_get_dst_addr(const qz_tcp_hostlist_t *hostlist, char *buffer, size_t size)
{
    QZ_ASSERT_RET(hostlist != NULL, 0);
    QZ_ASSERT_RET(buffer != NULL, 0);
    QZ_ASSERT_RET(hostlist->sa != NULL, 0);
    apr_status_t rv = apr_sockaddr_ip_getbuf(buffer, size, hostlist->sa);
    if (rv != APR_SUCCESS)
        QZ_THROW(rv, "failed to get ip address from sockaddr");
    return 0;
}

QZ_EXPORT int qz_tcp_get_dst_addr(const qz_tcp_t *tcp, char *buffer, size_t size)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    const qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, 0);
    return qz_tcp_hostlist_get_dst_addr(hostlist, buffer, size);
}

QZ_EXPORT uint16_t qz_tcp_hostlist_get_dst_port(const qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(hostlist != NULL, 0);
    QZ_ASSERT_RET(hostlist->sa != NULL, 0);
    return static_cast<uint16_t>(hostlist->sa->port);
}

QZ_EXPORT uint16_t qz_tcp_get_dst_port(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    const qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, 0);
    return qz_tcp_hostlist_get_dst_port(hostlist);
}

QZ_EXPORT void qz_tcp_hostlist_set_local_addr(qz_tcp_hostlist_t *hostlist, char *value)
{
    QZ_ASSERT_RET(hostlist != NULL, );
    hostlist->local_addr = value;
}

QZ_EXPORT char *qz_tcp_hostlist_get_local_addr(const qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    return hostlist->local_addr;
}

QZ_EXPORT void qz_tcp_set_local_addr(qz_tcp_t *tcp, char *value)
{
    QZ_ASSERT_RET(tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    hostlist->local_addr = value;
}

QZ_EXPORT char *qz_tcp_get_local_addr(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    const qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    return hostlist->local_addr;
}

QZ_EXPORT qz_bool_t qz_tcp_check_failed_over(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    if (module->tcp == nullptr)
        QZ_THROW(0, "Called on non-tcp module");
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    if (hostlist == nullptr || hostlist->current_host == nullptr)
        return FALSE;
    return hostlist->current_host != hostlist->active_hosts.first ? TRUE : FALSE;
}

apr_sockaddr_t *qz_tcp_resolve_next_address(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int wrap)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    if (hostlist->current_host == nullptr)
        hostlist->current_host = hostlist->active_hosts.first;
    if (hostlist->current_host == nullptr) {
        hostlist->last_resolve = apr_time_now();
        if (wrap)
            QZ_THROW(0, "couldn't resolve any of the configured hosts");
        return nullptr;
    }
    qz_tcp_host_t *start_host = nullptr;
    if (wrap && hostlist->current_host->current_sa == nullptr)
        start_host = hostlist->current_host;

    for (;;) {
        qz_tcp_host_t *host = hostlist->current_host;
        uint16_t port = host_port(tcp, host);
        QZ_ASSERT(port != 0);
        pool_guard tmp(qz_pool_create_child(tcp->pool));
        apr_sockaddr_t *addrs = nullptr;
        apr_status_t rv = apr_sockaddr_info_get(&addrs, host->hostname, APR_UNSPEC, port, 0, tmp.get());
        if (rv != APR_SUCCESS) {
            char err[256];
            QZ_LOG_ERROR("Unable to resolve hostname '%s': %s", host->hostname, qz_strerror(rv, err, sizeof(err)));
            addrs = nullptr;
        }
        for (apr_sockaddr_t *a = addrs; a != nullptr; a = a->next) {
            qz_tcp_sa_t *rec = nullptr;
            for (qz_tcp_sa_t *r = hostlist->resolved.first; r != nullptr; r = r->link.next) {
                if (r->sa->port == a->port && apr_sockaddr_equal(r->sa, a)) {
                    rec = r;
                    break;
                }
            }
            if (rec != nullptr && rec->host == host && rec->generation == hostlist->generation)
                continue;
            if (rec == nullptr) {
                pool_guard recpool(qz_pool_create_child(tcp->pool));
                apr_sockaddr_t *next = a->next;
                a->next = nullptr;
                apr_sockaddr_t *copy = nullptr;
                rv = apr_sockaddr_info_copy(&copy, a, recpool.get());
                a->next = next;
                if (rv != APR_SUCCESS)
                    QZ_THROW(rv, "could not copy sockaddr");
                rec = static_cast<qz_tcp_sa_t *>(apr_pcalloc(recpool.get(), sizeof(qz_tcp_sa_t)));
                rec->sa = copy;
                rv = apr_sockaddr_ip_getbuf(rec->ip, sizeof(rec->ip), copy);
                if (rv != APR_SUCCESS)
                    QZ_THROW(rv, "could not write IP address of socket");
                recpool.release();
                QZ_DLIST_INSERT_HEAD(&hostlist->resolved, rec, link);
            }
            rec->host = host;
            rec->generation = hostlist->generation;
            host->current_sa = rec;
            hostlist->last_resolve = apr_time_now();
            return rec->sa;
        }

        /* This host has nothing more to give in this pass. */
        host->current_sa = nullptr;
        tmp.reset();
        hostlist->current_host = host->link.next;
        if (hostlist->current_host == nullptr) {
            if (wrap)
                hostlist->current_host = hostlist->active_hosts.first;
            for (qz_tcp_sa_t *r = hostlist->resolved.first; r != nullptr;) {
                qz_tcp_sa_t *next = r->link.next;
                bool current = r->host != nullptr && r->host->current_sa == r;
                if (!current && r->generation != hostlist->generation)
                    free_record_pool(hostlist, r);
                r = next;
            }
            hostlist->generation = hostlist->generation ? 0 : 1;
            if (hostlist->current_host == nullptr) {
                hostlist->last_resolve = apr_time_now();
                if (wrap)
                    QZ_THROW(0, "couldn't resolve any of the configured hosts");
                return nullptr;
            }
        }
        if (wrap) {
            if (start_host == nullptr) {
                if (hostlist->current_host->current_sa == nullptr)
                    start_host = hostlist->current_host;
            } else if (hostlist->current_host == start_host) {
                hostlist->last_resolve = apr_time_now();
                QZ_THROW(0, "couldn't resolve any of the configured hosts");
            }
        }
    }
}

/* ================================================================== */
/* Reconnect scheduling                                               */

void qz_tcp_set_last_connect(qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(hostlist != NULL, );
    hostlist->last_connect = apr_time_now();
}

static void post_reconnect(qz_module_t *module, qz_tcp_hostlist_t *hostlist, int64_t delay)
{
    if (hostlist->reconnect_pending)
        qz_module_remove_events_by_type(module, QZ_EVENT_RECONNECT);
    qz_event_t *ev = post_event(module, QZ_EVENT_RECONNECT, hostlist, delay > 0 ? delay * APR_USEC_PER_SEC : 0);
    hostlist->reconnect_pending = ev != nullptr ? 1 : 0;
}

/* ReconnectOnData: a connection that the peer closed reconnects only when records wait. */
static qz_bool_t qz_tcp_should_reconnect(qz_module_t *module, apr_socket_t *sock)
{
    qz_tcp_t *tcp = module->tcp;
    if (tcp->reconnect_on_data != 1)
        return TRUE;
    qz_tcp_conn_t *conn = nullptr;
    apr_socket_t *s = sock;
    if (!qz_tcp_get_vars(module, &s, &conn, nullptr, nullptr) || conn == nullptr || conn->closed_by_remote != 1)
        return TRUE;
    uint64_t queued = module->queue != nullptr ? qz_logqueue_size_bytes(module->queue) : 0;
    if (queued != 0)
        return TRUE;
    conn->closed_by_remote = 0;
    qz_module_pollset_remove_socket(module, conn->sock);
    QZ_LOG_INFO("Reconnect postponed until data available");
    return FALSE;
}

void qz_tcp_add_reconnect_event_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist, int fixed, apr_socket_t *sock,
                                   int failover)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_t *tcp = module->tcp;
    if (hostlist->reconnect_disabled == 1)
        return;

    if (fixed) {
        int64_t delay = hostlist->reconnect_interval_set ? hostlist->reconnect_interval : 1;
        QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "retrying in %ld sec", static_cast<long>(delay));
        post_reconnect(module, hostlist, delay);
        return;
    }

    QZ_TRY
    {
        if (!qz_tcp_should_reconnect(module, sock))
            return;
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;

    int64_t *backoff;
    apr_time_t last;
    if (hostlist->current_host != nullptr && hostlist->current_host->current_sa != nullptr) {
        backoff = &hostlist->current_host->current_sa->reconnect_interval;
        last = hostlist->last_connect;
    } else {
        backoff = &hostlist->noaddr_interval;
        last = hostlist->last_resolve;
    }
    if (hostlist->reconnect_interval_set) {
        *backoff = hostlist->reconnect_interval;
    } else {
        *backoff = *backoff > kMaxBackoff ? kMaxBackoff : *backoff * 2;
        if (*backoff <= 0)
            *backoff = 1;
        if (*backoff > kMaxBackoff)
            *backoff = kMaxBackoff;
    }

    if (failover == 1) {
        char previous[256] = "";
        bool resolved = false;
        QZ_TRY
        {
            if (sock != nullptr)
                apr_cpystrn(previous, qz_tcp_get_remote_conn_str_ex(module, hostlist, sock), sizeof(previous));
            hostlist->sa = qz_tcp_resolve_next_address(tcp, hostlist, 1);
            resolved = hostlist->sa != nullptr && hostlist->current_host != nullptr &&
                       hostlist->current_host->current_sa != nullptr;
        }
        QZ_CATCH(e)
        {
            resolved = false;
        }
        QZ_END_TRY;
        if (resolved) {
            qz_tcp_host_t *host = hostlist->current_host;
            if (sock != nullptr) {
                qz_string_t *to = qz_string_new();
                qz_tcp_format_endpoint(to, host->current_sa->sa->family, host->hostname, host->current_sa->ip,
                                       host_port(tcp, host));
                QZ_LOG_INFO("switching from %s to %s", previous, to->buf);
                qz_string_free(to);
            }
            backoff = &host->current_sa->reconnect_interval;
            last = hostlist->last_connect;
        } else {
            hostlist->sa = nullptr;
            backoff = &hostlist->noaddr_interval;
            last = hostlist->last_resolve;
        }
    }

    apr_time_t now = apr_time_now();
    if (now - last > *backoff * APR_USEC_PER_SEC)
        *backoff = 0;
    int64_t delay = *backoff;

    if (qz_tcp_lifecycle_log_enabled(module)) {
        unsigned ago = static_cast<unsigned>(apr_time_sec(now - last));
        if (hostlist->sa == nullptr) {
            if (delay > 0)
                QZ_LOG_INFO("retrying address resolution  in %ld sec", static_cast<long>(delay));
            else if (last != 0)
                QZ_LOG_INFO("retrying address resolution (last attempt was %u sec ago)", ago);
            else
                QZ_LOG_INFO("retrying address resolution");
        } else {
            const char *peer = "(unknown)";
            QZ_TRY
            {
                peer = qz_tcp_get_remote_conn_str_ex(module, hostlist, sock);
            }
            QZ_CATCH(e)
            {
                peer = "(unknown)";
            }
            QZ_END_TRY;
            if (delay > 0)
                QZ_LOG_INFO("adding reconnect event to %s to happen in %ld sec", peer, static_cast<long>(delay));
            else if (last != 0)
                QZ_LOG_INFO("adding reconnect event to %s (last attempt was %u sec ago)", peer, ago);
            else
                QZ_LOG_INFO("adding reconnect event to %s", peer);
        }
    }
    post_reconnect(module, hostlist, delay);
}

QZ_EXPORT void qz_tcp_add_reconnect_event(qz_module_t *module, int fixed, int failover)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_add_reconnect_event_ex(module, hostlist, fixed, nullptr, failover);
}

QZ_EXPORT void qz_tcp_hostlist_set_reconnect_interval(qz_tcp_hostlist_t *hostlist, int64_t seconds)
{
    QZ_ASSERT_RET(hostlist != NULL, );
    hostlist->reconnect_interval = seconds;
    hostlist->reconnect_interval_set = 1;
}

QZ_EXPORT void qz_tcp_set_reconnect_interval(qz_tcp_t *tcp, int64_t seconds)
{
    QZ_ASSERT_RET(tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_hostlist_set_reconnect_interval(hostlist, seconds);
}

QZ_EXPORT void qz_tcp_hostlist_disable_reconnect(qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(hostlist != NULL, );
    hostlist->reconnect_disabled = 1;
}

QZ_EXPORT void qz_tcp_reset_last_connect_attempt(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    if (hostlist->current_host != nullptr)
        hostlist->last_connect = 0;
}

QZ_EXPORT void qz_tcp_reset_reconnect_interval(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    if (hostlist->current_host != nullptr && hostlist->current_host->current_sa != nullptr)
        hostlist->current_host->current_sa->reconnect_interval = 0;
}

QZ_EXPORT qz_bool_t qz_tcp_hostlist_has_pending_reconnect(const qz_tcp_hostlist_t *hostlist)
{
    QZ_ASSERT_RET(hostlist != NULL, FALSE);
    return hostlist->reconnect_pending;
}

}  // extern "C"
