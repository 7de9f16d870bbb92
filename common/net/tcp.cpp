/*
 * TCP transport: the transport object and its directives, host lists and the
 * resolver, reconnect scheduling, listening and accepting, poll and idle
 * events, buffered reads and writes over TCP and TLS, disconnect and close,
 * socket lookup, peer texts, accessors, opaque slots and the status report.
 */
#define QZ_LOGMODULE 2
#include "qz/tcp.h"

#include "qz/ssl.h"

#include <apr_portable.h>
#include <apr_strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

constexpr apr_interval_time_t kIdleDetectInterval = 5 * APR_USEC_PER_SEC;
constexpr apr_interval_time_t kSlowPollDelay = 50000;
constexpr apr_interval_time_t kFastPollWindow = 24999;
constexpr apr_interval_time_t kDeferredDisconnectDelay = 100000;
constexpr int64_t kMaxBackoff = 200;
constexpr int kListenBacklog = 4096;
constexpr size_t kDiscardChunk = 1024;
/* Refusal reports are kept per peer address; the table starts over when it is this full. */
constexpr unsigned kRefusedLogMax = 4096;
constexpr apr_time_t kRefusedLogPeriod = apr_time_from_sec(3600);
constexpr const char *kReqEventsKey = QZ_POLL_REQEVENTS_KEY;

/* Owns a pool until released. */
class PoolGuard {
public:
    explicit PoolGuard(apr_pool_t *pool) : pool_(pool) {}
    ~PoolGuard()
    {
        if (pool_ != nullptr)
            apr_pool_destroy(pool_);
    }
    PoolGuard(const PoolGuard &) = delete;
    PoolGuard &operator=(const PoolGuard &) = delete;
    apr_pool_t *get() const { return pool_; }
    apr_pool_t *release()
    {
        apr_pool_t *p = pool_;
        pool_ = nullptr;
        return p;
    }
    void destroy()
    {
        if (pool_ != nullptr)
            apr_pool_destroy(pool_);
        pool_ = nullptr;
    }

private:
    apr_pool_t *pool_;
};

/* A plain write to a socket whose peer has gone raises SIGPIPE, which would
 * end the daemon. Ignore it unless the process installed its own handler. */
void ignore_sigpipe_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current;
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            (current.sa_flags & SA_SIGINFO) == 0) {
            struct sigaction ign;
            memset(&ign, 0, sizeof(ign));
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGPIPE, &ign, nullptr);
        }
    });
}

qz_event_t *post_event(qz_module_t *module, int type, void *data, apr_interval_time_t delay)
{
    qz_event_t *ev = qz_event_new();
    if (ev == nullptr)
        return nullptr;
    ev->module = module;
    ev->type = type;
    ev->data = data;
    ev->priority = module->priority;
    apr_time_t now = apr_time_now();
    if (delay > 0) {
        ev->delayed = 1;
        ev->time = now + delay;
    } else {
        ev->delayed = 0;
        ev->time = now;
    }
    return qz_event_add(ev);
}

void poll_set(qz_module_t *module, apr_socket_t *sock, apr_int16_t mask)
{
    qz_module_pollset_add_socket(module, sock, mask);
}

/* Takes the socket out of the poll set and drops its pending events. */
void poll_drop(qz_module_t *module, apr_socket_t *sock)
{
    qz_module_pollset_remove_socket(module, sock);
    qz_module_remove_events_by_data(module, sock);
}

apr_int16_t reqevents_with_read(apr_socket_t *sock)
{
    void *data = nullptr;
    if (apr_socket_data_get(&data, kReqEventsKey, sock) != APR_SUCCESS || data == nullptr)
        return QZ_TCP_POLL_READ;
    return static_cast<apr_int16_t>(*static_cast<apr_int16_t *>(data) | QZ_TCP_POLL_READ);
}

qz_tcp_hostlist_t *first_hostlist(const qz_tcp_t *tcp)
{
    return tcp != nullptr ? tcp->hostlists.first : nullptr;
}

uint16_t host_port(const qz_tcp_t *tcp, const qz_tcp_host_t *host)
{
    return host->port != 0 ? host->port : tcp->default_port;
}

void copy_ip(char (&dst)[64], const char *src)
{
    apr_cpystrn(dst, src != nullptr ? src : "", sizeof(dst));
}

/* The remote address of a socket and its IP text (64 bytes). */
apr_sockaddr_t *remote_addr(apr_socket_t *sock, char *ip, size_t iplen, const char *ip_error)
{
    apr_sockaddr_t *sa = nullptr;
    apr_status_t rv = apr_socket_addr_get(&sa, APR_REMOTE, sock);
    if (rv != APR_SUCCESS || sa == nullptr)
        QZ_THROW(rv, "couldn't get info on remote socket");
    if (ip != nullptr) {
        rv = apr_sockaddr_ip_getbuf(ip, iplen, sa);
        if (rv != APR_SUCCESS)
            QZ_THROW(rv, "%s", ip_error);
    }
    return sa;
}

void unlink_conn(qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    if (tcp->sock_cursor == conn)
        tcp->sock_cursor = conn->link.prev;
    if (tcp->last_conn == conn)
        tcp->last_conn = nullptr;
    QZ_DLIST_REMOVE(&tcp->connections, conn, link);
    if (tcp->active_connections > 0)
        tcp->active_connections--;
}

/* Closes a socket and frees what its pool owns. The TLS object goes first, while
 * its descriptor is still this socket's. */
void destroy_socket(qz_tcp_t *tcp, apr_socket_t *sock, qz_tcp_conn_t *conn)
{
    if (conn != nullptr) {
        /* A lookup made after the unlink (peer text, reconnect) may have cached it again. */
        if (tcp->last_conn == conn)
            tcp->last_conn = nullptr;
        if (tcp->sock_cursor == conn)
            tcp->sock_cursor = nullptr;
    }
    if (conn != nullptr && conn->ssl != nullptr)
        qz_ssl_destroy(&conn->ssl);
    apr_pool_t *pool = apr_socket_pool_get(sock);
    apr_socket_close(sock);
    apr_pool_destroy(pool);
}

qz_tcp_lsnr_t *find_listener_by_sock(qz_tcp_t *tcp, apr_socket_t *sock)
{
    for (qz_tcp_lsnr_t *l = tcp->listeners.first; l != nullptr; l = l->link.next)
        if (l->sock == sock)
            return l;
    return nullptr;
}

qz_tcp_conn_t *find_conn_by_sock(qz_tcp_t *tcp, apr_socket_t *sock)
{
    for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr; c = c->link.next)
        if (c->sock == sock)
            return c;
    return nullptr;
}

/* The peer text for messages; never throws. */
const char *peer_text(qz_module_t *module, apr_socket_t *sock)
{
    const char *text = "(unknown)";
    QZ_TRY {
        text = qz_tcp_get_remote_conn_str(module, sock);
    } QZ_CATCH(e) {
        text = "(unknown)";
    } QZ_END_TRY;
    return text;
}

void **new_slots(apr_pool_t *pool, uint32_t count)
{
    if (count == 0)
        return nullptr;
    return static_cast<void **>(apr_pcalloc(pool, count * sizeof(void *)));
}

qz_tcp_status_t *default_report(void *data, apr_pool_t *pool)
{
    return qz_tcp_report_status(static_cast<qz_tcp_t *>(data), pool);
}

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

/* 0 when the refusal of this address should be logged now. */
apr_status_t check_ip_last_report(qz_tcp_t *tcp, const char *ip)
{
    apr_time_t now = apr_time_now();
    if (tcp->refused_log != nullptr && apr_hash_count(tcp->refused_log) >= kRefusedLogMax) {
        apr_pool_destroy(apr_hash_pool_get(tcp->refused_log));
        tcp->refused_log = nullptr;
    }
    if (tcp->refused_log == nullptr)
        tcp->refused_log = apr_hash_make(qz_pool_create_child(tcp->pool));
    apr_pool_t *pool = apr_hash_pool_get(tcp->refused_log);
    auto *last = static_cast<apr_time_t *>(apr_hash_get(tcp->refused_log, ip, APR_HASH_KEY_STRING));
    if (last == nullptr) {
        last = static_cast<apr_time_t *>(apr_palloc(pool, sizeof(apr_time_t)));
        *last = now;
        apr_hash_set(tcp->refused_log, apr_pstrdup(pool, ip), APR_HASH_KEY_STRING, last);
        return APR_SUCCESS;
    }
    if (apr_time_sec(now) - apr_time_sec(*last) > apr_time_sec(kRefusedLogPeriod)) {
        *last = now;
        return APR_SUCCESS;
    }
    return APR_EGENERAL;
}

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

void listen_current_sa(qz_module_t *module, qz_tcp_hostlist_t *hostlist);
int do_handshake(qz_module_t *module, qz_tcp_conn_t *conn);
void log_tls_handshake_info(qz_tcp_conn_t *conn);

} // namespace

extern "C" {

/* ================================================================== */
/* Transport object and directives                                    */

qz_bool_t qz_tcp_lifecycle_log_enabled(const qz_module_t *module)
{
    if (module == nullptr || module->lifecycle_log == 1 || module->tcp == nullptr)
        return TRUE;
    return module->tcp->quiet == 0;
}

#define QZ_TCP_LIFECYCLE(module, level, ...)                     \
    do {                                                         \
        if (qz_tcp_lifecycle_log_enabled(module))                \
            qz_log(0, (level), QZ_LOGMODULE, __VA_ARGS__);       \
    } while (0)

static apr_status_t qz_tcp_cleanup(void *data)
{
    auto *tcp = static_cast<qz_tcp_t *>(data);
    QZ_ASSERT(QZ_DLIST_FIRST(&tcp->connections) == NULL);
    QZ_ASSERT(QZ_DLIST_FIRST(&tcp->listeners) == NULL);
    if (tcp->ssl_ctx != nullptr) {
        qz_ssl_ctx_free(tcp->ssl_ctx);
        tcp->ssl_ctx = nullptr;
    }
    return APR_SUCCESS;
}

QZ_EXPORT qz_tcp_t *qz_tcp_new_ex(apr_pool_t *pool, int protocol, int quiet)
{
    QZ_ASSERT_RET(pool != NULL, nullptr);
    QZ_ASSERT_RET(qz_ctx_get() != NULL, nullptr);
    ignore_sigpipe_once();
    auto *tcp = static_cast<qz_tcp_t *>(apr_pcalloc(pool, sizeof(qz_tcp_t)));
    tcp->pool = pool;
    tcp->protocol = protocol;
    tcp->quiet = quiet;
    tcp->scratch = qz_string_pooled_create_throw(pool, "", 0);
    tcp->report_func = default_report;
    tcp->report_data = tcp;
    tcp->max_connections = QZ_TCP_MAX_CONNECTIONS_UNLIMITED;
    tcp->idle_timeout = qz_ctx_get()->idle_timeout;
    tcp->reconnect_on_data = 0;
    tcp->send_stall_detect = 0;
    QZ_DLIST_INIT(&tcp->hostlists);
    QZ_DLIST_INIT(&tcp->listeners);
    QZ_DLIST_INIT(&tcp->connections);
    apr_pool_cleanup_register(pool, tcp, qz_tcp_cleanup, apr_pool_cleanup_null);
    qz_tcp_set_flags(tcp, QZ_TCP_FLAG_REUSEADDR);
    qz_tcp_reset_flags(tcp, QZ_TCP_FLAG_REUSEPORT);
    return tcp;
}

QZ_EXPORT qz_tcp_t *qz_tcp_new(apr_pool_t *pool, int protocol)
{
    return qz_tcp_new_ex(pool, protocol, 0);
}

QZ_EXPORT qz_tcp_t *qz_tcp_new_quiet(apr_pool_t *pool, int protocol)
{
    return qz_tcp_new_ex(pool, protocol, 1);
}

QZ_EXPORT void qz_tcp_set_flags(qz_tcp_t *tcp, uint32_t bits)
{
    QZ_ASSERT_RET(tcp != NULL, );
    tcp->flags |= bits;
}

QZ_EXPORT void qz_tcp_reset_flags(qz_tcp_t *tcp, uint32_t bits)
{
    QZ_ASSERT_RET(tcp != NULL, );
    tcp->flags &= ~bits;
}

QZ_EXPORT uint32_t qz_tcp_get_flags(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    return tcp->flags;
}

QZ_EXPORT qz_ssl_ctx_t *qz_tcp_get_ssl_ctx(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    return module->tcp->ssl_ctx;
}

QZ_EXPORT void qz_tcp_set_ssl_ctx(qz_module_t *module, qz_ssl_ctx_t *ctx)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_ASSERT(module->tcp->ssl_ctx == NULL);
    qz_tcp_t *tcp = module->tcp;
    /* The transport owns its context: one that is replaced is freed, not leaked. */
    if (tcp->ssl_ctx != nullptr && tcp->ssl_ctx != ctx)
        qz_ssl_ctx_free(tcp->ssl_ctx);
    tcp->ssl_ctx = ctx;
}

void qz_tcp_add_ip_to_filter_list(apr_array_header_t **list, const char *text, apr_pool_t *pool)
{
    QZ_ASSERT_RET(list != NULL, );
    QZ_ASSERT_RET(text != NULL, );
    if (*list == nullptr)
        *list = apr_array_make(pool, 1, sizeof(apr_ipsubnet_t *));
    char *copy = apr_pstrdup(pool, text);
    char *rest = nullptr;
    char *address = apr_strtok(copy, "/", &rest);
    const char *mask = (rest != nullptr && *rest != '\0') ? rest : nullptr;
    if (address == nullptr)
        QZ_THROW(0, "Bad Ip filter format '%s', cannot determine IP address or IP subnet. IP[/SUBNET] expected",
                 text);
    auto **slot = static_cast<apr_ipsubnet_t **>(apr_array_push(*list));
    if (slot == nullptr)
        QZ_THROW(0, "Cannot allocate array element");
    *slot = nullptr;
    if (apr_ipsubnet_create(slot, address, mask, pool) != APR_SUCCESS || *slot == nullptr) {
        apr_array_pop(*list);
        QZ_THROW(0, "Bad Ip filter format '%s', cannot determine IP address or IP subnet. IP[/SUBNET] expected",
                 text);
    }
}

QZ_EXPORT qz_bool_t qz_tcp_config_keyword(qz_module_t *module, qz_directive_t *directive, int ssl_allowed)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(module->tcp != NULL, FALSE);
    QZ_ASSERT_RET(directive != NULL, FALSE);
    QZ_ASSERT_RET(directive->directive != NULL, FALSE);
    qz_tcp_t *tcp = module->tcp;
    const char *kw = directive->directive;
    const char *args = directive->args != nullptr ? directive->args : "";

    if (strcasecmp(kw, "AllowIp") == 0 || strcasecmp(kw, "BlockIP") == 0) {
        bool allow = strcasecmp(kw, "AllowIp") == 0;
        QZ_TRY {
            qz_tcp_add_ip_to_filter_list(allow ? &tcp->allow_list : &tcp->block_list, args, module->pool);
        } QZ_CATCH(e) {
            QZ_CONF_ERROR(directive, allow ? "Invalid parameter for AllowIp: '%s'" : "Invalid parameter for BlockIP: '%s'",
                          qz_exception_get_message(e, 0));
        } QZ_END_TRY;
        return TRUE;
    }
    if (strcasecmp(kw, "ReusePort") == 0) {
        int value = 0;
        qz_cfg_boolean(directive, &value);
        if (value == 1)
            qz_tcp_set_flags(tcp, QZ_TCP_FLAG_REUSEPORT);
        else
            qz_tcp_reset_flags(tcp, QZ_TCP_FLAG_REUSEPORT);
        return TRUE;
    }
    if (strcasecmp(kw, "ReuseAddr") == 0) {
        if ((tcp->flags & QZ_TCP_FLAG_EXCLUSIVEADDRUSE) != 0) {
            QZ_LOG_DEBUG("ExclusiveAddrUse already set to TRUE; skip ReuseAddr");
            return TRUE;
        }
        int value = 0;
        qz_cfg_boolean(directive, &value);
        if (value == 1)
            qz_tcp_set_flags(tcp, QZ_TCP_FLAG_REUSEADDR);
        else
            qz_tcp_reset_flags(tcp, QZ_TCP_FLAG_REUSEADDR);
        return TRUE;
    }
    if (strcasecmp(kw, "ExclusiveAddrUse") == 0) {
        int value = 0;
        qz_cfg_boolean(directive, &value);
        if (value == 1)
            QZ_CONF_ERROR(module->directives, "ExclusiveAddrUse directive is only supported on Windows");
        return TRUE;
    }
    if (strcasecmp(kw, "TLSConnectLog") == 0) {
        int value = 0;
        qz_cfg_boolean(directive, &value);
        tcp->tls_connect_log = value;
        return TRUE;
    }
    if (strcasecmp(kw, "MaxConnections") == 0) {
        if (tcp->max_connections_set) {
            QZ_CONF_WARN(directive, "'MaxConnections' is already defined %u. Declared", tcp->max_connections);
            return TRUE;
        }
        tcp->max_connections_set = 1;
        errno = 0;
        char *end = nullptr;
        unsigned long value = strtoul(args, &end, 10);
        bool bad = errno == ERANGE || value == 0 || value > 4294967295UL || end == nullptr || *end != '\0' ||
                   args[0] == '-';
        if (bad) {
            QZ_CONF_WARN(directive,
                         "Invalid, Zero or Negative 'MaxConnections': %s. The default value %ld will be used. Declared",
                         args, static_cast<long>(QZ_TCP_MAX_CONNECTIONS_UNLIMITED));
            tcp->max_connections = QZ_TCP_MAX_CONNECTIONS_UNLIMITED;
        } else {
            tcp->max_connections = static_cast<uint32_t>(value);
        }
        return TRUE;
    }
    if (strcasecmp(kw, "ConnectionIdleTimeout") == 0) {
        if (tcp->idle_timeout_set) {
            QZ_CONF_WARN(directive, "'ConnectionIdleTimeout' is already defined %ld. Declared",
                         static_cast<long>(tcp->idle_timeout / APR_USEC_PER_SEC));
            return TRUE;
        }
        tcp->idle_timeout_set = 1;
        float x = 0;
        if (sscanf(args, "%f", &x) == 1 && x >= 15.0f && x <= 9223372013568.0f) {
            tcp->idle_timeout = static_cast<int64_t>(x) * APR_USEC_PER_SEC;
        } else {
            tcp->idle_timeout = 15 * APR_USEC_PER_SEC;
            QZ_CONF_WARN(directive,
                         "Invalid, Zero or Negative 'ConnectionIdleTimeout': %s. The min timeout value %ld will be "
                         "used. Declared",
                         args, 15L);
        }
        return TRUE;
    }
    if (strcasecmp(kw, "ReconnectOnData") == 0) {
        if (tcp->reconnect_on_data_set)
            QZ_LOG_WARNING("ReconnectOnData already defined. Last one will be used.");
        tcp->reconnect_on_data_set = 1;
        int value = 0;
        qz_cfg_boolean(directive, &value);
        tcp->reconnect_on_data = value;
        return TRUE;
    }
    if (strcasecmp(kw, "TcpSendStallDetect") == 0) {
        qz_cfg_eval_boolean_directive(directive, 0, 1, &tcp->send_stall_aux, &tcp->send_stall_detect);
        return TRUE;
    }
    if (!ssl_allowed)
        return FALSE;
    return qz_ssl_conf_process_ex(module, directive, &tcp->ssl_ctx, tcp->protocol == QZ_TCP_PROTOCOL_HTTP);
}

QZ_EXPORT qz_bool_t qz_tcp_config_check(qz_module_t *module, int is_server, int mode)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(module->tcp != NULL, FALSE);
    qz_ssl_ctx_t *ctx = module->tcp->ssl_ctx;
    if (mode == 1) {
        if (ctx == nullptr)
            QZ_CONF_ERROR(module->directives, "SSL Key and Certificate must be set to use HTTPS");
        qz_ssl_conf_check_ex(module->directives, ctx, is_server);
    } else if (mode == 0) {
        if (ctx != nullptr)
            QZ_CONF_ERROR(module->directives, "SSL is configured but not enabled!");
    }
    return ctx != nullptr ? TRUE : FALSE;
}

QZ_EXPORT uint16_t qz_tcp_parse_port(const char *text)
{
    QZ_ASSERT_RET(text != NULL, 0);
    char *end = nullptr;
    errno = 0;
    apr_int64_t value = apr_strtoi64(text, &end, 10);
    if (errno != 0 || end == text || value < 1 || value > 65535 || (*end != '\0' && !isspace((unsigned char)*end)))
        QZ_THROW(0, "Invalid port number");
    while (isspace((unsigned char)*end))
        end++;
    if (*end != '\0')
        QZ_THROW(0, "Unexpected characters after port number");
    return static_cast<uint16_t>(value);
}

QZ_EXPORT uint16_t qz_tcp_parse_host_and_port(char *text, const char **host, size_t *host_len)
{
    QZ_ASSERT_RET(text != NULL, 0);
    QZ_ASSERT_RET(host != NULL, 0);
    QZ_ASSERT_RET(host_len != NULL, 0);
    *host = nullptr;
    *host_len = 0;
    const char *start;
    size_t len;
    char *p;
    if (text[0] == '[') {
        start = text + 1;
        p = text + 1;
        while (*p != ']') {
            if (*p == '\0')
                QZ_THROW(0, "Missing ']' for IPv6 address");
            if (isspace((unsigned char)*p))
                QZ_THROW(0, "Invalid IPv6 address");
            p++;
        }
        len = static_cast<size_t>(p - start);
        *p = '\0';
        int valid = qz_inet_pton_validate(1, start);
        *p = ']';
        if (valid != 1)
            QZ_THROW(0, "Invalid IPv6 address");
        p++;
    } else {
        start = text;
        p = text;
        while (*p != '\0' && *p != ':' && !isspace((unsigned char)*p))
            p++;
        len = static_cast<size_t>(p - start);
    }
    while (isspace((unsigned char)*p))
        p++;
    if (*p != '\0' && *p != ':')
        QZ_THROW(0, "Unexpected characters after hostname/ip");
    if (len == 0)
        QZ_THROW(0, "Hostname/ip cannot be empty");
    *host = start;
    *host_len = len;
    if (*p == ':')
        return qz_tcp_parse_port(p + 1);
    return 0;
}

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
                                                     qz_tcp_host_t *insert_after, const char *name,
                                                     int64_t name_len, uint16_t port, int no_ssl)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    QZ_ASSERT_RET(hostlist != NULL, nullptr);
    QZ_ASSERT_RET(name != NULL, nullptr);
    auto *host = static_cast<qz_tcp_host_t *>(apr_pcalloc(tcp->pool, sizeof(qz_tcp_host_t)));
    host->hostname = name_len >= 0 ? apr_pstrndup(tcp->pool, name, static_cast<apr_size_t>(name_len))
                                   : apr_pstrdup(tcp->pool, name);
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

QZ_EXPORT qz_tcp_host_t *qz_tcp_add_host_ex(qz_tcp_t *tcp, int list_id, qz_tcp_host_t *insert_after,
                                            const char *name, int64_t name_len, uint16_t port, int no_ssl)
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
        PoolGuard tmp(qz_pool_create_child(tcp->pool));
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
                PoolGuard recpool(qz_pool_create_child(tcp->pool));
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
        tmp.destroy();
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

    QZ_TRY {
        if (!qz_tcp_should_reconnect(module, sock))
            return;
    } QZ_CATCH(e) {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    } QZ_END_TRY;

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
        QZ_TRY {
            if (sock != nullptr)
                apr_cpystrn(previous, qz_tcp_get_remote_conn_str_ex(module, hostlist, sock), sizeof(previous));
            hostlist->sa = qz_tcp_resolve_next_address(tcp, hostlist, 1);
            resolved = hostlist->sa != nullptr && hostlist->current_host != nullptr &&
                       hostlist->current_host->current_sa != nullptr;
        } QZ_CATCH(e) {
            resolved = false;
        } QZ_END_TRY;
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
            QZ_TRY {
                peer = qz_tcp_get_remote_conn_str_ex(module, hostlist, sock);
            } QZ_CATCH(e) {
                peer = "(unknown)";
            } QZ_END_TRY;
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
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_t *tcp = module->tcp;
    QZ_ASSERT(hostlist->current_host == NULL);
    QZ_ASSERT_RET(QZ_DLIST_FIRST(&(hostlist->active_hosts)) != NULL, );
    QZ_ASSERT(QZ_DLIST_FIRST(&(tcp->listeners)) == NULL);
    QZ_LOG_DEBUG("qz_tcp_listen");
    hostlist->reconnect_pending = 0;
    QZ_TRY {
        for (;;) {
            hostlist->sa = qz_tcp_resolve_next_address(tcp, hostlist, 0);
            if (hostlist->sa == nullptr)
                break;
            listen_current_sa(module, hostlist);
        }
    } QZ_CATCH(e) {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    } QZ_END_TRY;
    if (QZ_DLIST_FIRST(&tcp->listeners) != nullptr)
        return;
    QZ_LOG_ERROR("couldn't listen on any of the configured hosts!");
    qz_tcp_add_reconnect_event(module, 1, 1);
}

QZ_EXPORT void qz_tcp_listen(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_hostlist_t *hostlist = first_hostlist(module->tcp);
    QZ_ASSERT_RET(hostlist != NULL, );
    qz_tcp_listen_ex(module, hostlist);
}

} // extern "C"

namespace {

void listen_current_sa(qz_module_t *module, qz_tcp_hostlist_t *hostlist)
{
    qz_tcp_t *tcp = module->tcp;
    QZ_LOG_DEBUG("qz_tcp_listen_current_sa");
    qz_tcp_host_t *host = hostlist->current_host;
    QZ_ASSERT_RET(host != NULL, );
    QZ_ASSERT_RET(host->current_sa != NULL, );
    QZ_ASSERT_RET(hostlist->sa != NULL, );
    PoolGuard pool(qz_pool_create_child(tcp->pool));
    QZ_TRY {
        apr_sockaddr_t *sa = hostlist->sa;
        uint16_t port = host_port(tcp, host);
        qz_string_t *endpoint = qz_string_pooled_create_throw(pool.get(), "", 0);
        qz_tcp_format_endpoint(endpoint, sa->family, host->hostname, host->current_sa->ip, port);

        apr_socket_t *sock = nullptr;
        QZ_CHECKERR_MSG(apr_socket_create(&sock, sa->family, SOCK_STREAM, APR_PROTO_TCP, pool.get()),
                        "couldn't create listening socket");
        QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_NONBLOCK, 1), "couldn't set SO_NONBLOCK on listen socket");
        QZ_CHECKERR_MSG(apr_socket_timeout_set(sock, 0), "couldn't set socket timeout on listening socket");
        if ((tcp->flags & QZ_TCP_FLAG_REUSEPORT) != 0) {
            apr_os_sock_t fd;
            QZ_CHECKERR_MSG(apr_os_sock_get(&fd, sock), "couldn't get fd of tcp socket");
            int one = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 && errno != 0)
                QZ_THROW(errno, "couldn't set SO_REUSEPORT on tcp socket");
        }
        if ((tcp->flags & QZ_TCP_FLAG_REUSEADDR) != 0)
            QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_SO_REUSEADDR, 1),
                            "couldn't set SO_REUSEADDR on listening socket");
        if ((tcp->flags & QZ_TCP_FLAG_EXCLUSIVEADDRUSE) != 0)
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "SO_EXCLUSIVEADDRUSE was enabled by '%s' but is not supported",
                             module->name);
        QZ_CHECKERR_MSG(apr_socket_opt_set(sock, APR_TCP_NODELAY, 1), "couldn't set TCP_NODELAY on listening socket");
        if (sa->family == APR_INET6) {
            apr_status_t rv = apr_socket_opt_set(sock, APR_IPV6_V6ONLY, 1);
            if (rv == APR_ENOTIMPL)
                QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_WARNING, "IPV6_V6ONLY was enabled by '%s' but is not supported",
                                 module->name);
            else if (rv != APR_SUCCESS)
                QZ_THROW(rv, "couldn't set IPV6_V6ONLY on listening socket");
        }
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
    } QZ_CATCH(e) {
        pool.destroy();
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    } QZ_END_TRY;
}

} // namespace

extern "C" {

QZ_EXPORT apr_socket_t *qz_tcp_accept(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_t *tcp = module->tcp;
    qz_tcp_lsnr_t *lsnr = nullptr;
    QZ_TRY {
        lsnr = qz_tcp_get_listener(sock);
    } QZ_CATCH(e) {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        lsnr = nullptr;
    } QZ_END_TRY;
    if (lsnr == nullptr)
        return nullptr;
    QZ_ASSERT(QZ_DLIST_FIRST(&(tcp->listeners)) != NULL);
    QZ_LOG_DEBUG("qz_tcp_accept");

    qz_tcp_conn_t *tcp_conn = nullptr;
    char refused_ip[64] = "";
    apr_socket_t *result = nullptr;
    apr_pool_t *cpool = qz_pool_create_child(tcp->pool);
    QZ_TRY {
        apr_socket_t *ns = nullptr;
        apr_status_t rv = apr_socket_accept(&ns, sock, cpool);
        if (rv != APR_SUCCESS) {
            apr_pool_destroy(cpool);
            cpool = nullptr;
            if (!APR_STATUS_IS_EAGAIN(rv))
                qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                                "couldn't accept connection on '%s'(%s):%u (statuscode: %d)", lsnr->hostname, lsnr->ip,
                                lsnr->port, rv);
            return nullptr;
        }
        QZ_CHECKERR_MSG(apr_socket_opt_set(ns, APR_SO_NONBLOCK, 1), "couldn't set SO_NONBLOCK on accepted socket");
        QZ_CHECKERR_MSG(apr_socket_timeout_set(ns, 0), "couldn't set socket timeout on accepted socket");
        QZ_CHECKERR_MSG(apr_socket_opt_set(ns, APR_SO_KEEPALIVE, 1), "couldn't set TCP_KEEPALIVE on accepted socket");
        if ((tcp->flags & QZ_TCP_FLAG_NODELAY) != 0)
            QZ_CHECKERR_MSG(apr_socket_opt_set(ns, APR_TCP_NODELAY, 1), "couldn't set TCP_NODELAY on accepted socket");

        if (tcp->active_connections >= tcp->max_connections) {
            apr_sockaddr_t *peer = nullptr;
            QZ_CHECKERR_MSG(apr_socket_addr_get(&peer, APR_REMOTE, ns), "couldn't get info on accepted socket");
            char ip[64];
            if (apr_sockaddr_ip_getbuf(ip, sizeof(ip), peer) == APR_SUCCESS) {
                copy_ip(refused_ip, ip);
                QZ_THROW(0, "Number of allowed active connections(%d) reached: %d. Refusing connection from %s",
                         static_cast<int>(tcp->active_connections), static_cast<int>(tcp->max_connections), ip);
            }
            QZ_THROW(0, "Number of allowed active connections(%d) reached: %d. Refusing connection.",
                     static_cast<int>(tcp->active_connections), static_cast<int>(tcp->max_connections));
        }
        for (int list = 0; list < 2; list++) {
            bool block = list == 0;
            const apr_array_header_t *subnets = block ? tcp->block_list : tcp->allow_list;
            if (subnets == nullptr || subnets->nelts == 0)
                continue;
            apr_sockaddr_t *peer = nullptr;
            QZ_CHECKERR_MSG(apr_socket_addr_get(&peer, APR_REMOTE, ns), "couldn't get info on accepted socket");
            bool matches = subnet_list_matches(subnets, peer);
            if (matches == block) {
                char ip[64];
                if (apr_sockaddr_ip_getbuf(ip, sizeof(ip), peer) == APR_SUCCESS) {
                    copy_ip(refused_ip, ip);
                    QZ_THROW(0, "Refusing connection from %s", ip);
                }
                QZ_THROW(0, "Refusing connection");
            }
        }

        tcp_conn = static_cast<qz_tcp_conn_t *>(apr_pcalloc(cpool, sizeof(qz_tcp_conn_t)));
        tcp_conn->sock = ns;
        tcp_conn->opaque = new_slots(cpool, tcp->conn_opaque_size);
        apr_pool_cleanup_register(cpool, tcp_conn, qz_tcp_conn_cleanup, apr_pool_cleanup_null);
        if (tcp->ssl_ctx != nullptr) {
            if (!tcp->ssl_ready) {
                qz_ssl_library_ctx_init(tcp->ssl_ctx);
                tcp->ssl_ready = 1;
            }
            tcp_conn->ssl = qz_ssl_from_socket_ex(tcp->ssl_ctx, ns, 0, nullptr);
            QZ_ASSERT(tcp_conn->ssl != NULL);
            if (tcp_conn->ssl == nullptr)
                QZ_THROW(0, "couldn't create the TLS object of the accepted connection");
            /* Output buffers move and shrink between attempts. */
            SSL_set_mode(tcp_conn->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
            SSL_set_accept_state(tcp_conn->ssl);
        }
        QZ_CHECKERR_MSG(apr_socket_data_set(ns, tcp_conn, QZ_TCP_SOCKET_CONNECTION_KEY, nullptr),
                        "couldn't set data on accepted socket");
        if (qz_tcp_lifecycle_log_enabled(module))
            QZ_LOG_INFO("connection accepted from %s", qz_tcp_get_remote_conn_str(module, ns));
        on_tcp_connection_established(module, tcp, tcp_conn);
        QZ_DLIST_INSERT_TAIL(&tcp->connections, tcp_conn, link);
        cpool = nullptr;
        poll_set(module, ns, QZ_TCP_POLL_READ);
        result = ns;
    } QZ_CATCH(e) {
        if (tcp->last_conn == tcp_conn && tcp_conn != nullptr)
            tcp->last_conn = nullptr;
        if (cpool != nullptr)
            apr_pool_destroy(cpool);
        /* A refused peer is reported once an hour, so it cannot flood the log. */
        if (refused_ip[0] == '\0' || check_ip_last_report(tcp, refused_ip) == APR_SUCCESS)
            qz_log_exception(QZ_LOGMODULE, e, NULL);
        result = nullptr;
    } QZ_END_TRY;
    return result;
}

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

QZ_EXPORT int qz_get_connection_count(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    int n = 0;
    for (const qz_tcp_conn_t *c = tcp->connections.first; c != nullptr; c = c->link.next)
        n++;
    return n;
}

/* ================================================================== */
/* Poll and idle detection                                            */

QZ_EXPORT void qz_tcp_add_poll_event_ex(qz_module_t *module, apr_interval_time_t delay)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    if (is_brolk_terminate_req()) {
        QZ_LOG_DEBUG("qz_tcp_add_poll_event() cancelled due to shutdown/restart request");
        return;
    }
    if (tcp->listeners.first == nullptr && tcp->connections.first == nullptr)
        return;
    for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr; c = c->link.next) {
        bool buffered = c->input != nullptr && c->input->buflen > 0;
        /* Plaintext that the TLS object holds back makes no socket readable. */
        bool tls_pending = c->ssl != nullptr && SSL_pending(c->ssl) > 0;
        if (buffered || tls_pending)
            post_event(module, QZ_EVENT_READ, c->sock, delay);
    }
    qz_module_add_poll_event_ex(module, delay);
}

QZ_EXPORT void qz_tcp_add_poll_event(qz_module_t *module)
{
    qz_tcp_add_poll_event_ex(module, 0);
}

QZ_EXPORT void qz_tcp_event_poll(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    int status = qz_module_get_status(module);
    if (status < QZ_MODULE_STATUS_PAUSED)
        return;
    if (status == QZ_MODULE_STATUS_PAUSED) {
        module->empty_poll_start = 0;
        qz_module_remove_events_by_type(module, QZ_EVENT_POLL);
        qz_module_add_poll_event_ex(module, kSlowPollDelay);
        return;
    }
    if (qz_module_ps_poll(module) > 0) {
        qz_tcp_add_poll_event(module);
        module->empty_poll_start = 0;
        return;
    }
    apr_time_t now = apr_time_now();
    if (module->empty_poll_start == 0) {
        module->empty_poll_start = now;
        qz_tcp_add_poll_event(module);
    } else if (now - module->empty_poll_start <= kFastPollWindow) {
        qz_tcp_add_poll_event(module);
    } else {
        qz_module_remove_events_by_type(module, QZ_EVENT_POLL);
        qz_module_add_poll_event_ex(module, kSlowPollDelay);
    }
}

QZ_EXPORT void qz_event_add_tcp_idle_detect(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    post_event(module, QZ_EVENT_TCP_IDLE_DETECT, nullptr, kIdleDetectInterval);
}

void on_tcp_connection_established(qz_module_t *module, qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    conn->last_activity = apr_time_now();
    if (tcp->active_connections == 0) {
        /* One chain at a time: an earlier chain whose last run is still queued ends here. */
        qz_module_remove_events_by_type(module, QZ_EVENT_TCP_IDLE_DETECT);
        qz_event_add_tcp_idle_detect(module);
    }
    tcp->total_connections++;
    tcp->active_connections++;
    conn->send_stalled = 0;
}

QZ_EXPORT void qz_event_tcp_idle_detect(qz_module_t *module)
{
    QZ_LOG_DEBUG("qz_event_tcp_idle_detect");
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    if (tcp->idle_timeout == 0)
        return;
    QZ_TRY {
        apr_time_t now = apr_time_now();
        for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr;) {
            qz_tcp_conn_t *next = c->link.next;
            if (now - c->last_activity > tcp->idle_timeout) {
                if (tcp->reconnect_on_data == 1)
                    c->closed_by_remote = 1;
                QZ_LOG_INFO("Connection closed due to inactivity - %s", peer_text(module, c->sock));
                qz_tcp_socket_disconnect(module, c->sock, 0);
            }
            c = next;
        }
    } QZ_CATCH(e) {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    } QZ_END_TRY;
    if (tcp->active_connections > 0)
        qz_event_add_tcp_idle_detect(module);
}

QZ_EXPORT int qz_socket_get_type(apr_socket_t *sock)
{
    if (sock == nullptr)
        return QZ_SOCKET_TYPE_NONE;
    static const struct {
        const char *key;
        int type;
    } keys[] = {
        {QZ_TCP_SOCKET_LISTENER_KEY, QZ_SOCKET_TYPE_LISTENER},
        {QZ_TCP_SOCKET_CONNECTION_KEY, QZ_SOCKET_TYPE_CONNECTION},
        {QZ_UDP_SOCKET_LISTENER_KEY, QZ_SOCKET_TYPE_LISTENER},
        {QZ_UDP_SOCKET_CONNECTION_KEY, QZ_SOCKET_TYPE_CONNECTION},
    };
    for (const auto &k : keys) {
        void *data = nullptr;
        apr_status_t rv = apr_socket_data_get(&data, k.key, sock);
        if (rv != APR_SUCCESS)
            QZ_THROW(rv, "couldn't get data from socket");
        if (data != nullptr)
            return k.type;
    }
    return QZ_SOCKET_TYPE_NONE;
}

/* ================================================================== */
/* Socket lookup                                                      */

int qz_tcp_get_vars(qz_module_t *module, apr_socket_t **sock, qz_tcp_conn_t **conn_out, qz_module_input_t **input,
                    qz_module_output_t **output)
{
    QZ_ASSERT_RET(module != NULL, 0);
    QZ_ASSERT_RET(module->tcp != NULL, 0);
    QZ_ASSERT_RET(sock != NULL, 0);
    qz_tcp_t *tcp = module->tcp;
    qz_tcp_conn_t *conn = nullptr;
    if (*sock != nullptr) {
        if (qz_tcp_get_listener(*sock) != nullptr) {
            *sock = nullptr;
            return 0;
        }
        if (tcp->last_conn != nullptr && tcp->last_conn->sock == *sock) {
            conn = tcp->last_conn;
        } else {
            void *data = nullptr;
            apr_status_t rv = apr_socket_data_get(&data, QZ_TCP_SOCKET_CONNECTION_KEY, *sock);
            if (rv != APR_SUCCESS)
                QZ_THROW(rv, "couldn't get connection data from socket");
            conn = static_cast<qz_tcp_conn_t *>(data);
            if (conn != nullptr && conn->sock != *sock) {
                QZ_ASSERT(conn->sock == *sock);
                return 0;
            }
        }
        if (conn == nullptr)
            return 0;
    } else {
        qz_tcp_conn_t *first = tcp->connections.first;
        if (first == nullptr || first != tcp->connections.last || tcp->listeners.first != nullptr)
            return 0;
        conn = first;
        *sock = conn->sock;
    }
    tcp->last_conn = conn;

    if (input != nullptr && conn->input == nullptr) {
        apr_pool_t *pool = qz_pool_create_child(apr_socket_pool_get(conn->sock));
        PoolGuard guard(pool);
        qz_module_input_t *in = qz_module_input_new(module, pool);
        in->desc.type = QZ_DESC_SOCKET;
        in->desc.s = conn->sock;
        if (module->type == QZ_MODULE_TYPE_INPUT) {
            in->inputfunc = module->input.inputfunc;
            char ip[64];
            apr_sockaddr_t *peer = remote_addr(conn->sock, ip, sizeof(ip), "couldn't get IP of accepted socket");
            qz_module_input_data_set(in, "qz_module_recv_from", peer);
            qz_module_input_data_set(in, "qz_module_recv_from_str", apr_pstrdup(pool, ip));
        }
        guard.release();
        conn->input = in;
    }
    if (output != nullptr && conn->output == nullptr) {
        apr_pool_t *pool = qz_pool_create_child(apr_socket_pool_get(conn->sock));
        PoolGuard guard(pool);
        qz_module_output_t *out = qz_module_output_new(module, pool);
        if (module->type == QZ_MODULE_TYPE_OUTPUT)
            out->data = module->output_data;
        guard.release();
        conn->output = out;
    }
    if (conn_out != nullptr)
        *conn_out = conn;
    if (input != nullptr)
        *input = conn->input;
    if (output != nullptr)
        *output = conn->output;
    return 1;
}

/* ================================================================== */
/* Reads and writes                                                   */

void qz_tcp_add_disconnect_event(qz_module_t *module, qz_tcp_conn_t *conn)
{
    if (conn->hostlist != nullptr && conn->hostlist->reconnect_pending) {
        qz_module_remove_events_by_type(module, QZ_EVENT_RECONNECT);
        conn->hostlist->reconnect_pending = 0;
    }
    post_event(module, QZ_EVENT_DISCONNECT, conn->sock, 0);
}

static void qz_tcp_conn_closed_by_remote(qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    if (tcp->reconnect_on_data == 1)
        conn->closed_by_remote = 1;
}

static bool is_peer_closed_status(apr_status_t rv)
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

QZ_EXPORT qz_module_input_t *qz_tcp_read(qz_module_t *module, apr_socket_t *sock, int discard)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_t *tcp = module->tcp;
    if (is_brolk_terminate_req()) {
        QZ_LOG_DEBUG("qz_tcp_read() cancelled due to shutdown/restart request");
        return nullptr;
    }
    qz_tcp_conn_t *conn = nullptr;
    qz_module_input_t *input = nullptr;
    if (!qz_tcp_get_vars(module, &sock, &conn, discard ? nullptr : &input, nullptr))
        return nullptr;
    input = conn->input;

    if (input != nullptr) {
        if (input->buflen == 0) {
            input->bufstart = 0;
        } else if (input->bufstart > 0) {
            uint64_t free_behind = static_cast<uint64_t>(input->bufsize) - input->bufstart - input->buflen;
            if (100 * free_behind < 30 * static_cast<uint64_t>(input->bufsize)) {
                memmove(input->buf, input->buf + input->bufstart, input->buflen);
                input->bufstart = 0;
            }
        }
    }

    if (!do_handshake(module, conn))
        return nullptr;

    if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING) {
        int eof = 0;
        if (apr_socket_atreadeof(sock, &eof) == APR_SUCCESS && eof)
            qz_tcp_add_disconnect_event(module, conn);
        else
            poll_drop(module, sock);
        return nullptr;
    }
    if (conn->ssl_retry) {
        post_event(module, QZ_EVENT_WRITE, sock, 0);
        conn->ssl_retry = 0;
        return nullptr;
    }
    if (conn->read_eof) {
        if (!discard && input != nullptr && input->buflen > 0 && !input->stalled)
            return input;
        /* Its disconnect event may have been dropped (a write while paused):
         * without another one the finished connection would stay for good. */
        qz_tcp_add_disconnect_event(module, conn);
        return nullptr;
    }

    size_t got = 0;
    int tls_code = 0;
    bool tls_thrown = false;
    apr_status_t rv = APR_SUCCESS;
    if (!discard) {
        if (static_cast<uint64_t>(input->bufstart) + input->buflen >= input->bufsize) {
            QZ_LOG_DEBUG("qz_tcp_read() success (buffer full)");
            return input;
        }
        uint32_t room = input->bufsize - input->bufstart - input->buflen;
        char *at = input->buf + input->bufstart + input->buflen;
        if (conn->ssl != nullptr) {
            int32_t size = room > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(room);
            QZ_TRY {
                tls_code = qz_ssl_read(conn->ssl, at, &size);
            } QZ_CATCH(e) {
                qz_log_exception(QZ_LOGMODULE, e, NULL);
                tls_thrown = true;
                size = 0;
            } QZ_END_TRY;
            got = size > 0 ? static_cast<size_t>(size) : 0;
        } else {
            apr_size_t len = room;
            rv = apr_socket_recv(sock, at, &len);
            got = len;
        }
        QZ_ASSERT(got <= room);
        if (got > room)
            got = room;
        input->buflen += static_cast<uint32_t>(got);
        QZ_LOG_DEBUG("Module %s read %u bytes", module->name, static_cast<unsigned>(got));
    } else {
        char scratch[kDiscardChunk];
        for (;;) {
            size_t chunk = 0;
            if (conn->ssl != nullptr) {
                int32_t size = static_cast<int32_t>(sizeof(scratch));
                bool thrown = false;
                QZ_TRY {
                    tls_code = qz_ssl_read(conn->ssl, scratch, &size);
                } QZ_CATCH(e) {
                    qz_log_exception(QZ_LOGMODULE, e, NULL);
                    thrown = true;
                } QZ_END_TRY;
                if (thrown) {
                    qz_tcp_conn_closed_by_remote(tcp, conn);
                    qz_tcp_socket_disconnect(module, sock, 1);
                    return nullptr;
                }
                chunk = size > 0 ? static_cast<size_t>(size) : 0;
                got += chunk;
                if (tls_code != 0 || chunk < sizeof(scratch))
                    break;
            } else {
                apr_size_t len = sizeof(scratch);
                rv = apr_socket_recv(sock, scratch, &len);
                got += len;
                if (rv != APR_SUCCESS || len < sizeof(scratch))
                    break;
            }
        }
    }

    if (got > 0) {
        conn->last_activity = apr_time_now();
        if (conn->input != nullptr && conn->input->stalled) {
            conn->input->stalled = 0;
            QZ_LOG_DEBUG("input un-stalled");
        }
    }

    bool finished = false;
    if (conn->ssl != nullptr) {
        if (tls_thrown) {
            qz_tcp_conn_closed_by_remote(tcp, conn);
            finished = true;
        } else if (tls_code == SSL_ERROR_WANT_WRITE) {
            QZ_LOG_DEBUG("WANT_WRITE during SSL read");
            conn->ssl_retry = 1;
            poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        } else if (tls_code == SSL_ERROR_WANT_READ) {
            QZ_LOG_DEBUG("WANT_READ during SSL read");
            poll_set(module, sock, reqevents_with_read(sock));
        } else if (tls_code == SSL_ERROR_ZERO_RETURN) {
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "remote closed socket during SSL read");
            qz_tcp_conn_closed_by_remote(tcp, conn);
            finished = true;
        } else if (tls_code != 0) {
            QZ_LOG_ERROR("couldn't read from SSL socket");
            finished = true;
        } else if (got > 0 && SSL_pending(conn->ssl) > 0) {
            /* The rest of a record is already decrypted; the socket will not tell. */
            post_event(module, QZ_EVENT_READ, sock, 0);
        }
    } else if (rv != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(rv)) {
        if (is_peer_closed_status(rv)) {
            if (qz_tcp_lifecycle_log_enabled(module))
                qz_log_aprerror(rv, QZ_LOGLEVEL_WARNING, QZ_LOGMODULE, "TCP connection closed from %s",
                                peer_text(module, sock));
            qz_tcp_conn_closed_by_remote(tcp, conn);
        } else {
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "Module %s couldn't read from socket", module->name);
        }
        finished = true;
    }
    if (finished) {
        conn->read_eof = 1;
        qz_tcp_add_disconnect_event(module, conn);
    }
    if (discard || input == nullptr || input->buflen == 0)
        return nullptr;
    return input;
}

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
        snprintf(elapsed, sizeof(elapsed), "%ld.%06ld seconds", static_cast<long>(apr_time_sec(d)),
                 static_cast<long>(apr_time_usec(d)));
        QZ_LOG_INFO("TCP send buffer available for %s - write resumed after %s", peer_text(module, sock), elapsed);
        conn->send_stalled = 0;
    }
}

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
    if (!do_handshake(module, conn))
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
    output = conn->output;
    if (output->buflen == 0)
        return output;

    size_t sent = 0;
    bool finished = false;
    const char *from = output->buf + output->bufstart;
    if (conn->ssl != nullptr) {
        int32_t size = output->buflen > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(output->buflen);
        int code = 0;
        bool thrown = false;
        QZ_TRY {
            code = qz_ssl_write(conn->ssl, from, &size);
        } QZ_CATCH(e) {
            qz_log_exception(QZ_LOGMODULE, e, NULL);
            thrown = true;
            size = 0;
        } QZ_END_TRY;
        sent = size > 0 ? static_cast<size_t>(size) : 0;
        if (thrown) {
            finished = true;
        } else if (code == SSL_ERROR_WANT_WRITE) {
            QZ_LOG_DEBUG("WANT_WRITE during SSL write");
            poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        } else if (code == SSL_ERROR_WANT_READ) {
            QZ_LOG_DEBUG("WANT_READ during SSL write");
            conn->ssl_retry = 1;
            poll_set(module, sock, reqevents_with_read(sock));
        } else if (code == SSL_ERROR_ZERO_RETURN) {
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "remote closed socket during SSL write");
            qz_tcp_conn_closed_by_remote(tcp, conn);
            finished = true;
        } else if (code != 0) {
            /* Left open, the connection would hang with its output. */
            QZ_LOG_ERROR("couldn't write to SSL socket");
            finished = true;
        }
    } else {
        apr_size_t len = output->buflen;
        apr_status_t rv = apr_socket_send(sock, from, &len);
        sent = len;
        if (rv == APR_SUCCESS) {
        } else if (APR_STATUS_IS_EAGAIN(rv) || APR_STATUS_IS_EINPROGRESS(rv)) {
            poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        } else {
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "send failed");
            finished = true;
        }
    }
    QZ_ASSERT(sent <= output->buflen);
    if (sent > output->buflen)
        sent = output->buflen;
    output->buflen -= sent;
    output->bufstart = output->buflen == 0 ? 0 : output->bufstart + sent;
    if (sent > 0)
        conn->last_activity = apr_time_now();
    if (finished) {
        conn->write_eof = 1;
        qz_tcp_add_disconnect_event(module, conn);
        return nullptr;
    }
    log_tcp_send_stall_state(module, conn, sent, sock);
    if (output->buflen > 0) {
        poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        return nullptr;
    }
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
    if (need < size || need / increment + 1 > UINT64_MAX / increment || (need / increment + 1) * increment > SIZE_MAX)
        QZ_THROW(APR_ENOMEM, "output buffer of %" PRIu64 " bytes requested", need);
    size_t newsize = static_cast<size_t>((need / increment + 1) * increment);
    apr_pool_t *sock_pool = apr_socket_pool_get(conn->sock);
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
    qz_module_input_t *input = qz_tcp_get_input(module, sock);
    QZ_ASSERT_RET(input != NULL, FALSE);
    /* The first unconsumed byte is where a record would start. */
    return qz_ssl_probe_tls_record(input->buf + input->bufstart, input->buflen);
}

/* ================================================================== */
/* Disconnect, close, pause, resume                                   */

QZ_EXPORT void qz_tcp_socket_disconnect(qz_module_t *module, apr_socket_t *sock, int force)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    QZ_LOG_DEBUG("processing disconnect event for '%s'", peer_text(module, sock));

    apr_socket_t *s = sock;
    qz_tcp_conn_t *conn = nullptr;
    qz_tcp_lsnr_t *lsnr = nullptr;
    QZ_TRY {
        lsnr = qz_tcp_get_listener(sock);
        if (lsnr == nullptr && !qz_tcp_get_vars(module, &s, &conn, nullptr, nullptr))
            conn = nullptr;
    } QZ_CATCH(e) {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        conn = nullptr;
    } QZ_END_TRY;

    if (conn != nullptr) {
        sock = conn->sock;
        qz_module_input_t *input = conn->input;
        if (input != nullptr && input->buflen > 0) {
            int status = qz_module_get_status(module);
            if (status != QZ_MODULE_STATUS_RUNNING && status != QZ_MODULE_STATUS_PAUSED) {
                poll_drop(module, sock);
                post_event(module, QZ_EVENT_DISCONNECT, sock, kDeferredDisconnectDelay);
                return;
            }
            if (force == 0 && !input->stalled) {
                post_event(module, QZ_EVENT_READ, sock, 0);
                post_event(module, QZ_EVENT_DISCONNECT, sock, 0);
                return;
            }
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_WARNING,
                             "Discarding '%d' bytes from %s because the input buffer contains insufficient data to "
                             "parse ",
                             static_cast<int>(input->buflen), peer_text(module, sock));
        }
        unlink_conn(tcp, conn);
        if (tcp->listeners.first == nullptr && conn->hostlist != nullptr)
            qz_tcp_add_reconnect_event_ex(module, conn->hostlist, 0, sock, 1);
    } else if (sock == nullptr) {
        return;
    } else if (lsnr != nullptr) {
        QZ_DLIST_REMOVE(&tcp->listeners, lsnr, link);
        qz_tcp_add_reconnect_event(module, 1, 1);
    } else {
        /* Records the lookup does not see by socket (UDP) are unlinked too; a
         * socket this transport does not know is never freed here. */
        qz_tcp_lsnr_t *l = find_listener_by_sock(tcp, sock);
        qz_tcp_conn_t *c = l == nullptr ? find_conn_by_sock(tcp, sock) : nullptr;
        if (l != nullptr) {
            QZ_DLIST_REMOVE(&tcp->listeners, l, link);
        } else if (c != nullptr) {
            unlink_conn(tcp, c);
            conn = c;
        } else {
            poll_drop(module, sock);
            QZ_LOG_DEBUG("disconnect of a socket without connection or listener ignored");
            return;
        }
    }
    poll_drop(module, sock);
    QZ_LOG_DEBUG("Socket CLOSE + pool destroy");
    destroy_socket(tcp, sock, conn);
}

QZ_EXPORT void qz_tcp_socket_close(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    apr_socket_t *s = sock;
    qz_tcp_conn_t *conn = nullptr;
    qz_tcp_lsnr_t *lsnr = nullptr;
    QZ_TRY {
        lsnr = qz_tcp_get_listener(sock);
        if (lsnr == nullptr && !qz_tcp_get_vars(module, &s, &conn, nullptr, nullptr))
            conn = nullptr;
    } QZ_CATCH(e) {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    } QZ_END_TRY;
    if (conn != nullptr) {
        sock = conn->sock;
        unlink_conn(tcp, conn);
    } else if (lsnr != nullptr) {
        QZ_DLIST_REMOVE(&tcp->listeners, lsnr, link);
    } else {
        if (sock != nullptr) {
            qz_tcp_lsnr_t *l = find_listener_by_sock(tcp, sock);
            qz_tcp_conn_t *c = l == nullptr ? find_conn_by_sock(tcp, sock) : nullptr;
            if (l != nullptr) {
                QZ_DLIST_REMOVE(&tcp->listeners, l, link);
            } else if (c != nullptr) {
                unlink_conn(tcp, c);
                conn = c;
            } else {
                QZ_ASSERT(sock == NULL);
                return;
            }
        } else {
            return;
        }
    }
    poll_drop(module, sock);
    destroy_socket(tcp, sock, conn);
}

QZ_EXPORT void qz_tcp_stop_listening(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    while (module->tcp->listeners.first != nullptr)
        qz_tcp_socket_close(module, module->tcp->listeners.first->sock);
}

QZ_EXPORT void qz_tcp_socket_close_all_ex(qz_module_t *module, int reset)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    auto close_everything = [&] {
        while (tcp->listeners.first != nullptr) {
            qz_tcp_lsnr_t *l = tcp->listeners.first;
            QZ_DLIST_REMOVE(&tcp->listeners, l, link);
            poll_drop(module, l->sock);
            destroy_socket(tcp, l->sock, nullptr);
        }
        while (tcp->connections.first != nullptr) {
            qz_tcp_conn_t *c = tcp->connections.first;
            apr_socket_t *s = c->sock;
            unlink_conn(tcp, c);
            poll_drop(module, s);
            destroy_socket(tcp, s, c);
        }
    };
    for (qz_tcp_hostlist_t *hl = tcp->hostlists.first; hl != nullptr; hl = hl->link.next) {
        close_everything();
        if (hl->reconnect_pending) {
            qz_module_remove_events_by_type(module, QZ_EVENT_RECONNECT);
            hl->reconnect_pending = 0;
        }
        if (reset == 1) {
            hl->current_host = nullptr;
            hl->sa = nullptr;
        }
    }
    close_everything();
    tcp->sock_cursor = nullptr;
    tcp->last_conn = nullptr;
}

QZ_EXPORT void qz_tcp_socket_close_all(qz_module_t *module)
{
    qz_tcp_socket_close_all_ex(module, 1);
}

QZ_EXPORT void qz_tcp_pause_connections(qz_module_t *module)
{
    (void)module;
    QZ_LOG_DEBUG("qz_tcp_pause_connections (disabled/not implemented)");
}

QZ_EXPORT void qz_tcp_resume_connections(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_LOG_DEBUG("qz_tcp_resume_connections");
    for (qz_tcp_conn_t *c = module->tcp->connections.first; c != nullptr; c = c->link.next) {
        bool pending = c->output != nullptr && c->output->buflen > 0;
        poll_set(module, c->sock, pending ? QZ_TCP_POLL_READ_WRITE : QZ_TCP_POLL_READ);
    }
}

QZ_EXPORT apr_status_t qz_tcp_conn_cleanup(void *data)
{
    auto *conn = static_cast<qz_tcp_conn_t *>(data);
    if (conn != nullptr && conn->ssl != nullptr)
        qz_ssl_destroy(&conn->ssl);
    return APR_SUCCESS;
}

QZ_EXPORT void qz_expr_eval_tcp_reconnect(qz_expr_eval_ctx_t *eval_ctx, qz_module_t *module)
{
    QZ_ASSERT_RET(eval_ctx != NULL, );
    QZ_ASSERT_RET(eval_ctx->module != NULL, );
    QZ_ASSERT_RET(eval_ctx->module->name != NULL, );
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->name != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_LOG_DEBUG("%s->reconnect() called", module->name);
    qz_event_t *event = qz_event_new();
    QZ_ASSERT_RET(event != NULL, );
    event->module = module;
    event->type = QZ_EVENT_DISCONNECT;
    event->delayed = 0;
    event->time = apr_time_now();
    event->data = nullptr;
    event->priority = module->priority;
    qz_event_add(event);
}

/* ================================================================== */
/* Peer text, accessors, opaque slots, status report                  */

void qz_tcp_format_endpoint(qz_string_t *str, int family, const char *name, const char *ip, unsigned port)
{
    QZ_ASSERT_RET(str != NULL, );
    if (name == nullptr)
        name = "";
    if (ip == nullptr)
        ip = "";
    bool v4 = family == APR_INET;
    if (strcmp(name, ip) == 0)
        qz_string_sprintf(str, v4 ? "%s:%u" : "[%s]:%u", ip, port);
    else
        qz_string_sprintf(str, v4 ? "%s(%s):%u" : "%s([%s]):%u", name, ip, port);
}

static void format_socket_peer(qz_string_t *str, apr_socket_t *sock)
{
    char ip[64];
    apr_sockaddr_t *peer = remote_addr(sock, ip, sizeof(ip), "couldn't get IP of remote socket");
    qz_tcp_format_endpoint(str, peer->family, ip, ip, peer->port);
}

QZ_EXPORT const char *qz_tcp_get_remote_conn_str_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist,
                                                    apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, "");
    QZ_ASSERT_RET(module->tcp != NULL, "");
    qz_tcp_t *tcp = module->tcp;
    qz_tcp_lsnr_t *lsnr = qz_tcp_get_listener(sock);
    if (lsnr != nullptr) {
        /* A listener has no peer; name the address it listens on. */
        qz_tcp_format_endpoint(tcp->scratch, strchr(lsnr->ip, ':') != nullptr ? APR_INET6 : APR_INET, lsnr->hostname,
                               lsnr->ip, lsnr->port);
        return tcp->scratch->buf;
    }
    apr_socket_t *s = sock;
    qz_tcp_conn_t *conn = nullptr;
    if (qz_tcp_get_vars(module, &s, &conn, nullptr, nullptr)) {
        if (conn->remote_str != nullptr)
            return conn->remote_str->buf;
        apr_pool_t *pool = apr_socket_pool_get(conn->sock);
        qz_string_t *str = qz_string_pooled_create_throw(pool, "", 0);
        qz_tcp_host_t *host = conn->host;
        if (host != nullptr && host->current_sa != nullptr)
            qz_tcp_format_endpoint(str, host->current_sa->sa->family, host->hostname, host->current_sa->ip,
                                   host_port(tcp, host));
        else
            format_socket_peer(str, conn->sock);
        conn->remote_str = str;
        return str->buf;
    }
    if (hostlist != nullptr && hostlist->current_host != nullptr && hostlist->current_host->current_sa != nullptr) {
        qz_tcp_host_t *host = hostlist->current_host;
        qz_tcp_format_endpoint(tcp->scratch, host->current_sa->sa->family, host->hostname, host->current_sa->ip,
                               host_port(tcp, host));
    } else if (sock != nullptr) {
        format_socket_peer(tcp->scratch, sock);
    } else {
        qz_string_set(tcp->scratch, "(not connected)", -1);
    }
    return tcp->scratch->buf;
}

QZ_EXPORT const char *qz_tcp_get_remote_conn_str(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, "");
    QZ_ASSERT_RET(module->tcp != NULL, "");
    return qz_tcp_get_remote_conn_str_ex(module, first_hostlist(module->tcp), sock);
}

QZ_EXPORT qz_bool_t qz_tcp_is_ssl_enabled(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, FALSE);
    return tcp->ssl_ctx != nullptr && tcp->ssl_ready == 1 ? TRUE : FALSE;
}

QZ_EXPORT qz_bool_t qz_tcp_host_is_ssl_enabled(const qz_tcp_host_t *host)
{
    QZ_ASSERT_RET(host != NULL, FALSE);
    return host->no_ssl ? FALSE : TRUE;
}

QZ_EXPORT qz_bool_t qz_tcp_conn_is_ssl_enabled(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(module->tcp != NULL, FALSE);
    qz_tcp_conn_t *conn = nullptr;
    if (qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return conn->ssl != nullptr ? TRUE : FALSE;
    return module->tcp->ssl_ctx != nullptr ? TRUE : FALSE;
}

QZ_EXPORT qz_tcp_hostlist_t *qz_tcp_get_current_hostlist(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_conn_t *conn = nullptr;
    if (qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return conn->hostlist;
    return nullptr;
}

QZ_EXPORT qz_tcp_host_t *qz_tcp_get_current_host(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_conn_t *conn = nullptr;
    if (qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return conn->host;
    return nullptr;
}

QZ_EXPORT const char *qz_tcp_get_hostname(const qz_tcp_host_t *host)
{
    QZ_ASSERT_RET(host != NULL, nullptr);
    return host->hostname;
}

QZ_EXPORT uint16_t qz_tcp_get_port(const qz_tcp_host_t *host)
{
    QZ_ASSERT_RET(host != NULL, 0);
    return host->port;
}

QZ_EXPORT apr_pool_t *qz_tcp_get_pool(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    return tcp->pool;
}

QZ_EXPORT apr_pool_t *qz_tcp_get_conn_pool(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_conn_t *conn = nullptr;
    if (qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return apr_socket_pool_get(conn->sock);
    return nullptr;
}

QZ_EXPORT void qz_tcp_set_socket_buf_size(qz_tcp_t *tcp, uint32_t size)
{
    QZ_ASSERT_RET(tcp != NULL, );
    tcp->socket_buf_size = size;
}

QZ_EXPORT uint32_t qz_tcp_get_socket_buf_size(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    return tcp->socket_buf_size;
}

QZ_EXPORT apr_socket_t *qz_tcp_get_next_sock(qz_tcp_t *tcp, apr_socket_t *sock)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    qz_tcp_conn_t *next;
    if (sock != nullptr && tcp->sock_cursor != nullptr)
        next = tcp->sock_cursor->link.next;
    else
        next = tcp->connections.first;
    tcp->sock_cursor = next;
    return next != nullptr ? next->sock : nullptr;
}

QZ_EXPORT uint32_t qz_tcp_register_host_opaque_idx(qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    QZ_ASSERT(QZ_DLIST_FIRST(&(tcp->connections)) == NULL);
    return tcp->host_opaque_size++;
}

QZ_EXPORT void qz_tcp_set_host_opaque_ptr(qz_tcp_t *tcp, qz_tcp_host_t *host, uint32_t idx, void *ptr)
{
    QZ_ASSERT_RET(tcp != NULL, );
    QZ_ASSERT_RET(host != NULL, );
    QZ_ASSERT_RET(idx < tcp->host_opaque_size, );
    QZ_ASSERT_RET(host->opaque != NULL, );
    host->opaque[idx] = ptr;
}

QZ_EXPORT void *qz_tcp_get_host_opaque_ptr(qz_tcp_t *tcp, qz_tcp_host_t *host, uint32_t idx)
{
    QZ_ASSERT_RET(tcp != NULL, nullptr);
    QZ_ASSERT_RET(host != NULL, nullptr);
    QZ_ASSERT_RET(idx < tcp->host_opaque_size, nullptr);
    QZ_ASSERT_RET(host->opaque != NULL, nullptr);
    return host->opaque[idx];
}

QZ_EXPORT uint32_t qz_tcp_register_conn_opaque_idx(qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    QZ_ASSERT(QZ_DLIST_FIRST(&(tcp->connections)) == NULL);
    return tcp->conn_opaque_size++;
}

QZ_EXPORT void qz_tcp_set_conn_opaque_ptr(qz_module_t *module, apr_socket_t *sock, uint32_t idx, void *ptr)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    QZ_ASSERT_RET(idx < tcp->conn_opaque_size, );
    qz_tcp_conn_t *conn = nullptr;
    if (!qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return;
    QZ_ASSERT_RET(conn->opaque != NULL, );
    conn->opaque[idx] = ptr;
}

QZ_EXPORT void *qz_tcp_get_conn_opaque_ptr(qz_module_t *module, apr_socket_t *sock, uint32_t idx)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    qz_tcp_t *tcp = module->tcp;
    QZ_ASSERT_RET(idx < tcp->conn_opaque_size, nullptr);
    qz_tcp_conn_t *conn = nullptr;
    if (!qz_tcp_get_vars(module, &sock, &conn, nullptr, nullptr))
        return nullptr;
    QZ_ASSERT_RET(conn->opaque != NULL, nullptr);
    return conn->opaque[idx];
}

static void fill_entry(qz_tcp_status_entry_t *entry, apr_pool_t *pool, const char *ip, const char *hostname, int port)
{
    entry->ip = apr_pstrdup(pool, ip != nullptr ? ip : "");
    entry->hostname = (hostname != nullptr && strcmp(hostname, entry->ip) != 0) ? apr_pstrdup(pool, hostname) : nullptr;
    entry->port = port;
}

QZ_EXPORT qz_tcp_status_t *qz_tcp_report_status(qz_tcp_t *tcp, apr_pool_t *pool)
{
    if (tcp == nullptr)
        return nullptr;
    QZ_ASSERT_RET(pool != NULL, nullptr);
    auto *st = static_cast<qz_tcp_status_t *>(apr_pcalloc(pool, sizeof(qz_tcp_status_t)));
    st->is_udp = tcp->protocol == QZ_TCP_PROTOCOL_UDP || tcp->protocol == QZ_TCP_PROTOCOL_UDP_RAW;
    int nl = 0;
    for (qz_tcp_lsnr_t *l = tcp->listeners.first; l != nullptr; l = l->link.next)
        nl++;
    st->listener_count = nl;
    if (nl > 0) {
        st->listeners = static_cast<qz_tcp_status_entry_t *>(apr_pcalloc(pool, nl * sizeof(qz_tcp_status_entry_t)));
        int i = 0;
        for (qz_tcp_lsnr_t *l = tcp->listeners.first; l != nullptr; l = l->link.next, i++)
            fill_entry(&st->listeners[i], pool, l->ip, l->hostname, l->port);
    }
    st->total_connections = tcp->total_connections;
    st->max_connections = tcp->max_connections;
    /* Entries are counted from the list they are filled from, so the array always fits. */
    int nc = qz_get_connection_count(tcp);
    st->connection_count = nc;
    if (nc > 0) {
        st->connections = static_cast<qz_tcp_status_entry_t *>(apr_pcalloc(pool, nc * sizeof(qz_tcp_status_entry_t)));
        int i = 0;
        for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr && i < nc; c = c->link.next, i++) {
            if (c->host != nullptr && c->host->current_sa != nullptr) {
                fill_entry(&st->connections[i], pool, c->host->current_sa->ip, c->host->hostname,
                           host_port(tcp, c->host));
            } else {
                char ip[64];
                apr_sockaddr_t *peer = remote_addr(c->sock, ip, sizeof(ip), "couldn't get IP of remote socket");
                fill_entry(&st->connections[i], pool, ip, nullptr, peer->port);
            }
        }
    }
    return st;
}

QZ_EXPORT void qz_tcp_set_status_report_func(qz_module_t *module, qz_tcp_report_func_t func, void *data)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    module->tcp->report_func = func;
    module->tcp->report_data = data;
}

QZ_EXPORT qz_tcp_status_t *qz_tcp_get_status_report(apr_pool_t *pool, qz_tcp_t *tcp)
{
    if (tcp == nullptr || tcp->report_func == nullptr)
        return nullptr;
    return tcp->report_func(tcp->report_data, pool);
}

} // extern "C"

/* ================================================================== */
/* TLS handshake                                                      */

namespace {

int do_handshake(qz_module_t *module, qz_tcp_conn_t *conn)
{
    SSL *ssl = conn->ssl;
    if (ssl == nullptr || SSL_is_init_finished(ssl))
        return 1;
    QZ_LOG_DEBUG("doing handshake");
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    apr_socket_t *sock = conn->sock;
    if (rc == 1) {
        if (conn->input != nullptr) {
            X509 *cert = SSL_get1_peer_certificate(ssl);
            if (cert != nullptr) {
                char subject[512];
                X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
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
        if (qz_module_get_status(module) == QZ_MODULE_STATUS_RUNNING)
            poll_set(module, sock, QZ_TCP_POLL_READ);
        else
            poll_drop(module, sock);
        if (module->type == QZ_MODULE_TYPE_OUTPUT)
            qz_module_data_available(module);
        return 1;
    }
    bool drop = false;
    QZ_TRY {
        int code = qz_ssl_check_io_error(ssl, rc);
        if (code == SSL_ERROR_WANT_WRITE) {
            QZ_LOG_DEBUG("WANT_WRITE during SSL handshake");
            poll_set(module, sock, QZ_TCP_POLL_READ_WRITE);
        } else if (code == SSL_ERROR_WANT_READ) {
            QZ_LOG_DEBUG("WANT_READ during SSL handshake");
            poll_set(module, sock, QZ_TCP_POLL_READ);
        } else if (code == SSL_ERROR_ZERO_RETURN) {
            QZ_TCP_LIFECYCLE(module, QZ_LOGLEVEL_INFO, "remote socket was closed during SSL handshake");
            drop = true;
        } else {
            QZ_LOG_ERROR("SSL handshake failed (error code: %d)", code);
            drop = true;
        }
    } QZ_CATCH(e) {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        drop = true;
    } QZ_END_TRY;
    if (drop)
        qz_tcp_socket_disconnect(module, sock, 1);
    return 0;
}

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
        QZ_TRY {
            char ip[64];
            apr_sockaddr_t *peer = remote_addr(conn->sock, ip, sizeof(ip), "couldn't get IP of remote socket");
            copy_ip(remote_ip, ip);
            snprintf(remote_port, sizeof(remote_port), "%u", static_cast<unsigned>(peer->port));
            apr_sockaddr_t *local = nullptr;
            QZ_CHECKERR_MSG(apr_socket_addr_get(&local, APR_LOCAL, conn->sock), "couldn't get info on local socket");
            snprintf(local_port, sizeof(local_port), "%u", static_cast<unsigned>(local->port));
        } QZ_CATCH(e) {
            QZ_LOG_ERROR("%s", qz_exception_get_message(e, 0));
        } QZ_END_TRY;
    }
    qz_log_tag(qz_log_tags("RemoteIP", remote_ip, "RemotePort", remote_port, "LocalPort", local_port, "Cipher",
                           cipher_name != nullptr ? cipher_name : "Unknown", "Protocol",
                           protocol != nullptr ? protocol : "Unknown", nullptr, nullptr),
               0, QZ_LOGLEVEL_INFO, QZ_LOGMODULE, "SSL handshake successful");
}

} // namespace
