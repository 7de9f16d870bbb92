/*
 * The transport of a network module: TCP (optionally with TLS), host lists
 * with fail-over and reconnect back-off, listeners with connection limits and
 * IP filters, buffered reads and writes, poll, disconnect and idle events.
 *
 * A module creates its transport in its config entry point and stores it in
 * module->tcp before any other transport call.
 */
#ifndef QZ_TCP_H
#define QZ_TCP_H

#include "qz/qz.h"

#include <apr_network_io.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's SSL and the transport's TLS context (qz/ssl.h). */
struct ssl_st;
typedef struct qz_ssl_ctx_t qz_ssl_ctx_t;

/* Protocols (qz_tcp_t.protocol). */
#define QZ_TCP_PROTOCOL_TCP 1
#define QZ_TCP_PROTOCOL_HTTP 2 /* TCP; TLS directives take the "HTTPS" prefix */
#define QZ_TCP_PROTOCOL_UDP 3
#define QZ_TCP_PROTOCOL_UDP_RAW 4

/* Flag bits (qz_tcp_t.flags). */
#define QZ_TCP_FLAG_NODELAY 1
#define QZ_TCP_FLAG_REUSEPORT 2
#define QZ_TCP_FLAG_REUSEADDR 4
#define QZ_TCP_FLAG_EXCLUSIVEADDRUSE 8

/* The longest growing reconnect delay, seconds. */
#define QZ_TCP_MAX_RECONNECT_DELAY 200

/* APR socket data keys. */
#define QZ_TCP_SOCKET_CONNECTION_KEY "tcp_conn"
#define QZ_TCP_SOCKET_LISTENER_KEY "tcp_lsnr"
#define QZ_UDP_SOCKET_CONNECTION_KEY "udp_conn"
#define QZ_UDP_SOCKET_LISTENER_KEY "udp_lsnr"

/* Results of qz_socket_get_type. */
#define QZ_SOCKET_TYPE_NONE 0
#define QZ_SOCKET_TYPE_CONNECTION 1
#define QZ_SOCKET_TYPE_LISTENER 2

#define QZ_TCP_DEFAULT_CONNECT_TIMEOUT (30 * APR_USEC_PER_SEC)
#define QZ_UDP_DEFAULT_CONNECT_TIMEOUT (30 * APR_USEC_PER_SEC)

/* No limit on MaxConnections. */
#define QZ_TCP_MAX_CONNECTIONS_UNLIMITED 4294967295U

/* Poll masks. */
#define QZ_TCP_POLL_READ (APR_POLLIN | APR_POLLHUP)                     /* 33 */
#define QZ_TCP_POLL_READ_WRITE (APR_POLLIN | APR_POLLOUT | APR_POLLHUP) /* 37 */

typedef struct qz_tcp_hostlist_t qz_tcp_hostlist_t;
typedef struct qz_tcp_host_t qz_tcp_host_t;
typedef struct qz_tcp_sa_t qz_tcp_sa_t;
typedef struct qz_tcp_conn_t qz_tcp_conn_t;
typedef struct qz_tcp_lsnr_t qz_tcp_lsnr_t;
typedef struct qz_tcp_status_t qz_tcp_status_t;
typedef struct qz_tcp_status_entry_t qz_tcp_status_entry_t;

/* Status-report hook: builds a report in the pool. */
typedef qz_tcp_status_t *(*qz_tcp_report_func_t)(void *data, apr_pool_t *pool);

/* One resolved address, in its own child pool of the transport pool. */
struct qz_tcp_sa_t {
    QZ_DLIST_ENTRY(qz_tcp_sa_t) link;
    apr_sockaddr_t *sa;  /* single address, allocated in the record's pool */
    qz_tcp_host_t *host; /* host it was last handed out for */
    char ip[64];
    int64_t reconnect_interval; /* back-off, seconds */
    int32_t generation;
};

struct qz_tcp_host_t {
    QZ_DLIST_ENTRY(qz_tcp_host_t) link;
    char *hostname;
    uint16_t port; /* 0: the transport's default port */
    int32_t list_id;
    int32_t no_ssl;
    qz_tcp_sa_t *current_sa;
    void **opaque; /* host_opaque_size slots */
};

struct qz_tcp_hostlist_t {
    QZ_DLIST_HEAD(, qz_tcp_host_t) active_hosts;
    QZ_DLIST_HEAD(, qz_tcp_host_t) inactive_hosts;
    qz_tcp_host_t *current_host;
    char *local_addr;
    uint16_t local_port;
    apr_sockaddr_t *sa; /* address of the next connect; NULL: resolve first */
    QZ_DLIST_HEAD(, qz_tcp_sa_t) resolved;
    int32_t generation;
    int32_t reconnect_disabled;
    int32_t reconnect_interval_set;
    int64_t reconnect_interval; /* fixed interval, seconds */
    int32_t reconnect_pending;
    apr_time_t last_connect;
    int64_t noaddr_interval; /* back-off while nothing resolves, seconds */
    apr_time_t last_resolve;
    QZ_DLIST_ENTRY(qz_tcp_hostlist_t) link;
};

/* A connection, in its own child pool of the transport pool (which owns the socket). */
struct qz_tcp_conn_t {
    QZ_DLIST_ENTRY(qz_tcp_conn_t) link;
    apr_socket_t *sock;
    qz_tcp_host_t *host;         /* NULL when accepted */
    qz_tcp_hostlist_t *hostlist; /* NULL when accepted */
    qz_string_t *remote_str;     /* cached peer text */
    struct ssl_st *ssl;
    int32_t ssl_retry;
    apr_time_t last_activity;
    int32_t closed_by_remote;
    int32_t send_stalled;
    apr_time_t stall_start;
    qz_module_input_t *input;
    qz_module_output_t *output;
    int32_t read_eof;
    int32_t write_eof;
    void **opaque; /* conn_opaque_size slots */
};

/* A listening socket, in its own child pool of the transport pool. */
struct qz_tcp_lsnr_t {
    QZ_DLIST_ENTRY(qz_tcp_lsnr_t) link;
    apr_socket_t *sock;
    const char *hostname; /* the configured host's name, not copied */
    uint16_t port;
    char ip[64];
};

struct qz_tcp_t {
    apr_pool_t *pool;
    uint32_t flags;
    int32_t protocol;
    uint32_t socket_buf_size;
    int32_t quiet;
    QZ_DLIST_HEAD(, qz_tcp_hostlist_t) hostlists;
    uint16_t default_port;
    qz_string_t *scratch;
    apr_array_header_t *allow_list; /* of apr_ipsubnet_t * */
    apr_array_header_t *block_list;
    apr_hash_t *refused_log;
    QZ_DLIST_HEAD(, qz_tcp_lsnr_t) listeners;
    QZ_DLIST_HEAD(, qz_tcp_conn_t) connections;
    qz_tcp_conn_t *sock_cursor;
    qz_tcp_conn_t *last_conn;
    qz_ssl_ctx_t *ssl_ctx;
    int32_t ssl_ready;
    uint32_t max_connections;
    int32_t max_connections_set;
    uint32_t active_connections;
    int64_t idle_timeout; /* us; 0: never close idle connections */
    int32_t idle_timeout_set;
    uint32_t host_opaque_size;
    uint32_t conn_opaque_size;
    uint32_t total_connections;
    int32_t tls_connect_log;
    qz_tcp_report_func_t report_func;
    void *report_data;
    int32_t reconnect_on_data;
    int32_t reconnect_on_data_set;
    int32_t send_stall_detect;
    int32_t send_stall_aux;
};

struct qz_tcp_status_entry_t {
    char *ip;
    char *hostname; /* NULL when equal to ip */
    int port;
};

struct qz_tcp_status_t {
    int is_udp;
    int listener_count;
    qz_tcp_status_entry_t *listeners;
    int connection_count;
    qz_tcp_status_entry_t *connections;
    uint32_t total_connections;
    uint32_t max_connections;
};

/* ------------------------------------------------------------------ */
/* Transport object and directives                                    */

QZ_EXPORT qz_tcp_t *qz_tcp_new_ex(apr_pool_t *pool, int protocol, int quiet);
QZ_EXPORT qz_tcp_t *qz_tcp_new(apr_pool_t *pool, int protocol);
QZ_EXPORT qz_tcp_t *qz_tcp_new_quiet(apr_pool_t *pool, int protocol);
QZ_EXPORT void qz_tcp_set_flags(qz_tcp_t *tcp, uint32_t bits);
QZ_EXPORT void qz_tcp_reset_flags(qz_tcp_t *tcp, uint32_t bits);
QZ_EXPORT uint32_t qz_tcp_get_flags(const qz_tcp_t *tcp);
QZ_EXPORT qz_ssl_ctx_t *qz_tcp_get_ssl_ctx(qz_module_t *module);
/* The transport owns the context afterwards. */
QZ_EXPORT void qz_tcp_set_ssl_ctx(qz_module_t *module, qz_ssl_ctx_t *ctx);
/* TRUE when the directive was a transport (or, with ssl_allowed, TLS) directive. */
QZ_EXPORT qz_bool_t qz_tcp_config_keyword(qz_module_t *module, qz_directive_t *directive, int ssl_allowed);
/* mode 1: TLS required, 0: TLS not allowed, other: no check. TRUE when a TLS context exists. */
QZ_EXPORT qz_bool_t qz_tcp_config_check(qz_module_t *module, int is_server, int mode);
/* Throw on bad text. */
QZ_EXPORT uint16_t qz_tcp_parse_port(const char *text);
/* host points into text (not terminated); the text must be writable. Port 0 when none. */
QZ_EXPORT uint16_t qz_tcp_parse_host_and_port(char *text, const char **host, size_t *host_len);

/* ------------------------------------------------------------------ */
/* Host lists and hosts                                               */

QZ_EXPORT qz_tcp_hostlist_t *qz_tcp_hostlist_new(qz_tcp_t *tcp);
QZ_EXPORT qz_tcp_host_t *qz_tcp_hostlist_add_host_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id,
                                                     qz_tcp_host_t *insert_after, const char *name, int64_t name_len,
                                                     uint16_t port, int no_ssl);
QZ_EXPORT qz_tcp_host_t *qz_tcp_hostlist_add_host(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, const char *name,
                                                  int64_t name_len, uint16_t port);
QZ_EXPORT qz_tcp_host_t *qz_tcp_add_host_ex(qz_tcp_t *tcp, int list_id, qz_tcp_host_t *insert_after, const char *name,
                                            int64_t name_len, uint16_t port, int no_ssl);
QZ_EXPORT qz_tcp_host_t *qz_tcp_add_host(qz_tcp_t *tcp, const char *name, int64_t name_len, uint16_t port);
QZ_EXPORT void qz_tcp_set_active_host_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id);
QZ_EXPORT void qz_tcp_set_active_host(qz_tcp_t *tcp, int list_id);
QZ_EXPORT int qz_tcp_hostlist_get_active_host(const qz_tcp_hostlist_t *hostlist);
QZ_EXPORT int qz_tcp_get_active_host(const qz_tcp_t *tcp);
QZ_EXPORT qz_tcp_host_t *qz_tcp_get_next_host_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id,
                                                 qz_tcp_host_t *host);
QZ_EXPORT qz_tcp_host_t *qz_tcp_get_next_host(qz_tcp_t *tcp, int list_id, qz_tcp_host_t *host);
QZ_EXPORT void qz_tcp_set_default_port(qz_tcp_t *tcp, uint16_t port);
QZ_EXPORT uint16_t qz_tcp_get_default_port(const qz_tcp_t *tcp);
QZ_EXPORT qz_bool_t qz_tcp_requires_privileged_port(const qz_tcp_t *tcp);
QZ_EXPORT void qz_tcp_hostlist_set_local_port(qz_tcp_hostlist_t *hostlist, uint16_t port);
QZ_EXPORT uint16_t qz_tcp_hostlist_get_local_port(const qz_tcp_hostlist_t *hostlist);
QZ_EXPORT void qz_tcp_set_local_port(qz_tcp_t *tcp, uint16_t port);
QZ_EXPORT uint16_t qz_tcp_get_local_port(const qz_tcp_t *tcp);
QZ_EXPORT int qz_tcp_hostlist_get_dst_addr(const qz_tcp_hostlist_t *hostlist, char *buffer, size_t size);
QZ_EXPORT int qz_tcp_get_dst_addr(const qz_tcp_t *tcp, char *buffer, size_t size);
QZ_EXPORT uint16_t qz_tcp_hostlist_get_dst_port(const qz_tcp_hostlist_t *hostlist);
QZ_EXPORT uint16_t qz_tcp_get_dst_port(const qz_tcp_t *tcp);
QZ_EXPORT void qz_tcp_hostlist_set_local_addr(qz_tcp_hostlist_t *hostlist, char *value);
QZ_EXPORT char *qz_tcp_hostlist_get_local_addr(const qz_tcp_hostlist_t *hostlist);
QZ_EXPORT void qz_tcp_set_local_addr(qz_tcp_t *tcp, char *value);
QZ_EXPORT char *qz_tcp_get_local_addr(const qz_tcp_t *tcp);
QZ_EXPORT qz_bool_t qz_tcp_check_failed_over(qz_module_t *module);

/* ------------------------------------------------------------------ */
/* Reconnect scheduling                                               */

QZ_EXPORT void qz_tcp_add_reconnect_event(qz_module_t *module, int fixed, int failover);
QZ_EXPORT void qz_tcp_hostlist_set_reconnect_interval(qz_tcp_hostlist_t *hostlist, int64_t seconds);
QZ_EXPORT void qz_tcp_set_reconnect_interval(qz_tcp_t *tcp, int64_t seconds);
QZ_EXPORT void qz_tcp_hostlist_disable_reconnect(qz_tcp_hostlist_t *hostlist);
QZ_EXPORT void qz_tcp_reset_last_connect_attempt(qz_module_t *module);
QZ_EXPORT void qz_tcp_reset_reconnect_interval(qz_module_t *module);
QZ_EXPORT qz_bool_t qz_tcp_hostlist_has_pending_reconnect(const qz_tcp_hostlist_t *hostlist);

/* ------------------------------------------------------------------ */
/* Client connect                                                     */

/* The socket, or NULL after a reconnect was scheduled. The connect itself
 * completes later, when the socket turns writable (the first read or write
 * sees it); until then writes stay buffered. */
QZ_EXPORT apr_socket_t *qz_tcp_connect(qz_module_t *module);
QZ_EXPORT apr_socket_t *qz_tcp_connect_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist);

/* ------------------------------------------------------------------ */
/* Listening and accepting                                            */

QZ_EXPORT void qz_tcp_listen(qz_module_t *module);
QZ_EXPORT void qz_tcp_listen_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist);
/* The accepted socket; NULL for a non-listener, nothing pending, or a refusal. */
QZ_EXPORT apr_socket_t *qz_tcp_accept(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT qz_tcp_lsnr_t *qz_tcp_get_next_listener(qz_module_t *module, qz_tcp_lsnr_t *lsnr);
QZ_EXPORT apr_socket_t *qz_get_listener_socket(const qz_tcp_lsnr_t *lsnr);
QZ_EXPORT int qz_get_connection_count(const qz_tcp_t *tcp);

/* ------------------------------------------------------------------ */
/* Poll and idle detection                                            */

QZ_EXPORT void qz_tcp_add_poll_event_ex(qz_module_t *module, apr_interval_time_t delay);
QZ_EXPORT void qz_tcp_add_poll_event(qz_module_t *module);
QZ_EXPORT void qz_tcp_event_poll(qz_module_t *module);
QZ_EXPORT void qz_event_add_tcp_idle_detect(qz_module_t *module);
/* Handler of QZ_EVENT_TCP_IDLE_DETECT, called by the daemon. */
QZ_EXPORT void qz_event_tcp_idle_detect(qz_module_t *module);
/* QZ_SOCKET_TYPE_*. */
QZ_EXPORT int qz_socket_get_type(apr_socket_t *sock);

/* ------------------------------------------------------------------ */
/* Reads and writes (a NULL socket: the single client connection)     */

/* The input record when it holds unconsumed bytes after the step, else NULL. */
QZ_EXPORT qz_module_input_t *qz_tcp_read(qz_module_t *module, apr_socket_t *sock, int discard);
/* The output record when everything was written and the module runs, else NULL. */
QZ_EXPORT qz_module_output_t *qz_tcp_write(qz_module_t *module, apr_socket_t *sock, int discard);
QZ_EXPORT qz_module_input_t *qz_tcp_get_input(qz_module_t *module, apr_socket_t *sock);
/* With size > 0, at least size free bytes behind the data. The record may be replaced. */
QZ_EXPORT qz_module_output_t *qz_tcp_get_output(qz_module_t *module, apr_socket_t *sock, uint64_t size);
QZ_EXPORT int qz_tcp_conn_is_read_eof(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT int qz_tcp_conn_is_write_eof(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT qz_bool_t qz_tcp_probe_input_protocol(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT void log_tcp_send_stall_state(qz_module_t *module, qz_tcp_conn_t *conn, size_t sent, apr_socket_t *sock);

/* ------------------------------------------------------------------ */
/* Disconnect, close, pause, resume                                   */

QZ_EXPORT void qz_tcp_socket_disconnect(qz_module_t *module, apr_socket_t *sock, int force);
QZ_EXPORT void qz_tcp_socket_close(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT void qz_tcp_stop_listening(qz_module_t *module);
QZ_EXPORT void qz_tcp_socket_close_all_ex(qz_module_t *module, int reset);
QZ_EXPORT void qz_tcp_socket_close_all(qz_module_t *module);
QZ_EXPORT void qz_tcp_pause_connections(qz_module_t *module);
QZ_EXPORT void qz_tcp_resume_connections(qz_module_t *module);
QZ_EXPORT apr_status_t qz_tcp_conn_cleanup(void *conn);
QZ_EXPORT void qz_expr_eval_tcp_reconnect(qz_expr_eval_ctx_t *eval_ctx, qz_module_t *module);

/* ------------------------------------------------------------------ */
/* Peer text, accessors, opaque slots, status report                  */

QZ_EXPORT const char *qz_tcp_get_remote_conn_str_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist,
                                                    apr_socket_t *sock);
QZ_EXPORT const char *qz_tcp_get_remote_conn_str(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT qz_bool_t qz_tcp_is_ssl_enabled(const qz_tcp_t *tcp);
QZ_EXPORT qz_bool_t qz_tcp_host_is_ssl_enabled(const qz_tcp_host_t *host);
QZ_EXPORT qz_bool_t qz_tcp_conn_is_ssl_enabled(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT qz_tcp_hostlist_t *qz_tcp_get_current_hostlist(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT qz_tcp_host_t *qz_tcp_get_current_host(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT const char *qz_tcp_get_hostname(const qz_tcp_host_t *host);
QZ_EXPORT uint16_t qz_tcp_get_port(const qz_tcp_host_t *host);
QZ_EXPORT apr_pool_t *qz_tcp_get_pool(const qz_tcp_t *tcp);
QZ_EXPORT apr_pool_t *qz_tcp_get_conn_pool(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT void qz_tcp_set_socket_buf_size(qz_tcp_t *tcp, uint32_t size);
QZ_EXPORT uint32_t qz_tcp_get_socket_buf_size(const qz_tcp_t *tcp);
QZ_EXPORT apr_socket_t *qz_tcp_get_next_sock(qz_tcp_t *tcp, apr_socket_t *sock);

QZ_EXPORT uint32_t qz_tcp_register_host_opaque_idx(qz_tcp_t *tcp);
QZ_EXPORT void qz_tcp_set_host_opaque_ptr(qz_tcp_t *tcp, qz_tcp_host_t *host, uint32_t idx, void *ptr);
QZ_EXPORT void *qz_tcp_get_host_opaque_ptr(qz_tcp_t *tcp, qz_tcp_host_t *host, uint32_t idx);
QZ_EXPORT uint32_t qz_tcp_register_conn_opaque_idx(qz_tcp_t *tcp);
QZ_EXPORT void qz_tcp_set_conn_opaque_ptr(qz_module_t *module, apr_socket_t *sock, uint32_t idx, void *ptr);
QZ_EXPORT void *qz_tcp_get_conn_opaque_ptr(qz_module_t *module, apr_socket_t *sock, uint32_t idx);

QZ_EXPORT qz_tcp_status_t *qz_tcp_report_status(qz_tcp_t *tcp, apr_pool_t *pool);
QZ_EXPORT void qz_tcp_set_status_report_func(qz_module_t *module, qz_tcp_report_func_t func, void *data);
QZ_EXPORT qz_tcp_status_t *qz_tcp_get_status_report(apr_pool_t *pool, qz_tcp_t *tcp);

/* ------------------------------------------------------------------ */
/* UDP and raw UDP                                                    */

QZ_EXPORT void qz_udp_listen(qz_module_t *module);
QZ_EXPORT void qz_udp_listen_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist);
QZ_EXPORT apr_socket_t *qz_udp_connect(qz_module_t *module);
QZ_EXPORT apr_socket_t *qz_udp_connect_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist);
QZ_EXPORT void *qz_udp_get_listener(apr_socket_t *sock);
QZ_EXPORT apr_socket_t *qz_udp_get_socket(qz_module_t *module);
QZ_EXPORT void qz_udp_add_ip_to_allow_list(qz_module_t *module, const char *ip);
QZ_EXPORT void qz_udp_add_ip_to_block_list(qz_module_t *module, const char *ip);
QZ_EXPORT qz_bool_t qz_udp_check_ip_allowed(qz_module_t *module, apr_sockaddr_t *addr);
QZ_EXPORT qz_bool_t qz_udp_check_ip_from_socket_allowed(qz_module_input_t *input);

#ifdef __cplusplus
}

namespace qz::net {

/* The generation of sock's connection (NULL: of the first connection), or 0
 * when there is none. No other connection of the transport ever gets it, so
 * it tells a closed connection from a new one whose socket reuses the same
 * memory. */
uint64_t conn_generation(const qz_tcp_t *tcp, const apr_socket_t *sock);
/* The socket of the connection with that generation; NULL once it is gone. */
apr_socket_t *conn_socket(const qz_tcp_t *tcp, uint64_t generation);

}  // namespace qz::net
#endif

#endif /* QZ_TCP_H */
