/*
 * The guards of the plug-ins' entry points, exported procedures and
 * functions, and event handlers: no C++ exception reaches the daemon.
 *
 * C++ only: C files that include this see nothing.
 */
#ifndef QZ_GUARD_H
#define QZ_GUARD_H

#ifdef __cplusplus

#include <cstdio>
#include <exception>

#include "qz/qz.h"

namespace qz {

/* Runs body for a daemon call whose failure the module falls back from by
 * itself. A daemon exception is logged with what before its messages, a
 * standard exception with its what(), anything else as an unknown failure;
 * the result is then false, true when body returned. A configuration error
 * goes on: the host ends the configuration with it. */
template <typename F>
bool entry_guard(int logsource, const char *what, F &&body)
{
    try {
        QZ_TRY
        {
            body();
            return true;
        }
        QZ_CATCH(e)
        {
            qz_log_exception(logsource, e, "%s:", what);
        }
        QZ_END_TRY;
    } catch (const conf_error &) {
        throw;
    } catch (const std::exception &ex) {
        qz_log(0, QZ_LOGLEVEL_ERROR, logsource, "%s: %s", what, ex.what());
    } catch (...) {
        qz_log(0, QZ_LOGLEVEL_ERROR, logsource, "%s: unknown exception", what);
    }
    return false;
}

/* Runs body for a daemon call whose caller takes daemon exceptions (a
 * procedure or function of the language, a configuration step): those and
 * configuration errors go on as they are, a standard exception or anything
 * else goes on as a daemon exception with what before its text. With no
 * handler installed that is "FATAL: Uncaught exception.", as for any other
 * daemon exception. */
template <typename F>
void raising_guard(int logsource, const char *what, F &&body)
{
    char text[512] = "unknown exception";
    try {
        body();
        return;
    } catch (const exception_box &) {
        throw;
    } catch (const conf_error &) {
        throw;
    } catch (const std::exception &ex) {
        std::snprintf(text, sizeof(text), "%s", ex.what());
    } catch (...) {
    }
    qz_exception_throw_new(logsource, nullptr, __FILE__, __LINE__, what, 0, "%s: %s", what, text);
}

}  // namespace qz

#endif /* __cplusplus */

#endif /* QZ_GUARD_H */
