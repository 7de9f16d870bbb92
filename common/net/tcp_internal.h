/*
 * Shared by the transport's sources (tcp*.cpp) and its tests; not part of the
 * public interface. DESIGN.md beside this file has the pool tree, the
 * connection flags and the lookup cache rule.
 */
#ifndef QZ_NET_TCP_INTERNAL_H
#define QZ_NET_TCP_INTERNAL_H

#include "qz/own.h"
#include "qz/tcp.h"

#include <cstddef>
#include <cstdint>

extern "C" {

void qz_tcp_add_reconnect_event_ex(qz_module_t *module, qz_tcp_hostlist_t *hostlist, int fixed, apr_socket_t *sock,
                                   int failover);
/* NULL (without wrap) or throws "couldn't resolve any of the configured hosts" (with wrap). */
apr_sockaddr_t *qz_tcp_resolve_next_address(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int wrap);
/* 1 when the socket's connection was found; *sock becomes the connection's socket. */
int qz_tcp_get_vars(qz_module_t *module, apr_socket_t **sock, qz_tcp_conn_t **conn, qz_module_input_t **input,
                    qz_module_output_t **output);
qz_tcp_lsnr_t *qz_tcp_get_listener(apr_socket_t *sock);
void on_tcp_connection_established(qz_module_t *module, qz_tcp_t *tcp, qz_tcp_conn_t *conn);
void qz_tcp_add_disconnect_event(qz_module_t *module, qz_tcp_conn_t *conn);
void qz_tcp_set_last_connect(qz_tcp_hostlist_t *hostlist);
void qz_tcp_format_endpoint(qz_string_t *str, int family, const char *name, const char *ip, unsigned port);
void qz_tcp_add_ip_to_filter_list(apr_array_header_t **list, const char *text, apr_pool_t *pool);
/* Lifecycle messages are logged unless the transport is quiet. */
qz_bool_t qz_tcp_lifecycle_log_enabled(const qz_module_t *module);

}  // extern "C"

#define QZ_TCP_LIFECYCLE(module, level, ...)                                                                           \
    do {                                                                                                               \
        if (qz_tcp_lifecycle_log_enabled(module))                                                                      \
            qz_log(0, (level), QZ_LOGMODULE, __VA_ARGS__);                                                             \
    } while (0)

namespace qz::net {

using pool_guard = qz::pool_guard;

/* ---- private state behind the public records ---- */

struct conn_state_t;

/* The transport allocates every qz_tcp_t and qz_tcp_conn_t as one of these, so
 * a public pointer is also a pointer to its private state. */
struct tcp_state_t {
    qz_tcp_t pub;
    /* A client connect not complete by then fails; a TLS handshake not done
     * by then after the connection began is closed. */
    apr_interval_time_t connect_timeout;
    /* Connections whose input held bytes when last handed out: the only ones
     * a re-arm of polling looks at, so idle connections cost it nothing. */
    QZ_DLIST_HEAD(, conn_state_t) holding;
    uint64_t generations; /* the last connection generation handed out */
};

struct conn_state_t {
    qz_tcp_conn_t pub;
    int32_t connecting; /* a client connect is under way: the socket waits for writability */
    apr_time_t connect_deadline;
    int32_t datagram; /* UDP: listed, not counted as active, no idle checks */
    int32_t failed;   /* its connect or TLS handshake failed: the pending disconnect closes it with force */
    int32_t tls_up;   /* its TLS handshake finished once; a session that fails later is a read or write failure */
    apr_time_t handshake_deadline; /* TLS: the handshake must be done by then (0: no TLS) */
    QZ_DLIST_ENTRY(conn_state_t) holding_link;
    int32_t holding;     /* in the transport's holding list */
    uint64_t generation; /* see qz::net::conn_generation */
};

inline tcp_state_t *state_of(qz_tcp_t *tcp)
{
    return reinterpret_cast<tcp_state_t *>(tcp);
}

inline conn_state_t *state_of(qz_tcp_conn_t *conn)
{
    return reinterpret_cast<conn_state_t *>(conn);
}

inline bool is_connecting(const qz_tcp_conn_t *conn)
{
    return reinterpret_cast<const conn_state_t *>(conn)->connecting != 0;
}

inline bool has_failed(const qz_tcp_conn_t *conn)
{
    return reinterpret_cast<const conn_state_t *>(conn)->failed != 0;
}

/* A connection that active_connections counts (not a connect under way, not UDP). */
inline bool is_counted(const qz_tcp_conn_t *conn)
{
    const auto *s = reinterpret_cast<const conn_state_t *>(conn);
    return s->connecting == 0 && s->datagram == 0;
}

/* For tests: the connect and handshake timeout of a transport (default QZ_TCP_DEFAULT_CONNECT_TIMEOUT). */
inline void set_connect_timeout(qz_tcp_t *tcp, apr_interval_time_t timeout)
{
    state_of(tcp)->connect_timeout = timeout;
}

/* ---- events, poll set, small lookups (tcp_conn.cpp) ---- */

qz_event_t *post_event(qz_module_t *module, int type, void *data, apr_interval_time_t delay);

inline void poll_set(qz_module_t *module, apr_socket_t *sock, apr_int16_t mask)
{
    qz_module_pollset_add_socket(module, sock, mask);
}

/* Takes the socket out of the poll set and drops its pending events. */
inline void poll_drop(qz_module_t *module, apr_socket_t *sock)
{
    qz_module_pollset_remove_socket(module, sock);
    qz_module_remove_events_by_data(module, sock);
}

/* While output waits for the peer, an accepted connection polls for
 * writability only: its peer may keep sending, and reading cannot go on
 * before the output is out. A hang-up or an error still shows, as a failed
 * write. */
constexpr apr_int16_t kPollWriteOnly = APR_POLLOUT;

/* The poll mask of a connection whose output waits. A client reads on: the
 * answers to the requests it already wrote may be what its peer waits to have
 * read before it reads any more requests. */
inline bool reads_while_output_waits(const qz_tcp_conn_t *conn)
{
    return conn->hostlist != nullptr;
}

inline apr_int16_t poll_output_waits(const qz_tcp_conn_t *conn)
{
    return reads_while_output_waits(conn) ? QZ_TCP_POLL_READ_WRITE : kPollWriteOnly;
}

/* Puts a connection whose input holds bytes (or TLS plaintext) into the
 * holding list, so that the next re-arm hands it a read event. */
void note_input(qz_tcp_t *tcp, qz_tcp_conn_t *conn);

/* Starts the clock of a TLS handshake: a read event is queued at its deadline,
 * and the handshake step closes the connection once it has passed. */
void arm_handshake_deadline(qz_module_t *module, qz_tcp_conn_t *conn);

/* Listeners whose accept failed for want of descriptors or memory come back
 * into the poll set at a poll step once their pause is over. */
void resume_paused_listeners(qz_module_t *module);

/* The socket's requested poll events with reading added. */
apr_int16_t reqevents_with_read(apr_socket_t *sock);

inline qz_tcp_hostlist_t *first_hostlist(const qz_tcp_t *tcp)
{
    return tcp != nullptr ? tcp->hostlists.first : nullptr;
}

inline uint16_t host_port(const qz_tcp_t *tcp, const qz_tcp_host_t *host)
{
    return host->port != 0 ? host->port : tcp->default_port;
}

void copy_ip(char (&dst)[64], const char *src);
void **new_slots(apr_pool_t *pool, uint32_t count);
/* The remote address of a socket and its IP text; throws ip_error when the text fails. */
apr_sockaddr_t *remote_addr(apr_socket_t *sock, char *ip, size_t iplen, const char *ip_error);
/* The peer text for messages; never throws. */
const char *peer_text(qz_module_t *module, apr_socket_t *sock);
/* A zeroed connection record in pool for sock, with its opaque slots and the TLS cleanup registered. */
qz_tcp_conn_t *new_conn(qz_tcp_t *tcp, apr_pool_t *pool, apr_socket_t *sock);
/* Ends a connection whose connect or handshake failed inside a read or write, without freeing it:
 * the caller may still hold it. It moves no more bytes, leaves the poll set, and its disconnect
 * event, which closes it with force, is posted. */
void fail_conn(qz_module_t *module, qz_tcp_conn_t *conn);
/* Takes a connection out of the transport's list and lookup cache. */
void unlink_conn(qz_tcp_t *tcp, qz_tcp_conn_t *conn);
/* Closes a socket and frees its pool with what it owns (conn may be NULL). */
void destroy_socket(qz_tcp_t *tcp, apr_socket_t *sock, qz_tcp_conn_t *conn);

/* ---- client connect (tcp_connect.cpp) ---- */

/* Completes a client connect under way once its socket is writable; 1 when the connection is (now)
 * established, 0 while it waits or after it failed (the connection has then failed, see fail_conn;
 * its disconnect schedules the reconnect). */
int finish_connect(qz_module_t *module, qz_tcp_conn_t *conn);
/* Puts a connect under way back into the poll set with its deadline (after a pause dropped both). */
void rearm_connect(qz_module_t *module, qz_tcp_conn_t *conn);
/* The end of every client connect attempt: stamps it, and without a socket schedules a reconnect
 * with fail-over. Returns sock. */
apr_socket_t *end_connect_attempt(qz_module_t *module, qz_tcp_hostlist_t *hostlist, apr_socket_t *sock);

/* ---- listening, IP filters and refusal reports (tcp_listen.cpp) ---- */

/* IPV6_V6ONLY on; where the system lacks it, a lifecycle warning; any other failure throws failure. */
void set_v6only(qz_module_t *module, apr_socket_t *sock, const char *failure);
/* A non-blocking socket to listen on, with SO_REUSEPORT when the transport asks for it; kind
 * ("tcp", "udp") names it in the messages. */
apr_socket_t *open_listen_socket(qz_tcp_t *tcp, int family, int type, int protocol, apr_pool_t *pool, const char *kind);
/* Opens a listener on every address the host list resolves to, with open; when none opened, logs it
 * and schedules a re-listen. */
void listen_every_address(qz_module_t *module, qz_tcp_hostlist_t *hostlist, const char *what,
                          void (*open)(qz_module_t *, qz_tcp_hostlist_t *));

qz_bool_t subnet_list_matches(const apr_array_header_t *list, apr_sockaddr_t *sa);
/* True when the refusal of this address should be logged now: once an hour per address, with a bounded
 * table (when it is full of reports younger than an hour, new addresses go unreported). */
bool refusal_log_due(qz_tcp_t *tcp, const char *ip);

/* ---- datagrams (tcp_udp.cpp) ---- */

/* One datagram from a UDP listener into the listener's input record, with the sender under
 * "qz_module_recv_from" (apr_sockaddr_t) and "qz_module_recv_from_str". Refused senders and
 * datagrams larger than the buffer are dropped (the latter logged); NULL when nothing is left. A
 * datagram not yet consumed is returned again without reading. */
qz_module_input_t *udp_receive(qz_module_t *module, apr_socket_t *sock);

/* ---- the byte stream of a connection, TCP or TLS (tcp_stream.cpp) ---- */

enum class IoStatus {
    Ok,     /* bytes moved, or none yet (the poll set waits for the socket) */
    Closed, /* the peer ended the connection */
    Failed, /* an error, logged */
};

struct IoResult {
    size_t bytes;
    IoStatus status;
};

/* Creates the connection's TLS object in server state, or in client state with the server name to
 * send and check (NULL: the context's SNI setting, else the peer's address is checked); throws. */
void conn_attach_tls(qz_tcp_t *tcp, qz_tcp_conn_t *conn, bool server, const char *name = nullptr);
/* One receive into buf: logs what ends the connection and sets the poll mask that TLS needs. */
IoResult conn_recv(qz_module_t *module, qz_tcp_conn_t *conn, char *buf, size_t len);
/* One send from buf, with the same duties. */
IoResult conn_send(qz_module_t *module, qz_tcp_conn_t *conn, const char *buf, size_t len);
/* Plaintext the TLS object holds back: no poll will report it. */
bool conn_pending(const qz_tcp_conn_t *conn);
/* A TLS connection whose handshake has not finished. */
bool conn_handshaking(const qz_tcp_conn_t *conn);
/* Advances a TLS handshake; 1 when there is none or it is done, 0 while it goes on or failed (then the
 * connection has failed, see fail_conn). */
int do_handshake(qz_module_t *module, qz_tcp_conn_t *conn);

}  // namespace qz::net

#endif /* QZ_NET_TCP_INTERNAL_H */
