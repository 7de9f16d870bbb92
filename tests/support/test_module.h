// The descriptor of an in-process test module, built from a struct of static
// hooks, with the one event switch that every such module shares.
//
//   struct Hooks {
//       static constexpr int32_t type = QZ_MODULE_TYPE_INPUT;     // required
//       static int config(qz_module_t *);                        // required
//       static void start(qz_module_t *);                        // required
//       static void read(qz_module_t *, apr_socket_t *);         // required
//       static void reconnect(qz_module_t *);                    // optional: nothing
//       static void poll(qz_module_t *);                         // optional: qz_tcp_event_poll
//       static void write(qz_module_t *, apr_socket_t *);        // optional: qz_tcp_write
//       static void init(qz_module_t *);                         // optional: qz_module_pollset_init
//       static void stop(qz_module_t *);                         // optional: qz_tcp_socket_close_all
//       static void pause(qz_module_t *), resume(qz_module_t *), shutdown(qz_module_t *);  // optional
//   };
//   const qz_module_descriptor_t *d = qztest::module_descriptor<Hooks>();
//
// A disconnect event always goes to qz_tcp_socket_disconnect. An exception a
// hook raises is logged at the event, as a module's entry point would.
#pragma once

#include "qz/host.h"
#include "qz/tcp.h"

namespace qztest {

template <class M>
struct TestModule {
    static void event(qz_module_t *m, qz_event_t *ev)
    {
        auto *sock = static_cast<apr_socket_t *>(ev->data);
        QZ_TRY
        {
            switch (ev->type) {
            case QZ_EVENT_POLL:
                if constexpr (requires { M::poll(m); })
                    M::poll(m);
                else
                    qz_tcp_event_poll(m);
                break;
            case QZ_EVENT_READ:
                M::read(m, sock);
                break;
            case QZ_EVENT_WRITE:
                if constexpr (requires { M::write(m, sock); })
                    M::write(m, sock);
                else
                    qz_tcp_write(m, sock, 0);
                break;
            case QZ_EVENT_RECONNECT:
                if constexpr (requires { M::reconnect(m); })
                    M::reconnect(m);
                break;
            case QZ_EVENT_DISCONNECT:
                qz_tcp_socket_disconnect(m, sock, 0);
                break;
            default:
                break;
            }
        }
        QZ_CATCH(e)
        {
            qz_log_exception(3, e, NULL);
        }
        QZ_END_TRY;
    }

    static void init(qz_module_t *m)
    {
        if constexpr (requires { M::init(m); })
            M::init(m);
        else
            qz_module_pollset_init(m);
    }
    static void stop(qz_module_t *m)
    {
        if constexpr (requires { M::stop(m); })
            M::stop(m);
        else
            qz_tcp_socket_close_all(m);
    }

    static constexpr qz_module_func_t pause()
    {
        if constexpr (requires(qz_module_t * m) { M::pause(m); })
            return M::pause;
        else
            return nullptr;
    }
    static constexpr qz_module_func_t resume()
    {
        if constexpr (requires(qz_module_t * m) { M::resume(m); })
            return M::resume;
        else
            return nullptr;
    }
    static constexpr qz_module_func_t shutdown()
    {
        if constexpr (requires(qz_module_t * m) { M::shutdown(m); })
            return M::shutdown;
        else
            return nullptr;
    }
};

template <class M>
const qz_module_descriptor_t *module_descriptor()
{
    using T = TestModule<M>;
    static const qz_module_descriptor_t d = {
        .api_version = QZ_API_VERSION,
        .type = M::type,
        .capability = nullptr,
        .config = M::config,
        .start = M::start,
        .stop = T::stop,
        .pause = T::pause(),
        .resume = T::resume(),
        .init = T::init,
        .shutdown = T::shutdown(),
        .event = T::event,
        .reserved = nullptr,
        .exports = nullptr,
    };
    return &d;
}

}  // namespace qztest
