/* Small helpers for the libqz core tests. */
#ifndef QZ_TEST_CORE_HELPERS_H
#define QZ_TEST_CORE_HELPERS_H

#ifndef QZ_LOGMODULE
#define QZ_LOGMODULE 3
#endif
#include "qz/host.h"
#include "qz/qz.h"

#include <optional>
#include <string>

namespace qztest {

/* Runs f inside a daemon frame: the first message of what it raised, or
 * nothing when it returned normally. */
template <typename F>
std::optional<std::string> raised(F &&f)
{
    std::optional<std::string> msg;
    QZ_TRY
    {
        f();
    }
    QZ_CATCH(e)
    {
        msg = qz_exception_get_message(e, 0);
    }
    QZ_END_TRY;
    return msg;
}

/* The message of the configuration error f ended with, or nothing. */
template <typename F>
std::optional<std::string> conf_failed(F &&f)
{
    try {
        f();
    } catch (const qz::conf_error &err) {
        return std::string(err.message);
    }
    return std::nullopt;
}

/* Captures log lines for the lifetime of the object. */
class log_capture {
public:
    log_capture()
    {
        qzhost_log_clear();
        qzhost_log_capture(1);
    }
    ~log_capture()
    {
        qzhost_log_capture(0);
        qzhost_log_clear();
    }
    std::string text() const { return qzhost_log_captured(); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;
};

inline qz_directive_t directive(const char *keyword, char *args, const char *file = "test.conf", int line = 7)
{
    qz_directive_t d{};
    d.directive = const_cast<char *>(keyword);
    d.args = args;
    d.cfgfile = file;
    d.line = line;
    return d;
}

}  // namespace qztest

#endif
