/* The event loop: one queue of timed events for all modules. */
#define QZ_LOGMODULE 3
#include "runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qzrt {
namespace {

// Due time, then priority (lower first), then the order of posting.
struct EventOrder {
    bool operator()(const qz_event_t *a, const qz_event_t *b) const
    {
        if (a->time != b->time)
            return a->time < b->time;
        if (a->priority != b->priority)
            return a->priority < b->priority;
        return a->seq < b->seq;
    }
};

// Never destroyed: modules may post from pool cleanups that run late.
std::set<qz_event_t *, EventOrder> &g_queue = *new std::set<qz_event_t *, EventOrder>;
uint64_t g_seq = 1;
qz_event_t *g_delivering = nullptr;
bool g_dispatching = false;
int g_wake[2] = {-1, -1};

// Events that qz_event_new made and that are not freed yet. A module may keep
// a pointer to an event the loop delivered and freed, and remove or free it
// later: that must do nothing. Freed events wait in a queue before their
// memory goes back, so a stale pointer names no new event until many more
// events have come and gone.
struct EventStore {
    std::unordered_set<qz_event_t *> live;
    std::deque<qz_event_t *> resting;
};
constexpr size_t kRestingEvents = 4096;

EventStore &store()
{
    static auto *s = new EventStore;  // never destroyed: pool cleanups may post late
    return *s;
}

bool is_live(qz_event_t *ev)
{
    return store().live.count(ev) != 0;
}

// The one place an event's memory is let go.
void release(qz_event_t *ev)
{
    EventStore &s = store();
    if (s.live.erase(ev) == 0)
        return;
    memset(ev, 0, sizeof(*ev));
    s.resting.push_back(ev);
    if (s.resting.size() > kRestingEvents) {
        free(s.resting.front());
        s.resting.pop_front();
    }
}

void forget_pending(qz_event_t *ev)
{
    ModuleState *st = state_of(ev->module);
    if (st == nullptr)
        return;
    if (st->pending_poll == ev)
        st->pending_poll = nullptr;
    if (st->pending_data == ev)
        st->pending_data = nullptr;
}

void unqueue(qz_event_t *ev)
{
    g_queue.erase(ev);
    ev->queued = 0;
    forget_pending(ev);
}

bool deliverable(const qz_event_t *ev)
{
    ModuleState *st = state_of(ev->module);
    return st != nullptr && st->phase == Phase::Started &&
           (st->status == QZ_MODULE_STATUS_RUNNING || st->status == QZ_MODULE_STATUS_PAUSED);
}

void wake_pipe_init()
{
    if (g_wake[0] >= 0)
        return;
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wake[0] = g_wake[1] = -1;
        QZ_LOG_WARNING("could not make the event loop's wake-up pipe: %s", strerror(errno));
    }
}

void wake_pipe_drain()
{
    if (g_wake[0] < 0)
        return;
    char buf[64];
    while (read(g_wake[0], buf, sizeof(buf)) > 0) {
    }
}

// Moves a queued event to an earlier due time (posting order follows).
void move_earlier(qz_event_t *ev, apr_time_t due)
{
    if (due >= ev->time)
        return;
    g_queue.erase(ev);
    ev->time = due;
    ev->seq = g_seq++;
    g_queue.insert(ev);
}

// Whether the sleep also waits on the sockets of modules whose poll event is
// pending; QZ_SOCKET_WAKE=0 sleeps on the clock alone (for comparisons).
bool g_socket_wake = true;

// Sleeps until the deadline or a wake-up; never before the deadline unless woken.
// It also waits on the poll sets of running modules with a poll event queued:
// a socket ready for what its mask asks moves its module's poll event to now,
// so readiness is seen at once rather than at the module's next poll step. A
// paused module would only be woken for nothing. One descriptor per module,
// however many sockets it polls.
void sleep_until(apr_time_t deadline)
{
    wake_pipe_init();
    apr_time_t now = apr_time_now();
    if (deadline <= now)
        return;
    // Round up, so an event is not found still in its future after the sleep.
    apr_interval_time_t us = deadline - now;
    int ms = static_cast<int>((us + 999) / 1000);
    static std::vector<WaitFd> &waiting = *new std::vector<WaitFd>;
    static std::vector<struct pollfd> &fds = *new std::vector<struct pollfd>;
    waiting.clear();
    fds.clear();
    if (g_wake[0] >= 0)
        fds.push_back(pollfd{g_wake[0], POLLIN, 0});
    size_t first_socket = fds.size();
    if (g_socket_wake)
        pollset_waiting(waiting);
    for (const WaitFd &w : waiting)
        fds.push_back(pollfd{w.fd, w.events, 0});
    int n = poll(fds.empty() ? nullptr : fds.data(), fds.size(), ms);
    if (n <= 0)
        return;
    if (first_socket > 0 && fds[0].revents != 0)
        wake_pipe_drain();
    now = apr_time_now();
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (fds[first_socket + i].revents == 0)
            continue;
        // Still its poll event: nothing has run since the sockets were listed.
        if (qz_event_t *ev = waiting[i].st->pending_poll)
            move_earlier(ev, now);
    }
}

void dispatch(qz_event_t *ev)
{
    qz_module_t *module = ev->module;
    ModuleState *st = state_of(module);
    const char *prev = qz_log_current_module();
    qz_log_set_current_module(module->name);
    g_delivering = ev;
    try {
        QZ_TRY
        {
            if (ev->type == kEventSchedule) {
                schedule_fire(ev);
            } else if (ev->type == QZ_EVENT_TCP_IDLE_DETECT) {
                // Idle detection belongs to the plug-in's transport, not its event entry.
                if (st != nullptr && st->idle != nullptr)
                    st->idle(module);
                else
                    QZ_LOG_DEBUG("idle-detection event for module %s dropped: no handler", module->name);
            } else if (module->descriptor != nullptr && module->descriptor->event != nullptr) {
                module->descriptor->event(module, ev);
            }
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, "exception in event %d of module %s", ev->type, module->name);
        }
        QZ_END_TRY;
    } catch (const qz::conf_error &ce) {
        QZ_LOG_ERROR("configuration error in event %d of module %s: %s", ev->type, module->name, ce.message);
    } catch (const std::exception &ex) {
        QZ_LOG_ERROR("exception in event %d of module %s: %s", ev->type, module->name, ex.what());
    } catch (...) {
        QZ_LOG_ERROR("unknown exception in event %d of module %s", ev->type, module->name);
    }
    g_delivering = nullptr;
    qz_log_set_current_module(prev);
    // A module may post the event it was given again; then the queue owns it.
    if (!ev->queued)
        release(ev);
}

// The first event that may be delivered now among those posted before limit.
qz_event_t *next_due(apr_time_t now, uint64_t limit)
{
    for (qz_event_t *ev : g_queue) {
        if (ev->time > now)
            return nullptr;
        if (ev->seq < limit && deliverable(ev))
            return ev;
    }
    return nullptr;
}

apr_time_t next_deadline()
{
    for (qz_event_t *ev : g_queue)
        if (deliverable(ev))
            return ev->time;
    return -1;
}

int deliver_due()
{
    apr_time_t now = apr_time_now();
    uint64_t limit = g_seq;  // events posted during this round wait for the next
    int count = 0;
    while (qz_event_t *ev = next_due(now, limit)) {
        unqueue(ev);
        dispatch(ev);
        ++count;
    }
    return count;
}

// Drops (and frees) the module's queued events that match; the event being
// delivered is not queued, so it is never touched.
template <typename Match>
void remove_events_if(qz_module_t *module, Match match)
{
    for (auto it = g_queue.begin(); it != g_queue.end();) {
        qz_event_t *ev = *it;
        if (ev->module == module && match(ev)) {
            it = g_queue.erase(it);
            ev->queued = 0;
            forget_pending(ev);
            release(ev);
        } else {
            ++it;
        }
    }
}

}  // namespace

void events_purge_module(ModuleState *st)
{
    for (auto it = g_queue.begin(); it != g_queue.end();) {
        qz_event_t *ev = *it;
        if (ev->module == st->module) {
            it = g_queue.erase(it);
            ev->queued = 0;
            release(ev);
        } else {
            ++it;
        }
    }
    st->pending_poll = nullptr;
    st->pending_data = nullptr;
}

void events_purge_all(void)
{
    for (qz_event_t *ev : g_queue) {
        forget_pending(ev);
        ev->queued = 0;
        release(ev);
    }
    g_queue.clear();
}

int events_pending(ModuleState *st, int type)
{
    int n = 0;
    for (const qz_event_t *ev : g_queue)
        if ((st == nullptr || ev->module == st->module) && (type <= 0 || ev->type == type))
            ++n;
    return n;
}

int events_due(ModuleState *st, int type, apr_time_t by)
{
    int n = 0;
    for (const qz_event_t *ev : g_queue) {
        if (ev->time > by)
            break;  // the queue is in due order
        if ((st == nullptr || ev->module == st->module) && (type <= 0 || ev->type == type) && deliverable(ev))
            ++n;
    }
    return n;
}

int events_run_once(apr_interval_time_t max_wait)
{
    if (g_dispatching)
        return 0;  // never re-entrant
    g_dispatching = true;
    int count = 0;
    try {
        count = deliver_due();
        if (count == 0 && max_wait > 0) {
            apr_time_t deadline = apr_time_now() + max_wait;
            apr_time_t due = next_deadline();
            if (due >= 0 && due < deadline)
                deadline = due;
            sleep_until(deadline);
            count = deliver_due();
        }
    } catch (...) {
        // dispatch() catches what the modules throw; this is for the host's own faults.
        QZ_LOG_ERROR("unexpected exception in the event loop");
    }
    g_dispatching = false;
    return count;
}

void events_wakeup(void)
{
    if (g_wake[1] >= 0) {
        char c = 1;
        ssize_t n = write(g_wake[1], &c, 1);
        (void)n;
    }
}

void events_reset(void)
{
    const char *wake = getenv("QZ_SOCKET_WAKE");
    g_socket_wake = wake == nullptr || strcmp(wake, "0") != 0;
    events_purge_all();
    wake_pipe_init();
    wake_pipe_drain();
}

// Posts a host event of the module; NULL when refused.
qz_event_t *post_host_event(qz_module_t *module, int type, apr_time_t due)
{
    qz_event_t *ev = qz_event_new();
    ev->module = module;
    ev->type = type;
    ev->delayed = 1;
    ev->time = due;
    ev->priority = module->priority;
    return qz_event_add(ev);
}

void post_data_available(ModuleState *st)
{
    if (st->pending_data != nullptr || st->phase == Phase::Stopped)
        return;
    st->pending_data = post_host_event(st->module, QZ_EVENT_DATA_AVAILABLE, apr_time_now());
}

}  // namespace qzrt

using namespace qzrt;

extern "C" {

qz_event_t *qz_event_new(void)
{
    EventStore &s = store();
    qz_event_t *ev;
    if (s.resting.size() >= kRestingEvents) {
        // The longest resting one: whatever pointed at it has had its time.
        ev = s.resting.front();
        s.resting.pop_front();
    } else {
        ev = static_cast<qz_event_t *>(calloc(1, sizeof(qz_event_t)));
        if (ev == nullptr)
            QZ_PANIC("out of memory");
    }
    s.live.insert(ev);
    return ev;
}

qz_event_t *qz_event_add(qz_event_t *event)
{
    QZ_ASSERT_RET(event != NULL, nullptr);
    // Not from qz_event_new, or freed already: nothing to post, nothing to free.
    QZ_ASSERT_RET(is_live(event), nullptr);
    if (event->queued)
        return event;
    if (event->module == nullptr) {
        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "event->module != NULL");
        release(event);
        return nullptr;
    }
    ModuleState *st = state_get(event->module);
    if (is_brolk_terminate_req() || st->phase == Phase::Stopped) {
        // Nobody would receive it.
        release(event);
        return nullptr;
    }
    if (!event->delayed)
        event->time = apr_time_now();
    event->seq = g_seq++;
    event->queued = 1;
    g_queue.insert(event);
    return event;
}

// Both are harmless on an event the loop has delivered and freed.
void qz_event_remove(qz_event_t *event)
{
    if (event == nullptr || !is_live(event) || !event->queued)
        return;
    unqueue(event);
}

void qz_event_free(qz_event_t *event)
{
    if (event == nullptr || event == g_delivering || !is_live(event))
        return;  // the event being delivered is freed by the loop afterwards
    if (event->queued)
        unqueue(event);
    release(event);
}

void qz_module_remove_events_by_type(qz_module_t *module, int type)
{
    QZ_ASSERT_RET(module != NULL, );
    remove_events_if(module, [type](const qz_event_t *ev) { return ev->type == type; });
}

void qz_module_remove_events_by_data(qz_module_t *module, void *data)
{
    QZ_ASSERT_RET(module != NULL, );
    remove_events_if(module, [data](const qz_event_t *ev) { return ev->data == data; });
}

int qz_module_get_status(const qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, QZ_MODULE_STATUS_STOPPED);
    ModuleState *st = state_of(module);
    return st != nullptr ? st->status : QZ_MODULE_STATUS_STOPPED;
}

void qz_module_add_poll_event_ex(qz_module_t *module, apr_interval_time_t delay)
{
    QZ_ASSERT_RET(module != NULL, );
    ModuleState *st = state_get(module);
    apr_time_t due = apr_time_now() + (delay > 0 ? delay : 0);
    qz_event_t *pending = st->pending_poll;
    if (pending != nullptr && pending->queued) {
        // One poll chain per module: the earlier time wins.
        move_earlier(pending, due);
        return;
    }
    st->pending_poll = post_host_event(module, QZ_EVENT_POLL, due);
}

void qz_module_data_available(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    ModuleState *st = state_get(module);
    // With nothing queued, the next record's arrival posts the event.
    if (module->queue != nullptr && module->queue->live > 0)
        post_data_available(st);
}

}  // extern "C"
