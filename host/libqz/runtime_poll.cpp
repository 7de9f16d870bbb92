/* Per-module poll sets over the modules' sockets, each an epoll instance. */
#define QZ_LOGMODULE 3
#include "runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <apr_portable.h>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace qzrt {
namespace {

// The marks this library put into sockets' data, to tell them from anything else.
// Never destroyed: a socket pool may go after static destructors have run.
std::unordered_set<PollMark *> &g_marks = *new std::unordered_set<PollMark *>;

// The most events one poll step takes; the rest wait for the next step (the
// kernel hands out ready descriptors in turn).
constexpr size_t kMaxEventsPerStep = 4096;

void erase_socket(ModuleState *st, apr_socket_t *sock)
{
    PollSet &ps = st->pollset;
    auto it = ps.entries.find(sock);
    if (it == ps.entries.end())
        return;
    int fd = it->second.fd;
    ps.entries.erase(it);
    auto owner = ps.by_fd.find(fd);
    if (owner == ps.by_fd.end() || owner->second != sock)
        return;  // the number belongs to a newer socket now
    ps.by_fd.erase(owner);
    // A closed descriptor has left the epoll set by itself: ENOENT and EBADF are no fault.
    epoll_ctl(ps.epfd, EPOLL_CTL_DEL, fd, nullptr);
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

uint32_t to_epoll_bits(apr_int16_t req)
{
    uint32_t ev = 0;
    if (req & APR_POLLIN)
        ev |= EPOLLIN;
    if (req & APR_POLLPRI)
        ev |= EPOLLPRI;
    if (req & APR_POLLOUT)
        ev |= EPOLLOUT;
    return ev;  // hang-ups and errors are always reported
}

bool has_epoll(qz_module_t *module, PollSet &ps)
{
    if (ps.epfd < 0) {
        ps.epfd = epoll_create1(EPOLL_CLOEXEC);
        if (ps.epfd < 0)
            QZ_LOG_ERROR("module %s: couldn't make its poll set: %s", module->name, strerror(errno));
    }
    return ps.epfd >= 0;
}

// Puts the descriptor into the epoll set with the mask, or changes its mask.
bool epoll_set(PollSet &ps, int fd, apr_int16_t reqevents, bool known)
{
    struct epoll_event ev {};
    ev.events = to_epoll_bits(reqevents);
    ev.data.fd = fd;
    int rc = epoll_ctl(ps.epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && known && errno == ENOENT)
        rc = epoll_ctl(ps.epfd, EPOLL_CTL_ADD, fd, &ev);
    else if (rc != 0 && !known && errno == EEXIST)
        rc = epoll_ctl(ps.epfd, EPOLL_CTL_MOD, fd, &ev);
    return rc == 0;
}

void post_ready(qz_module_t *module, int type, apr_socket_t *sock)
{
    qz_event_t *ev = qz_event_new();
    ev->module = module;
    ev->type = type;
    ev->data = sock;
    ev->priority = module->priority;
    qz_event_add(ev);
}

// Polls the module's sockets and posts a read or write event for each ready one.
int poll_and_post(qz_module_t *module, int timeout_ms)
{
    ModuleState *st = state_of(module);
    if (st == nullptr || st->pollset.entries.empty() || st->pollset.epfd < 0)
        return 0;
    PollSet &ps = st->pollset;
    static std::vector<struct epoll_event> &ready = *new std::vector<struct epoll_event>;
    ready.resize(std::min(ps.entries.size(), kMaxEventsPerStep));
    int n;
    do {
        n = epoll_wait(ps.epfd, ready.data(), static_cast<int>(ready.size()), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        QZ_LOG_ERROR("poll() failed for module %s: %s", module->name, strerror(errno));
        return 0;
    }
    int found = 0;
    for (int i = 0; i < n; ++i) {
        auto owner = ps.by_fd.find(ready[i].data.fd);
        if (owner == ps.by_fd.end())
            continue;
        apr_socket_t *sock = owner->second;
        apr_int16_t req = ps.entries.at(sock).reqevents;
        uint32_t rev = ready[i].events;
        bool wants_read = (req & (APR_POLLIN | APR_POLLPRI | APR_POLLHUP)) != 0;
        bool trouble = (rev & (EPOLLHUP | EPOLLERR)) != 0;
        // A hang-up or an error shows as readable: the read then finds the end.
        bool readable = (rev & (EPOLLIN | EPOLLPRI)) != 0 || (trouble && wants_read);
        bool writable = (rev & EPOLLOUT) != 0 || (trouble && !wants_read && (req & APR_POLLOUT));
        if (readable)
            post_ready(module, QZ_EVENT_READ, sock);
        if (writable)
            post_ready(module, QZ_EVENT_WRITE, sock);
        if (readable || writable)
            ++found;
    }
    return found;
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
            st->status != QZ_MODULE_STATUS_RUNNING || st->pollset.epfd < 0 || st->pollset.entries.empty())
            continue;
        out.push_back(WaitFd{st->pollset.epfd, POLLIN, st});
    }
}

void pollset_drop(ModuleState *st)
{
    PollSet &ps = st->pollset;
    ps.entries.clear();
    ps.by_fd.clear();
    if (ps.epfd >= 0)
        close(ps.epfd);
    ps.epfd = -1;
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
    PollSet &ps = st->pollset;
    if (!has_epoll(module, ps))
        return;
    PollMark *mark = mark_of(sock);
    if (mark == nullptr) {
        QZ_LOG_ERROR("module %s: cannot keep the poll mask of a socket", module->name);
        return;
    }
    mark->reqevents = reqevents;
    auto it = ps.entries.find(sock);
    if (it != ps.entries.end() && it->second.fd != fd)
        erase_socket(st, sock);
    auto owner = ps.by_fd.find(fd);
    bool known = owner != ps.by_fd.end() && owner->second == sock;
    if (known && ps.entries.at(sock).reqevents == reqevents)
        return;  // as it is: no system call
    if (owner != ps.by_fd.end() && !known) {
        // A closed socket whose pool is still there had this number: it cannot be polled any more.
        ps.entries.erase(owner->second);
        ps.by_fd.erase(owner);
    }
    if (!epoll_set(ps, fd, reqevents, known)) {
        QZ_LOG_ERROR("module %s: couldn't poll a socket: %s", module->name, strerror(errno));
        return;
    }
    ps.entries[sock] = PollEntry{sock, fd, reqevents};
    ps.by_fd[fd] = sock;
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
