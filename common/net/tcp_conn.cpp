/*
 * The life of a connection: socket lookup with its one-entry cache, poll and
 * idle events, disconnect (deferred while buffered input waits), close, close
 * of everything, pause and resume.
 */
#define QZ_LOGMODULE 2
#include "tcp_internal.h"

#include "qz/ssl.h"

#include <apr_strings.h>

using namespace qz::net;

namespace {

// Idle time is checked in steps of 5 s, so an idle connection may outlive its timeout by about
// that long.
constexpr apr_interval_time_t kIdleDetectInterval = 5 * APR_USEC_PER_SEC;
// Poll step of 50 ms for paused modules and for those that have been quiet for a while.
constexpr apr_interval_time_t kSlowPollDelay = 50000;
// One microsecond short of 25 ms: a poll step planned for the end of the window must find itself
// outside it.
constexpr apr_interval_time_t kFastPollWindow = 24999;
// Retry step of 100 ms for a disconnect that waits for the module to run again.
constexpr apr_interval_time_t kDeferredDisconnectDelay = 100000;

/* What a socket that is to be closed belongs to. */
struct SocketOwner {
    apr_socket_t *sock = nullptr; /* the record's socket (a NULL socket: the single client connection's) */
    qz_tcp_conn_t *conn = nullptr;
    qz_tcp_lsnr_t *lsnr = nullptr;
    bool keyed = false; /* found by the socket's data key, not by searching the lists */
};

/* By the socket's data key first; then by searching the lists, which finds
 * records whose sockets carry another key (UDP). A socket that this transport
 * does not know has no owner and is never freed here. */
SocketOwner find_owner(qz_module_t *module, apr_socket_t *sock)
{
    qz_tcp_t *tcp = module->tcp;
    SocketOwner o;
    o.sock = sock;
    // Lookups by key may throw. A disconnect or close must still go on, so a failure is logged and
    // treated as "not found by key", which leads to the list search below.
    QZ_TRY
    {
        o.lsnr = qz_tcp_get_listener(sock);
        apr_socket_t *s = sock;
        if (o.lsnr == nullptr && qz_tcp_get_vars(module, &s, &o.conn, nullptr, nullptr))
            o.sock = s;
        else
            o.conn = nullptr;
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        o.lsnr = nullptr;
        o.conn = nullptr;
    }
    QZ_END_TRY;
    if (o.lsnr != nullptr || o.conn != nullptr) {
        o.keyed = true;
        return o;
    }
    // The keyed lookup has already tried the single client connection for a NULL socket, and there
    // is no pointer to search for.
    if (sock == nullptr)
        return o;
    // Compares pointers only and leaves keyed false. The disconnect then skips the handling of
    // buffered input and the reconnect.
    for (qz_tcp_lsnr_t *l = tcp->listeners.first; l != nullptr && o.lsnr == nullptr; l = l->link.next)
        if (l->sock == sock)
            o.lsnr = l;
    for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr && o.lsnr == nullptr && o.conn == nullptr;
         c = c->link.next)
        if (c->sock == sock)
            o.conn = c;
    return o;
}

}  // namespace

namespace qz::net {

// Queues an event for the module at its own priority. A delay of 0 or less means now; otherwise
// the due time is the present plus the delay, so 100000 is a tenth of a second ahead. Returns NULL
// when no event could be made.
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

// Gives the poll mask stored on the socket with reading added, or reading alone when none is
// stored, so that arming a read does not drop a write that is being waited for.
apr_int16_t reqevents_with_read(apr_socket_t *sock)
{
    void *data = nullptr;
    if (apr_socket_data_get(&data, QZ_POLL_REQEVENTS_KEY, sock) != APR_SUCCESS || data == nullptr)
        return QZ_TCP_POLL_READ;
    return static_cast<apr_int16_t>(*static_cast<apr_int16_t *>(data) | QZ_TCP_POLL_READ);
}

void copy_ip(char (&dst)[64], const char *src)
{
    // apr_cpystrn always terminates, so texts beyond 63 characters are cut. The array reference in
    // the signature keeps sizeof at 64 rather than the size of a pointer.
    apr_cpystrn(dst, src != nullptr ? src : "", sizeof(dst));
}

void **new_slots(apr_pool_t *pool, uint32_t count)
{
    // No registered slots means no array. The opaque accessors assert on that NULL; slots that do
    // exist start out as NULL pointers.
    if (count == 0)
        return nullptr;
    return static_cast<void **>(apr_pcalloc(pool, count * sizeof(void *)));
}

// Returns the peer address, which belongs to the socket and ends with it. With an ip buffer the
// numeric text is written too. Failures throw: a fixed message for the address, the caller's
// ip_error for the text.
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

// Peer text for log lines, where an exception would upset the work being logged. It may point into
// the transport's scratch string, so it should be used before the next lookup of a text.
const char *peer_text(qz_module_t *module, apr_socket_t *sock)
{
    const char *text = "(unknown)";
    QZ_TRY
    {
        text = qz_tcp_get_remote_conn_str(module, sock);
    }
    QZ_CATCH(e)
    {
        text = "(unknown)";
    }
    QZ_END_TRY;
    return text;
}

// Creates the record but does not link it into the connection list or count it; that is left to
// the caller. The record lives in pool.
qz_tcp_conn_t *new_conn(qz_tcp_t *tcp, apr_pool_t *pool, apr_socket_t *sock)
{
    auto *state = static_cast<conn_state_t *>(apr_pcalloc(pool, sizeof(conn_state_t)));
    qz_tcp_conn_t *conn = &state->pub;
    conn->sock = sock;
    conn->opaque = new_slots(pool, tcp->conn_opaque_size);
    // Incremented before use, so the first connection gets 1 and 0 stays free to mean "no
    // connection".
    state->generation = ++state_of(tcp)->generations;
    // Destroys the TLS object if the pool goes by a way other than destroy_socket().
    apr_pool_cleanup_register(pool, conn, qz_tcp_conn_cleanup, apr_pool_cleanup_null);
    return conn;
}

// Puts a connection on the holding list, which post_workable_reads() walks, when it has buffered
// bytes or conn_pending() reports something waiting. The holding mark mirrors membership and
// prevents a second insertion, which would corrupt the links.
void note_input(qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    conn_state_t *s = state_of(conn);
    if (s->holding || ((conn->input == nullptr || conn->input->buflen == 0) && !conn_pending(conn)))
        return;
    QZ_DLIST_INSERT_TAIL(&state_of(tcp)->holding, s, holding_link);
    s->holding = 1;
}

namespace {

// Counterpart of note_input(). The mark makes it harmless to call for a connection that is not on
// the list, as unlink_conn() does.
void forget_input(qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    conn_state_t *s = state_of(conn);
    if (!s->holding)
        return;
    QZ_DLIST_REMOVE(&state_of(tcp)->holding, s, holding_link);
    s->holding = 0;
}

}  // namespace

// Keeps the deadline as an absolute time and queues a read event for that moment, so that a silent
// peer still causes the connection to be looked at. qz_tcp_resume_connections() computes the time
// left from the stored value.
void arm_handshake_deadline(qz_module_t *module, qz_tcp_conn_t *conn)
{
    apr_interval_time_t timeout = state_of(module->tcp)->connect_timeout;
    state_of(conn)->handshake_deadline = apr_time_now() + timeout;
    post_event(module, QZ_EVENT_READ, conn->sock, timeout);
}

// Marks the connection dead in both directions and queues its disconnect instead of destroying it,
// since callers further up may still hold the record. The failed mark later turns that disconnect
// into a forced one, so buffered input does not delay it.
void fail_conn(qz_module_t *module, qz_tcp_conn_t *conn)
{
    state_of(conn)->failed = 1;
    conn->read_eof = 1;
    conn->write_eof = 1;
    poll_drop(module, conn->sock);
    qz_tcp_add_disconnect_event(module, conn);
}

// Takes the connection out of everything that points at it, yet frees nothing. destroy_socket()
// must follow, and the record stays readable until then.
void unlink_conn(qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    forget_input(tcp, conn);
    // Stepping back lets a running walk go on with the right successor. For the first connection
    // this yields NULL, and the walk continues at the new head of the list. The link is read
    // before the removal.
    if (tcp->sock_cursor == conn)
        tcp->sock_cursor = conn->link.prev;
    if (tcp->last_conn == conn)
        tcp->last_conn = nullptr;
    QZ_DLIST_REMOVE(&tcp->connections, conn, link);
    /* A connect under way and a UDP socket were never counted. */
    if (tcp->active_connections > 0 && is_counted(conn))
        tcp->active_connections--;
}

/* The TLS object goes first, while its descriptor is still this socket's. */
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
    // The pool is fetched before the close. The socket is closed first and its pool destroyed
    // last, which also ends the input and output child pools and the cached peer text. Neither
    // sock nor anything from that pool may be used afterwards.
    apr_pool_t *pool = apr_socket_pool_get(sock);
    apr_socket_close(sock);
    apr_pool_destroy(pool);
}

}  // namespace qz::net

namespace {

/* Only inputs that can make progress get a read event: a stalled input waits
 * for new bytes, which the poll reports, and one of an accepted connection
 * whose output is still pending waits for the write. Only connections in the holding list are looked at; one
 * that holds nothing workable leaves it until its input is handed out again. */
void post_workable_reads(qz_module_t *module, apr_interval_time_t delay)
{
    qz_tcp_t *tcp = module->tcp;
    for (conn_state_t *s = state_of(tcp)->holding.first; s != nullptr;) {
        // Saved first, because forget_input() below takes the current entry off this list.
        conn_state_t *next = s->holding_link.next;
        qz_tcp_conn_t *c = &s->pub;
        // Bytes are there and the parser has not given up on them for want of more.
        bool workable = c->input != nullptr && c->input->buflen > 0 && !c->input->stalled;
        bool pending_output = c->output != nullptr && c->output->buflen > 0;
        // Dropped entries are not lost: qz_tcp_get_vars() calls note_input() whenever the input is
        // fetched again.
        if (!workable && !conn_pending(c))
            forget_input(tcp, c);
        else if (!pending_output || reads_while_output_waits(c))
            post_event(module, QZ_EVENT_READ, c->sock, delay);
        s = next;
    }
}

}  // namespace

extern "C" {

/* ================================================================== */
/* Poll and idle detection                                            */

QZ_EXPORT void qz_tcp_add_poll_event_ex(qz_module_t *module, apr_interval_time_t delay)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    // Not re-arming here is what lets the chain of poll events run out during a shutdown or
    // restart.
    if (is_brolk_terminate_req()) {
        QZ_LOG_DEBUG("qz_tcp_add_poll_event() cancelled due to shutdown/restart request");
        return;
    }
    // With no sockets there is nothing to poll.
    if (tcp->listeners.first == nullptr && tcp->connections.first == nullptr)
        return;
    // Buffered input is invisible to the poll, as its bytes have already left the socket, so it
    // needs read events of its own.
    post_workable_reads(module, delay);
    qz_module_add_poll_event_ex(module, delay);
}

QZ_EXPORT void qz_tcp_add_poll_event(qz_module_t *module)
{
    qz_tcp_add_poll_event_ex(module, 0);
}

// One step of the poll chain. Each branch that should continue queues the next step itself, so a
// return without doing so, as for a module below the paused state, ends the chain.
QZ_EXPORT void qz_tcp_event_poll(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    int status = qz_module_get_status(module);
    if (status < QZ_MODULE_STATUS_PAUSED)
        return;
    // A paused module does not poll its sockets but keeps a slow chain alive, so that polling goes
    // on after a resume. Queued poll events are removed first to leave just one.
    if (status == QZ_MODULE_STATUS_PAUSED) {
        module->empty_poll_start = 0;
        qz_module_remove_events_by_type(module, QZ_EVENT_POLL);
        qz_module_add_poll_event_ex(module, kSlowPollDelay);
        return;
    }
    resume_paused_listeners(module);
    // Something was ready, so more is likely: the next step is queued at once and the quiet period
    // starts afresh.
    if (qz_module_ps_poll(module) > 0) {
        qz_tcp_add_poll_event(module);
        module->empty_poll_start = 0;
        return;
    }
    /* Nothing was ready. The next poll step waits in the host's poll, which
     * brings it forward the moment a socket is ready: polling again at once
     * would only spin. Inputs that can go on are not kept waiting. */
    apr_time_t now = apr_time_now();
    // Marks the start of the quiet period; 0 means that none is running.
    if (module->empty_poll_start == 0)
        module->empty_poll_start = now;
    apr_interval_time_t quiet = now - module->empty_poll_start;
    // The next step is aimed at the end of the window: 10000 microseconds into it the delay is
    // 24999 + 1 - 10000 = 15000. That step then sees at least 25000 and takes the slow branch.
    if (quiet <= kFastPollWindow) {
        post_workable_reads(module, 0);
        qz_module_add_poll_event_ex(module, kFastPollWindow + 1 - quiet);
    } else {
        // The start mark is kept, so steps remain slow until a socket is ready.
        qz_module_remove_events_by_type(module, QZ_EVENT_POLL);
        qz_module_add_poll_event_ex(module, kSlowPollDelay);
    }
}

QZ_EXPORT void qz_event_add_tcp_idle_detect(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    post_event(module, QZ_EVENT_TCP_IDLE_DETECT, nullptr, kIdleDetectInterval);
}

// Called once a connection is usable. The test for zero active connections must come before the
// increment, since only the first one starts the idle check; later ones join the running chain.
void on_tcp_connection_established(qz_module_t *module, qz_tcp_t *tcp, qz_tcp_conn_t *conn)
{
    // Counts the idle time from now. A zero value would look like a very long silence and get the
    // connection closed at the first check.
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

// Closes connections silent for longer than the timeout and queues itself again while active ones
// remain. A timeout of 0 turns the check off and ends the chain.
QZ_EXPORT void qz_event_tcp_idle_detect(qz_module_t *module)
{
    QZ_LOG_DEBUG("qz_event_tcp_idle_detect");
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    if (tcp->idle_timeout == 0)
        return;
    QZ_TRY
    {
        apr_time_t now = apr_time_now();
        for (qz_tcp_conn_t *c = tcp->connections.first; c != nullptr;) {
            // The disconnect below may free c, so its successor is read beforehand.
            qz_tcp_conn_t *next = c->link.next;
            // Connects under way and UDP sockets are not counted and so are left alone. The
            // comparison is strict: with 15 s, a connection last active 15 s ago stays until the
            // next check.
            if (is_counted(c) && now - c->last_activity > tcp->idle_timeout) {
                if (tcp->reconnect_on_data == 1)
                    c->closed_by_remote = 1;
                // Logged before the disconnect, while the socket can still be named.
                QZ_LOG_INFO("Connection closed due to inactivity - %s", peer_text(module, c->sock));
                // Not forced: a connection with input that can still be parsed gets a read first
                // and is closed by a later event.
                qz_tcp_socket_disconnect(module, c->sock, 0);
            }
            c = next;
        }
    }
    // An exception ends this round only; the check is queued again below.
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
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
    // The first key with data decides, TCP before UDP. A key that was never set gives success and
    // NULL, so an error status is a real failure and throws.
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
    // Resolves a socket to its connection, returning 1 with the outputs filled or 0 when there is
    // none. The socket argument works both ways: NULL is replaced by the single client's socket,
    // and a listener is replaced by NULL. Input and output objects are created only when asked
    // for, and creating them may throw.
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
        // Events tend to come in runs for the same socket, so the last record is tried before the
        // key lookup. unlink_conn() and destroy_socket() must clear this entry, or a new socket at
        // a reused address would match a freed record.
        if (tcp->last_conn != nullptr && tcp->last_conn->sock == *sock) {
            conn = tcp->last_conn;
        } else {
            void *data = nullptr;
            apr_status_t rv = apr_socket_data_get(&data, QZ_TCP_SOCKET_CONNECTION_KEY, *sock);
            /* A UDP client socket carries its record under its own key; without it, events for that
             * socket could not reach its connection. */
            if (rv == APR_SUCCESS && data == nullptr)
                rv = apr_socket_data_get(&data, QZ_UDP_SOCKET_CONNECTION_KEY, *sock);
            if (rv != APR_SUCCESS)
                QZ_THROW(rv, "couldn't get connection data from socket");
            conn = static_cast<qz_tcp_conn_t *>(data);
            // The key leads to a record that now belongs to another socket, so it is not accepted
            // as this socket's connection.
            if (conn != nullptr && conn->sock != *sock) {
                QZ_ASSERT(conn->sock == *sock);
                return 0;
            }
        }
        if (conn == nullptr)
            return 0;
    } else {
        // NULL is unambiguous only for a client with one connection. An empty list, a second
        // connection or any listener makes the lookup fail rather than pick one.
        qz_tcp_conn_t *first = tcp->connections.first;
        if (first == nullptr || first != tcp->connections.last || tcp->listeners.first != nullptr)
            return 0;
        conn = first;
        *sock = conn->sock;
    }
    tcp->last_conn = conn;

    if (input != nullptr && conn->input == nullptr) {
        // A child of the socket's pool, so the input ends with the socket. The guard covers the
        // steps that may throw until release().
        apr_pool_t *pool = qz_pool_create_child(apr_socket_pool_get(conn->sock));
        pool_guard guard(pool);
        qz_module_input_t *in = qz_module_input_new(module, pool);
        in->desc.type = QZ_DESC_SOCKET;
        in->desc.s = conn->sock;
        // Input modules get the sender's address attached, both as the structure and as text. The
        // text is copied because the buffer is local to this block.
        if (module->type == QZ_MODULE_TYPE_INPUT) {
            in->inputfunc = module->input.inputfunc;
            char ip[64];
            apr_sockaddr_t *peer = remote_addr(conn->sock, ip, sizeof(ip), "couldn't get IP of accepted socket");
            qz_module_input_data_set(in, "qz_module_recv_from", peer);
            qz_module_input_data_set(in, "qz_module_recv_from_str", apr_pstrdup(pool, ip));
        }
        guard.release();
        // Stored only once complete: after an exception above, the field is still NULL and the
        // next call tries again.
        conn->input = in;
    }
    if (output != nullptr && conn->output == nullptr) {
        apr_pool_t *pool = qz_pool_create_child(apr_socket_pool_get(conn->sock));
        pool_guard guard(pool);
        qz_module_output_t *out = qz_module_output_new(module, pool);
        if (module->type == QZ_MODULE_TYPE_OUTPUT)
            out->data = module->output_data;
        guard.release();
        conn->output = out;
    }
    if (conn_out != nullptr)
        *conn_out = conn;
    if (input != nullptr) {
        *input = conn->input;
        /* The caller may un-stall what is buffered: the next re-arm looks again. */
        note_input(tcp, conn);
    }
    if (output != nullptr)
        *output = conn->output;
    return 1;
}

// Queues the disconnect to run at once. A reconnect waiting for the same host list is cancelled
// first, since the disconnect arranges its own. The removal covers all reconnect events of the
// module.
void qz_tcp_add_disconnect_event(qz_module_t *module, qz_tcp_conn_t *conn)
{
    if (conn->hostlist != nullptr && conn->hostlist->reconnect_pending) {
        qz_module_remove_events_by_type(module, QZ_EVENT_RECONNECT);
        conn->hostlist->reconnect_pending = 0;
    }
    post_event(module, QZ_EVENT_DISCONNECT, conn->sock, 0);
}

/* ================================================================== */
/* Disconnect, close, pause, resume                                   */

QZ_EXPORT void qz_tcp_socket_disconnect(qz_module_t *module, apr_socket_t *sock, int force)
{
    // Ends a connection or listener and arranges the reconnect, but may put itself off by queuing
    // another disconnect event. The socket may therefore still be open on return, or already
    // freed; callers must not use it.
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    QZ_LOG_DEBUG("processing disconnect event for '%s'", peer_text(module, sock));

    SocketOwner o = find_owner(module, sock);
    // For a NULL socket this is now the single client's socket, which the steps below need.
    sock = o.sock;
    if (o.conn != nullptr && has_failed(o.conn))
        force = 1;
    if (o.conn != nullptr && o.keyed) {
        qz_module_input_t *input = o.conn->input;
        if (input != nullptr && input->buflen > 0) {
            // Only a running or paused module may parse or discard its input. In other states
            // polling stops and the disconnect is retried after 100 ms, with the data kept.
            int status = qz_module_get_status(module);
            if (status != QZ_MODULE_STATUS_RUNNING && status != QZ_MODULE_STATUS_PAUSED) {
                poll_drop(module, sock);
                post_event(module, QZ_EVENT_DISCONNECT, sock, kDeferredDisconnectDelay);
                return;
            }
            // Parsable input is read first. The read is queued before the disconnect, and this
            // repeats until the buffer is empty or the input stalls, so the last records of a
            // closing peer are not lost.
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
        // Unlinked before the reconnect is arranged, so the dying connection is no longer listed
        // or counted by then. The record itself is still readable for is_connecting().
        unlink_conn(tcp, o.conn);
        /* A connect that never completed had no peer to switch away from. */
        if (tcp->listeners.first == nullptr && o.conn->hostlist != nullptr)
            qz_tcp_add_reconnect_event_ex(module, o.conn->hostlist, 0, is_connecting(o.conn) ? nullptr : sock, 1);
    } else if (o.conn != nullptr) {
        // A record found only by searching is closed at once, with no wait for its input and no
        // reconnect.
        unlink_conn(tcp, o.conn);
    } else if (o.lsnr != nullptr) {
        QZ_DLIST_REMOVE(&tcp->listeners, o.lsnr, link);
        if (o.keyed)
            qz_tcp_add_reconnect_event(module, 1, 1);
    } else {
        // Not ours to free: the socket is only taken out of the poll, so that it raises no more
        // events here.
        if (sock != nullptr) {
            poll_drop(module, sock);
            QZ_LOG_DEBUG("disconnect of a socket without connection or listener ignored");
        }
        return;
    }
    // The poll set must let go of the socket while it still exists.
    poll_drop(module, sock);
    QZ_LOG_DEBUG("Socket CLOSE + pool destroy");
    destroy_socket(tcp, sock, o.conn);
}

// Closes at once: buffered input is dropped without a log line and no reconnect is arranged, which
// is the difference from qz_tcp_socket_disconnect().
QZ_EXPORT void qz_tcp_socket_close(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    SocketOwner o = find_owner(module, sock);
    sock = o.sock;
    if (o.conn != nullptr) {
        unlink_conn(tcp, o.conn);
    } else if (o.lsnr != nullptr) {
        QZ_DLIST_REMOVE(&tcp->listeners, o.lsnr, link);
    } else {
        // Only a NULL socket is expected to be without an owner here.
        QZ_ASSERT(sock == NULL);
        return;
    }
    poll_drop(module, sock);
    destroy_socket(tcp, sock, o.conn);
}

QZ_EXPORT void qz_tcp_stop_listening(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    // Each close removes the head of the list, so the head is read anew every time. Accepted
    // connections stay open.
    while (module->tcp->listeners.first != nullptr)
        qz_tcp_socket_close(module, module->tcp->listeners.first->sock);
}

// Closes every listener and connection without waiting for input, and cancels pending reconnects.
// With reset at 1 the host lists also forget their current host and address; otherwise they keep
// them.
QZ_EXPORT void qz_tcp_socket_close_all_ex(qz_module_t *module, int reset)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    qz_tcp_t *tcp = module->tcp;
    // Works straight on the lists, with no lookup per socket. Each entry is unlinked, taken out of
    // the poll and then destroyed, and the loops end because each round removes the head.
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
    // Needed for transports without host lists, such as pure listeners, for which the loop above
    // does not run. After it the lists are empty and this does nothing.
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

// Sets up polling again for each connection according to its state: connecting, with output
// waiting, or just reading.
QZ_EXPORT void qz_tcp_resume_connections(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(module->tcp != NULL, );
    QZ_LOG_DEBUG("qz_tcp_resume_connections");
    for (qz_tcp_conn_t *c = module->tcp->connections.first; c != nullptr; c = c->link.next) {
        // A connect under way waits for its completion, not for data, so it is armed in its own
        // way.
        if (is_connecting(c)) {
            rearm_connect(module, c);
            continue;
        }
        // With output waiting, the mask comes from poll_output_waits(); otherwise only reading is
        // of interest.
        bool pending = c->output != nullptr && c->output->buflen > 0;
        poll_set(module, c->sock, pending ? poll_output_waits(c) : QZ_TCP_POLL_READ);
        /* A pause may have dropped the event of the handshake's deadline. */
        if (conn_handshaking(c)) {
            // The original deadline still holds: if it was 30 s ahead and 12 s have passed, the
            // event comes in 18 s. One already missed gives a negative rest and is handled at
            // once.
            apr_interval_time_t left = state_of(c)->handshake_deadline - apr_time_now();
            post_event(module, QZ_EVENT_READ, c->sock, left > 0 ? left : 0);
        }
    }
}

// Pool cleanup registered by new_conn(). It matters when a pool is destroyed directly, since
// destroy_socket() has already dealt with the TLS object by the time it destroys the pool.
QZ_EXPORT apr_status_t qz_tcp_conn_cleanup(void *data)
{
    auto *conn = static_cast<qz_tcp_conn_t *>(data);
    if (conn != nullptr && conn->ssl != nullptr)
        qz_ssl_destroy(&conn->ssl);
    return APR_SUCCESS;
}

// Lets an expression ask for a reconnect of module, which may differ from the module being
// evaluated. The work is queued, so no socket is destroyed in the middle of the evaluation.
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
    // No socket is named, so the disconnect resolves it to the single client connection. With
    // listeners or several connections it finds no owner and does nothing.
    event->data = nullptr;
    event->priority = module->priority;
    qz_event_add(event);
}

}  // extern "C"

// Gives the number that identifies a connection, or 0 if there is none; a NULL socket means the
// first in the list. The socket is only compared, never dereferenced, so a pointer that may
// already be freed can be asked about.
uint64_t qz::net::conn_generation(const qz_tcp_t *tcp, const apr_socket_t *sock)
{
    for (const qz_tcp_conn_t *c = tcp->connections.first; c != nullptr; c = c->link.next)
        if (sock == nullptr || c->sock == sock)
            return reinterpret_cast<const conn_state_t *>(c)->generation;
    return 0;
}

// The reverse lookup: a caller notes the generation before work that may close the connection and
// asks for the socket afterwards. NULL means it has gone, even if a new socket sits at the same
// address, because that one has another number. Generation 0 matches nothing.
apr_socket_t *qz::net::conn_socket(const qz_tcp_t *tcp, uint64_t generation)
{
    for (const qz_tcp_conn_t *c = tcp->connections.first; c != nullptr; c = c->link.next)
        if (generation != 0 && reinterpret_cast<const conn_state_t *>(c)->generation == generation)
            return c->sock;
    return nullptr;
}
