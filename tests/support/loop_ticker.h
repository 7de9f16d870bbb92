/*
 * A built-in input for tests and benchmarks that share the daemon's loop with
 * another module: it wants the loop every millisecond and keeps the longest
 * it waited past its time. One instance at a time.
 *
 *   qzhost_register_builtin("ticker", qztest::LoopTicker::Descriptor(), nullptr);
 *   ... <Input tick> Module ticker </Input> ...
 *   qztest::LoopTicker::longest = 0;  ...  qztest::LoopTicker::longest
 */
#pragma once

#include <algorithm>

#include "qz/qz.h"

namespace qztest {

struct LoopTicker {
    static inline qz_event_t *pending = nullptr;
    static inline apr_interval_time_t longest = 0; /* µs */

    static void Post(qz_module_t *module)
    {
        qz_event_t *ev = qz_event_new();
        ev->module = module;
        ev->type = QZ_EVENT_READ;
        ev->delayed = 1;
        ev->time = apr_time_now() + 1000;
        ev->priority = module->priority;
        pending = qz_event_add(ev);
    }
    static int Config(qz_module_t *) { return TRUE; }
    static void Start(qz_module_t *module)
    {
        longest = 0;
        Post(module);
    }
    static void Stop(qz_module_t *)
    {
        if (pending != nullptr) {
            qz_event_remove(pending);
            qz_event_free(pending);
            pending = nullptr;
        }
    }
    static void Nothing(qz_module_t *) {}
    static void Event(qz_module_t *module, qz_event_t *event)
    {
        longest = std::max(longest, apr_time_now() - event->time);
        pending = nullptr;
        Post(module);
    }
    static const qz_module_descriptor_t *Descriptor()
    {
        static const qz_module_descriptor_t d = {
            .api_version = QZ_API_VERSION,
            .type = QZ_MODULE_TYPE_INPUT,
            .capability = nullptr,
            .config = Config,
            .start = Start,
            .stop = Stop,
            .pause = Nothing,
            .resume = Nothing,
            .init = nullptr,
            .shutdown = nullptr,
            .event = Event,
            .reserved = nullptr,
            .exports = nullptr,
        };
        return &d;
    }
};

}  // namespace qztest
