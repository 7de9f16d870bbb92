/*
 * The transport object: creation, flags, directives and the parsers of host and
 * port texts; peer texts, accessors, opaque slots and the status report.
 * Host lists: tcp_hosts.cpp; client connect: tcp_connect.cpp; listeners:
 * tcp_listen.cpp; connection life: tcp_conn.cpp; reads and writes: tcp_io.cpp
 * over tcp_stream.cpp; UDP: tcp_udp.cpp. DESIGN.md has the rules they share.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include "qz/ssl.h"

#include <apr_strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <signal.h>

using namespace qz::net;

namespace {

/* A plain write to a socket whose peer has gone raises SIGPIPE, which would
 * end the daemon. Ignore it unless the process installed its own handler. */
void ignore_sigpipe_once()
{
    // The static flag makes repeated transport creation cheap: the lambda runs once per process,
    // and a handler installed later is not touched by the next transport.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current;
        // The present action is queried first. SA_SIGINFO is tested as well, because with that
        // flag the handler is held in sa_sigaction, which may share storage with sa_handler, so
        // SIG_DFL alone would not prove that nothing is installed.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            (current.sa_flags & SA_SIGINFO) == 0) {
            struct sigaction ign;
            // Zeroing leaves sa_flags at 0, so no stray option bits reach sigaction().
            memset(&ign, 0, sizeof(ign));
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGPIPE, &ign, nullptr);
        }
    });
}

// Adapts qz_tcp_report_status() to the callback signature. The void pointer is the transport
// itself, which qz_tcp_new_ex stores as report_data next to this function.
qz_tcp_status_t *default_report(void *data, apr_pool_t *pool)
{
    return qz_tcp_report_status(static_cast<qz_tcp_t *>(data), pool);
}

}  // namespace

extern "C" {

/* ================================================================== */
/* Transport object and directives                                    */

qz_bool_t qz_tcp_lifecycle_log_enabled(const qz_module_t *module)
{
    // Logging is the default: without a module or transport, or with lifecycle_log at 1, the
    // answer is TRUE. Only after that does the transport's quiet mark decide.
    if (module == nullptr || module->lifecycle_log == 1 || module->tcp == nullptr)
        return TRUE;
    return module->tcp->quiet == 0;
}

// Runs when the transport's pool is cleared or destroyed. Connections and listeners must be closed
// by then, since this frees only the TLS context and closes no socket.
static apr_status_t qz_tcp_cleanup(void *data)
{
    auto *tcp = static_cast<qz_tcp_t *>(data);
    QZ_ASSERT(QZ_DLIST_FIRST(&tcp->connections) == NULL);
    QZ_ASSERT(QZ_DLIST_FIRST(&tcp->listeners) == NULL);
    if (tcp->ssl_ctx != nullptr) {
        qz_ssl_ctx_free(tcp->ssl_ctx);
        // Cleared after the free so that nothing reached later through the transport sees a
        // dangling context.
        tcp->ssl_ctx = nullptr;
    }
    return APR_SUCCESS;
}

// Builds a transport whose lifetime is that of the pool; there is no separate free call. The
// process context must exist already, because the idle timeout default is read from it.
QZ_EXPORT qz_tcp_t *qz_tcp_new_ex(apr_pool_t *pool, int protocol, int quiet)
{
    QZ_ASSERT_RET(pool != NULL, nullptr);
    QZ_ASSERT_RET(qz_ctx_get() != NULL, nullptr);
    ignore_sigpipe_once();
    // The larger tcp_state_t is allocated and its pub member handed out, so that state_of() can
    // get from the public pointer to private fields such as the connect timeout. The memory is
    // zeroed, hence only defaults that are not zero, or that deserve to be visible, are assigned
    // below.
    auto *state = static_cast<tcp_state_t *>(apr_pcalloc(pool, sizeof(tcp_state_t)));
    state->connect_timeout = QZ_TCP_DEFAULT_CONNECT_TIMEOUT;
    qz_tcp_t *tcp = &state->pub;
    tcp->pool = pool;
    tcp->protocol = protocol;
    tcp->quiet = quiet;
    // One reusable string for peer texts that have no connection to be cached in. Each such text
    // overwrites the one before.
    tcp->scratch = qz_string_pooled_create_throw(pool, "", 0);
    tcp->report_func = default_report;
    tcp->report_data = tcp;
    tcp->max_connections = QZ_TCP_MAX_CONNECTIONS_UNLIMITED;
    // Starts from the process-wide value; a ConnectionIdleTimeout directive replaces it.
    tcp->idle_timeout = qz_ctx_get()->idle_timeout;
    tcp->reconnect_on_data = 0;
    tcp->send_stall_detect = 0;
    QZ_DLIST_INIT(&tcp->hostlists);
    QZ_DLIST_INIT(&tcp->listeners);
    QZ_DLIST_INIT(&tcp->connections);
    // Registered for the pool's own end only. The null child cleanup means that a process about to
    // exec another program does not free the context.
    apr_pool_cleanup_register(pool, tcp, qz_tcp_cleanup, apr_pool_cleanup_null);
    // Address reuse is on and port reuse off until the ReuseAddr and ReusePort directives say
    // otherwise.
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

// Adds bits and leaves the others as they are: flags 1 with bits 2 gives 3. Clearing needs
// qz_tcp_reset_flags, so passing 0 here changes nothing.
QZ_EXPORT void qz_tcp_set_flags(qz_tcp_t *tcp, uint32_t bits)
{
    QZ_ASSERT_RET(tcp != NULL, );
    tcp->flags |= bits;
}

QZ_EXPORT void qz_tcp_reset_flags(qz_tcp_t *tcp, uint32_t bits)
{
    QZ_ASSERT_RET(tcp != NULL, );
    // Masks out just the given bits: flags 3 with bits 2 leaves 1. Bits that were not set are no
    // error.
    tcp->flags &= ~bits;
}

QZ_EXPORT uint32_t qz_tcp_get_flags(const qz_tcp_t *tcp)
{
    QZ_ASSERT_RET(tcp != NULL, 0);
    return tcp->flags;
}

// The returned context is borrowed. It stays owned by the transport, and it is NULL when TLS was
// not configured.
QZ_EXPORT qz_ssl_ctx_t *qz_tcp_get_ssl_ctx(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->tcp != NULL, nullptr);
    return module->tcp->ssl_ctx;
}

// Hands ownership of ctx to the transport, whose pool cleanup frees it, so the caller must not
// free it as well. Setting the same pointer again does not free it.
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

// Returns TRUE when the directive was one of the transport's, even if its value was rejected with
// a warning, and FALSE when the caller should look elsewhere. Names are compared without regard to
// case. Repeats differ: MaxConnections and ConnectionIdleTimeout keep the first, ReconnectOnData
// takes the last.
QZ_EXPORT qz_bool_t qz_tcp_config_keyword(qz_module_t *module, qz_directive_t *directive, int ssl_allowed)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(module->tcp != NULL, FALSE);
    QZ_ASSERT_RET(directive != NULL, FALSE);
    QZ_ASSERT_RET(directive->directive != NULL, FALSE);
    qz_tcp_t *tcp = module->tcp;
    const char *kw = directive->directive;
    // A directive without arguments is read as an empty text, so the number parsers below need no
    // null check.
    const char *args = directive->args != nullptr ? directive->args : "";

    if (strcasecmp(kw, "AllowIp") == 0 || strcasecmp(kw, "BlockIP") == 0) {
        bool allow = strcasecmp(kw, "AllowIp") == 0;
        // The filter parser reports a bad address by throwing. It is caught here so that the
        // message is tied to the directive and its place in the configuration.
        QZ_TRY
        {
            qz_tcp_add_ip_to_filter_list(allow ? &tcp->allow_list : &tcp->block_list, args, module->pool);
        }
        QZ_CATCH(e)
        {
            QZ_CONF_ERROR(directive,
                          allow ? "Invalid parameter for AllowIp: '%s'" : "Invalid parameter for BlockIP: '%s'",
                          qz_exception_get_message(e, 0));
        }
        QZ_END_TRY;
        return TRUE;
    }
    if (strcasecmp(kw, "ReusePort") == 0) {
        // Starts at 0, so the flag ends up cleared unless the directive yields 1.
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
        // Only a request to turn the option on is an error; an explicit FALSE is accepted and has
        // no effect.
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
        // The first declaration wins. The mark is set before the value is checked, so an invalid
        // first declaration also blocks a later valid one and leaves the unlimited default.
        if (tcp->max_connections_set) {
            QZ_CONF_WARN(directive, "'MaxConnections' is already defined %u. Declared", tcp->max_connections);
            return TRUE;
        }
        tcp->max_connections_set = 1;
        // strtoul reports overflow only through errno and never clears it, so an old ERANGE would
        // make a good number look bad.
        errno = 0;
        char *end = nullptr;
        unsigned long value = strtoul(args, &end, 10);
        // The whole text must be a decimal from 1 to 4294967295. "100x" fails because parsing
        // stops at x, and an empty text fails because it yields 0. The minus sign is tested
        // separately, since strtoul accepts it and wraps the value round.
        bool bad =
            errno == ERANGE || value == 0 || value > 4294967295UL || end == nullptr || *end != '\0' || args[0] == '-';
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
        // The first declaration wins here too. The timeout is kept in microseconds, so it is
        // divided back to seconds for the message.
        if (tcp->idle_timeout_set) {
            QZ_CONF_WARN(directive, "'ConnectionIdleTimeout' is already defined %ld. Declared",
                         static_cast<long>(tcp->idle_timeout / APR_USEC_PER_SEC));
            return TRUE;
        }
        tcp->idle_timeout_set = 1;
        float x = 0;
        // Seconds are read as a float and cut to whole ones: "20.7" becomes 20 s, or 20000000
        // microseconds, while "14.9" is under the minimum and falls back to 15 s. The upper bound
        // keeps the product with 1000000 inside a signed 64-bit integer. A NaN fails both
        // comparisons and also gets the minimum.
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
        // Unlike the two limits above, a repeat is only warned about and then applied.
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
    // Whatever was not matched above can only be a TLS directive. Callers that do not offer TLS
    // get FALSE, as for an unknown keyword.
    if (!ssl_allowed)
        return FALSE;
    // The context is passed by address so that the TLS layer can store one in the transport. The
    // last argument is true for the HTTP protocol alone.
    return qz_ssl_conf_process_ex(module, directive, &tcp->ssl_ctx, tcp->protocol == QZ_TCP_PROTOCOL_HTTP);
}

// Checks the finished configuration against the wanted mode: 1 demands a TLS context, 0 forbids
// one, and other values check nothing. The result only tells whether a context exists, so it may
// be TRUE in a mode that checks nothing.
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

// Accepts a decimal from 1 to 65535 with white space around it and throws on anything else. A
// result of 0 therefore never comes from a parsed text, which lets qz_tcp_parse_host_and_port use
// 0 for "no port given".
QZ_EXPORT uint16_t qz_tcp_parse_port(const char *text)
{
    QZ_ASSERT_RET(text != NULL, 0);
    char *end = nullptr;
    errno = 0;
    apr_int64_t value = apr_strtoi64(text, &end, 10);
    // end == text means that no digit was read. A number must be followed by the end of the text
    // or white space: "80x" fails here, while "80 x" passes and is refused after the blanks are
    // skipped.
    if (errno != 0 || end == text || value < 1 || value > 65535 ||
        (*end != '\0' && !isspace(static_cast<unsigned char>(*end))))
        QZ_THROW(0, "Invalid port number");
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    if (*end != '\0')
        QZ_THROW(0, "Unexpected characters after port number");
    return static_cast<uint16_t>(value);
}

// Splits "host", "host:port" or "[ipv6]:port". The host is returned as a pointer into text plus a
// length, without a terminator of its own, so text must outlive it. Both outputs are already set
// if the port then turns out to be invalid and throws.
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
    // Brackets are needed for an IPv6 address with its colons. Without them "fe80::1" is cut at
    // the first colon, and the rest, ":1", is refused as a port.
    if (text[0] == '[') {
        start = text + 1;
        p = text + 1;
        while (*p != ']') {
            if (*p == '\0')
                QZ_THROW(0, "Missing ']' for IPv6 address");
            if (isspace(static_cast<unsigned char>(*p)))
                QZ_THROW(0, "Invalid IPv6 address");
            p++;
        }
        // The validator needs a terminated string, so the closing bracket is overwritten for the
        // call and put back before anything can throw. This is why text must be writable. For
        // "[::1]:8080" the host is "::1" with length 3.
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
        while (*p != '\0' && *p != ':' && !isspace(static_cast<unsigned char>(*p)))
            p++;
        len = static_cast<size_t>(p - start);
    }
    // White space is allowed between the host and the colon; "host :80" is the same as "host:80".
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '\0' && *p != ':')
        QZ_THROW(0, "Unexpected characters after hostname/ip");
    // Catches an empty text, a leading colon and text that begins with white space, all of which
    // leave no host characters.
    if (len == 0)
        QZ_THROW(0, "Hostname/ip cannot be empty");
    *host = start;
    *host_len = len;
    if (*p == ':')
        return qz_tcp_parse_port(p + 1);
    // No colon followed the host, so the choice of a default port is left to the caller.
    return 0;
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

// Used when no host name is known. Passing the address as both name and address selects the short
// form, and remote_addr() throws if the socket has no peer.
static void format_socket_peer(qz_string_t *str, apr_socket_t *sock)
{
    char ip[64];
    apr_sockaddr_t *peer = remote_addr(sock, ip, sizeof(ip), "couldn't get IP of remote socket");
    qz_tcp_format_endpoint(str, peer->family, ip, ip, peer->port);
}

// Finds the best text for a socket, in this order: listener address, connection, current host of
// the host list, the socket's own peer, "(not connected)". Texts held in scratch last only until
// the next call that writes it, while a connection's text lives as long as its socket's pool.
// Callers that keep the text must copy it.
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
    // The lookup works on a copy, because it may change the pointer, and the fallbacks below still
    // need the socket that was asked for.
    apr_socket_t *s = sock;
    qz_tcp_conn_t *conn = nullptr;
    if (qz_tcp_get_vars(module, &s, &conn, nullptr, nullptr)) {
        // The text is built once per connection, so later log lines do not have to ask the socket
        // again, even after the peer has gone.
        if (conn->remote_str != nullptr)
            return conn->remote_str->buf;
        // Allocated from the socket's pool rather than the transport's, so that long-running
        // transports do not gather texts of closed connections.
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
    // No connection record exists, as while connecting: the host being tried says more than a
    // socket that may not have a peer yet.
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
    // A context alone is not enough; ssl_ready must be 1 as well.
    return tcp->ssl_ctx != nullptr && tcp->ssl_ready == 1 ? TRUE : FALSE;
}

QZ_EXPORT qz_bool_t qz_tcp_host_is_ssl_enabled(const qz_tcp_host_t *host)
{
    QZ_ASSERT_RET(host != NULL, FALSE);
    return host->no_ssl ? FALSE : TRUE;
}

// For a known connection the answer is whether it carries a TLS object. Without one on record, the
// transport's configuration decides, so the result may be TRUE although no connection exists.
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
    // The lookup also accepts a NULL socket, which stands for the single client connection when
    // the transport has exactly one and no listeners. The two functions that follow share this
    // rule.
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
    // The port as stored in the host record. Peer texts and the status report go through
    // host_port() instead.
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
    // The pool belongs to the socket and is destroyed with it, so allocations from it must not be
    // used after a disconnect or close.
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

// Walks the connections: pass NULL to start, then the socket last returned. The place is kept in
// sock_cursor, not derived from sock, so one walk at a time is possible per transport.
// unlink_conn() steps the cursor back when its connection goes: with A, B, C and B removed, the
// next call still returns C.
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

// Hands out slot numbers counting from 0 and expects that no connection exists yet. Numbers are
// not given back.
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
    // The index must come from the registration call above. The slot stores the bare pointer, so
    // whatever it points to remains the business of whoever set it.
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

// Must be called before the first connection. new_conn() sizes each slot array by the count at
// that moment, so an index registered later would pass the range check yet lie beyond the array of
// an older connection.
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
    // A socket without a connection is ignored quietly, and the pointer is then not stored
    // anywhere. The getter answers NULL in the same case.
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

// Copies the texts into the report's pool, so the report stays valid after the listener or
// connection has gone. The host name is left NULL when it only repeats the address.
static void fill_entry(qz_tcp_status_entry_t *entry, apr_pool_t *pool, const char *ip, const char *hostname, int port)
{
    entry->ip = apr_pstrdup(pool, ip != nullptr ? ip : "");
    entry->hostname = (hostname != nullptr && strcmp(hostname, entry->ip) != 0) ? apr_pstrdup(pool, hostname) : nullptr;
    entry->port = port;
}

// Takes a snapshot of listeners, connections and limits, allocated wholly from pool. A NULL
// transport gives NULL without an assertion.
QZ_EXPORT qz_tcp_status_t *qz_tcp_report_status(qz_tcp_t *tcp, apr_pool_t *pool)
{
    if (tcp == nullptr)
        return nullptr;
    QZ_ASSERT_RET(pool != NULL, nullptr);
    auto *st = static_cast<qz_tcp_status_t *>(apr_pcalloc(pool, sizeof(qz_tcp_status_t)));
    st->is_udp = tcp->protocol == QZ_TCP_PROTOCOL_UDP || tcp->protocol == QZ_TCP_PROTOCOL_UDP_RAW;
    int nl = 0;
    // Two passes over the list: one to size the array, one to fill it. With no listeners the array
    // pointer stays NULL from the zeroed allocation.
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
        // The second condition bounds the fill by the array's size in its own right, whatever the
        // list holds.
        for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr && i < nc; c = c->link.next, i++) {
            if (c->host != nullptr && c->host->current_sa != nullptr) {
                fill_entry(&st->connections[i], pool, c->host->current_sa->ip, c->host->hostname,
                           host_port(tcp, c->host));
            } else {
                // Without a resolved host the peer is asked from the socket. remote_addr() throws
                // if that fails, and the exception leaves this function without a report.
                char ip[64];
                apr_sockaddr_t *peer = remote_addr(c->sock, ip, sizeof(ip), "couldn't get IP of remote socket");
                fill_entry(&st->connections[i], pool, ip, nullptr, peer->port);
            }
        }
    }
    return st;
}

// Replaces the built-in report. data is passed to func unchanged and must stay valid as long as
// func is set; a NULL func makes qz_tcp_get_status_report() return NULL.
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

}  // extern "C"
