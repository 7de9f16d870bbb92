/* Per-module poll sets over the modules' sockets, polled with poll(2). */
#define QZ_LOGMODULE 3
#include "runtime.h"

#include <cerrno>
#include <cstring>

#include <apr_portable.h>

#include <poll.h>

namespace qzrt {
namespace {

// The marks this library put into sockets' data, to tell them from anything else.
// Never destroyed: a socket pool may go after static destructors have run.
std::unordered_set<PollMark *> &g_marks = *new std::unordered_set<PollMark *>;

void erase_socket(ModuleState *st, apr_socket_t *sock)
{
    auto &ps = st->pollset;
    for (auto it = ps.begin(); it != ps.end(); ++it) {
        if (it->sock == sock) {
            ps.erase(it);
            return;
        }
    }
}

void forget_socket_everywhere(apr_socket_t *sock);

// Runs when the socket's pool goes: no poll set may keep a closed socket.
apr_status_t mark_cleanup(void *data)
{
    auto *mark = static_cast<PollMark *>(data);
    g_marks.erase(mark);
    forget_socket_everywhere(mark->sock);
    return APR_SUCCESS;
}

PollMark *mark_of(apr_socket_t *sock)
{
    void *data = nullptr;
    if (apr_socket_data_get(&data, QZ_POLL_REQEVENTS_KEY, sock) == APR_SUCCESS && data != nullptr) {
        auto *mark = static_cast<PollMark *>(data);
        if (g_marks.count(mark) != 0)
            return mark;
    }
    apr_pool_t *pool = apr_socket_pool_get(sock);
    auto *mark = static_cast<PollMark *>(apr_pcalloc(pool, sizeof(PollMark)));
    mark->sock = sock;
    if (apr_socket_data_set(sock, mark, QZ_POLL_REQEVENTS_KEY, mark_cleanup) != APR_SUCCESS)
        return nullptr;
    g_marks.insert(mark);
    return mark;
}

short to_poll_bits(apr_int16_t req)
{
    short ev = 0;
    if (req & APR_POLLIN)
        ev |= POLLIN;
    if (req & APR_POLLPRI)
        ev |= POLLPRI;
    if (req & APR_POLLOUT)
        ev |= POLLOUT;
    return ev;
}

// Polls the module's sockets and posts a read or write event for each ready one.
int poll_and_post(qz_module_t *module, int timeout_ms)
{
    ModuleState *st = state_of(module);
    if (st == nullptr || st->pollset.empty())
        return 0;
    // Posting events may not change the set, but work on a copy all the same.
    std::vector<PollEntry> entries = st->pollset;
    std::vector<struct pollfd> fds(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        fds[i].fd = entries[i].fd;
        fds[i].events = to_poll_bits(entries[i].reqevents);
        fds[i].revents = 0;
    }
    int n;
    do {
        n = poll(fds.data(), fds.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        QZ_LOG_ERROR("poll() failed for module %s: %s", module->name, strerror(errno));
        return 0;
    }
    if (n == 0)
        return 0;
    int ready = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        short rev = fds[i].revents;
        if (rev == 0)
            continue;
        apr_int16_t req = entries[i].reqevents;
        bool wants_read = (req & (APR_POLLIN | APR_POLLPRI | APR_POLLHUP)) != 0;
        bool trouble = (rev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        // A hang-up or an error shows as readable: the read then finds the end.
        bool readable = (rev & (POLLIN | POLLPRI)) != 0 || (trouble && wants_read);
        bool writable = (rev & POLLOUT) != 0 || (trouble && !wants_read && (req & APR_POLLOUT));
        if (readable) {
            qz_event_t *ev = qz_event_new();
            ev->module = module;
            ev->type = QZ_EVENT_READ;
            ev->data = entries[i].sock;
            ev->priority = module->priority;
            qz_event_add(ev);
        }
        if (writable) {
            qz_event_t *ev = qz_event_new();
            ev->module = module;
            ev->type = QZ_EVENT_WRITE;
            ev->data = entries[i].sock;
            ev->priority = module->priority;
            qz_event_add(ev);
        }
        if (readable || writable)
            ++ready;
    }
    return ready;
}

std::unordered_set<ModuleState *> &states_with_pollset()
{
    static auto *states = new std::unordered_set<ModuleState *>;
    return *states;
}

void forget_socket_everywhere(apr_socket_t *sock)
{
    for (ModuleState *st : states_with_pollset())
        erase_socket(st, sock);
}

}  // namespace

void pollset_waiting(std::vector<WaitFd> &out)
{
    for (ModuleState *st : states_with_pollset()) {
        if (st->pending_poll == nullptr || !st->pending_poll->queued || st->phase != Phase::Started ||
            st->status != QZ_MODULE_STATUS_RUNNING)
            continue;
        for (const PollEntry &e : st->pollset) {
            short bits = to_poll_bits(static_cast<apr_int16_t>(e.reqevents & ~APR_POLLOUT));
            if (bits != 0)
                out.push_back(WaitFd{e.fd, bits, st});
        }
    }
}

void pollset_drop(ModuleState *st)
{
    st->pollset.clear();
    st->has_pollset = false;
    states_with_pollset().erase(st);
}

}  // namespace qzrt

using namespace qzrt;

extern "C" {

void qz_module_pollset_init(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    ModuleState *st = state_get(module);
    st->has_pollset = true;
    states_with_pollset().insert(st);
}

void qz_module_pollset_add_socket(qz_module_t *module, apr_socket_t *sock, apr_int16_t reqevents)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(sock != NULL, );
    ModuleState *st = state_get(module);
    if (!st->has_pollset)
        qz_module_pollset_init(module);
    apr_os_sock_t fd = -1;
    if (apr_os_sock_get(&fd, sock) != APR_SUCCESS || fd < 0) {
        QZ_LOG_ERROR("module %s: cannot poll a socket without a descriptor", module->name);
        return;
    }
    PollMark *mark = mark_of(sock);
    if (mark == nullptr) {
        QZ_LOG_ERROR("module %s: cannot keep the poll mask of a socket", module->name);
        return;
    }
    mark->reqevents = reqevents;
    for (PollEntry &e : st->pollset) {
        if (e.sock == sock) {
            e.fd = fd;
            e.reqevents = reqevents;
            return;
        }
    }
    st->pollset.push_back(PollEntry{sock, fd, reqevents});
}

void qz_module_pollset_remove_socket(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, );
    ModuleState *st = state_of(module);
    if (st == nullptr || sock == nullptr)
        return;
    erase_socket(st, sock);
}

int qz_module_ps_poll(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, 0);
    return poll_and_post(module, 0);
}

int qz_module_pollset_poll(qz_module_t *module, apr_interval_time_t timeout)
{
    QZ_ASSERT_RET(module != NULL, 0);
    // Bounded: a module's poll never holds the loop up for long.
    apr_interval_time_t capped = timeout < 0 ? 0 : (timeout > APR_USEC_PER_SEC ? APR_USEC_PER_SEC : timeout);
    int ready = poll_and_post(module, static_cast<int>((capped + 999) / 1000));
    int status = qz_module_get_status(module);
    // The caller does not re-arm after its poll event: this keeps the chain going.
    if (!is_brolk_terminate_req() && (status == QZ_MODULE_STATUS_RUNNING || status == QZ_MODULE_STATUS_PAUSED))
        qz_module_add_poll_event_ex(module, ready > 0 ? 0 : 20000);
    return ready;
}

}  // extern "C"
