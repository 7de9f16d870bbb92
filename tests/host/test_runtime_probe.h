/* In-process probe modules for the runtime tests: they record every entry-point
 * call and every delivered event. */
#ifndef QZ_TEST_RUNTIME_PROBE_H
#define QZ_TEST_RUNTIME_PROBE_H

// Keeps one process-wide State in which probe modules log what the host does to them. register_all
// hands the host descriptors whose callbacks are the functions here; those go through note or add
// a Delivery, and a test compares the vectors with what it expected. Call reset first, since the
// state outlives a test, and set on_event after it to act from inside a delivery.
#define QZ_LOGMODULE 3
#include "qz/host.h"
#include "qz/qz.h"

#include <functional>
#include <string>
#include <vector>

namespace probe {

// due is the time the event asked for and at the clock when it arrived, so at - due shows how late
// it came; an idle call has due 0.
struct Delivery {
    std::string module;
    int type;
    int subtype;
    void *data;
    apr_time_t due;
    apr_time_t at;
    int status;
};

struct Directive {
    std::string keyword, args, file;
    int line;
};

// calls, status_at_call and terminate_at_call grow together in note, so index i means the same
// call in all three.
struct State {
    std::vector<Delivery> deliveries;
    std::vector<std::string> calls;  // "entry:instance"
    std::vector<Directive> directives;
    std::vector<int> status_at_call;
    std::vector<int> terminate_at_call;
    std::function<void(qz_module_t *, qz_event_t *)> on_event;
};

inline State &state()
{
    static State s;
    return s;
}

inline void reset()
{
    // on_event goes too, so a hook has to be set again after a reset.
    state() = State();
}

inline void note(const char *entry, qz_module_t *m)
{
    state().calls.push_back(std::string(entry) + ":" + m->name);
    state().status_at_call.push_back(qz_module_get_status(m));
    state().terminate_at_call.push_back(is_brolk_terminate_req());
}

inline int config(qz_module_t *m)
{
    note("config", m);
    // The directives are recorded in a pass of their own, so the list is complete before a Fail
    // directive is reported.
    for (qz_directive_t *d = m->directives; d != nullptr; d = d->next)
        state().directives.push_back({d->directive, d->args, d->cfgfile != nullptr ? d->cfgfile : "", d->line});
    for (qz_directive_t *d = m->directives; d != nullptr; d = d->next)
        if (!qz_module_common_keyword(d->directive) && std::string(d->directive) == "Fail")
            QZ_CONF_ERROR(d, "probe refuses '%s'", d->args);
    return 7;
}
inline void init(qz_module_t *m)
{
    note("init", m);
}
inline void start(qz_module_t *m)
{
    note("start", m);
}
inline void stop(qz_module_t *m)
{
    note("stop", m);
}
inline void pause(qz_module_t *m)
{
    note("pause", m);
}
inline void resume(qz_module_t *m)
{
    note("resume", m);
}
inline void shutdown(qz_module_t *m)
{
    note("shutdown", m);
}

inline void event(qz_module_t *m, qz_event_t *ev)
{
    // Recorded before the hook runs: the hook finds its own event as the last delivery, with the
    // status from before anything the hook does.
    state().deliveries.push_back(
        {m->name, ev->type, ev->subtype, ev->data, ev->time, apr_time_now(), qz_module_get_status(m)});
    if (state().on_event)
        state().on_event(m, ev);
}

inline void idle(qz_module_t *m)
{
    // The negated type tells a call of the idle callback from an event of that type that came
    // through event().
    state().deliveries.push_back(
        {m->name, -QZ_EVENT_TCP_IDLE_DETECT, 0, nullptr, 0, apr_time_now(), qz_module_get_status(m)});
}

inline const qz_module_descriptor_t *descriptor(int type, int api = QZ_API_VERSION)
{
    // Static storage keeps the pointer given to the host valid. The slot depends on output or not
    // and current API version or not, so the input, output and old probes do not overwrite one
    // another.
    static qz_module_descriptor_t d[2][2];
    qz_module_descriptor_t &r = d[type == QZ_MODULE_TYPE_OUTPUT][api == QZ_API_VERSION];
    r = qz_module_descriptor_t{
        .api_version = api,
        .type = type,
        .capability = nullptr,
        .config = config,
        .start = start,
        .stop = stop,
        .pause = pause,
        .resume = resume,
        .init = init,
        .shutdown = shutdown,
        .event = event,
        .reserved = nullptr,
        .exports = nullptr,
    };
    return &r;
}

/* "probe_in" and "probe_out" modules, and "probe_old" with API version 4. */
inline void register_all()
{
    qzhost_register_builtin("probe_in", descriptor(QZ_MODULE_TYPE_INPUT), idle);
    qzhost_register_builtin("probe_out", descriptor(QZ_MODULE_TYPE_OUTPUT), idle);
    qzhost_register_builtin("probe_old", descriptor(QZ_MODULE_TYPE_INPUT, 4), idle);
}

inline qz_event_t *post(qz_module_t *m, int type, int subtype, apr_interval_time_t delay = 0, int priority = 0,
                        void *data = nullptr)
{
    qz_event_t *ev = qz_event_new();
    ev->module = m;
    ev->type = type;
    ev->subtype = subtype;
    // A delay of 0 or less posts an undelayed event. The time is absolute: a delay of 500000 is
    // due half a second from now.
    ev->delayed = delay > 0;
    ev->time = apr_time_now() + delay;
    ev->priority = priority;
    ev->data = data;
    return qz_event_add(ev);
}

inline std::vector<int> subtypes()
{
    std::vector<int> v;
    for (const Delivery &d : state().deliveries)
        v.push_back(d.subtype);
    return v;
}

}  // namespace probe

#endif
