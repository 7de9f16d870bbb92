/* A tiny plug-in for the host tests: daemon exceptions across the plug-in boundary. */
#define QZ_LOGMODULE 3
#include "qz/qz.h"

namespace {

// The subtype given here is what thrower_event later switches on. The event takes its priority
// from the module, and the function keeps no pointer to it after qz_event_add.
void post(qz_module_t *m, int type, int subtype)
{
    qz_event_t *ev = qz_event_new();
    ev->module = m;
    ev->type = type;
    ev->subtype = subtype;
    ev->priority = m->priority;
    qz_event_add(ev);
}

// Subtype 1 lets an exception escape, 2 raises and catches one inside the plug-in, and 3 lands in
// the default branch, so its log line shows that events still arrive after the escape.
void thrower_start(qz_module_t *m)
{
    post(m, QZ_EVENT_MODULE, 1);
    post(m, QZ_EVENT_MODULE, 2);
    post(m, QZ_EVENT_TCP_IDLE_DETECT, 0);
    post(m, QZ_EVENT_MODULE, 3);
}

void thrower_event(qz_module_t *m, qz_event_t *ev)
{
    switch (ev->subtype) {
    case 1:
        // Nobody in the plug-in catches this: the host's frame must.
        QZ_THROW(APR_EGENERAL, "thrown in plug-in %s", m->name);
    // The throw above leaves the function, so no break is needed before this label. The letter in
    // "12x" makes the integer conversion raise before the error line is reached.
    case 2:
        // Raised inside libqz, caught here.
        QZ_TRY
        {
            qz_value_t *v = qz_value_from_string("12x", QZ_VALUE_TYPE_INTEGER);
            qz_value_free(v);
            QZ_LOG_ERROR("plug-in: no exception");
        }
        QZ_CATCH(e)
        {
            QZ_LOG_INFO("plug-in caught: %s", qz_exception_get_message(e, 0));
        }
        QZ_END_TRY;
        break;
    default:
        QZ_LOG_INFO("plug-in still runs");
        break;
    }
}

}  // namespace

extern "C" {

QZ_EXPORT qz_module_descriptor_t qz_rt_thrower_module = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = nullptr,
    .start = thrower_start,
    .stop = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .init = nullptr,
    .shutdown = nullptr,
    .event = thrower_event,
    .reserved = nullptr,
    .exports = nullptr,
};

// C linkage keeps the symbol unmangled, so it can be found by its plain name; the descriptor above
// does not list it.
QZ_EXPORT void qz_event_tcp_idle_detect(qz_module_t *m)
{
    QZ_LOG_INFO("plug-in idle handler for %s", m->name);
}

}  // extern "C"
