/* The daemon's exceptions, carried by C++ exceptions. The type information of
 * exception_box and conf_error lives here (their key functions), so a throw in
 * one plug-in is caught in the host or in another plug-in. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace qz {

// Carries the daemon's C-style exception records on C++ exceptions, with a separate context for
// each thread. A throw fills a qz_exception_t, stores it in the thread's context and throws a copy
// inside an exception_box. Frame enter and leave must be called in pairs: they count the open
// frames, and a throw with no open frame is logged and ends in a panic. The same counting tells a
// normal exit, which clears the caught flag, from unwinding, which keeps it. Logging flattens a
// record and its messages into one line.
exception_box::exception_box()
{
    memset(&e, 0, sizeof(e));
}

exception_box::exception_box(const exception_box &other)
{
    memcpy(&e, &other.e, sizeof(e));
}

exception_box &exception_box::operator=(const exception_box &other)
{
    if (this != &other)
        memcpy(&e, &other.e, sizeof(e));
    return *this;
}

exception_box::~exception_box() = default;

conf_error::conf_error() : line(0)
{
    message[0] = '\0';
    file[0] = '\0';
}

conf_error::conf_error(const conf_error &other) : line(other.line)
{
    memcpy(message, other.message, sizeof(message));
    memcpy(file, other.file, sizeof(file));
}

conf_error::~conf_error() = default;

}  // namespace qz

namespace {

struct thread_state {
    qz_exception_context_t ctx{};
    // Exceptions in flight when each frame was entered: a frame left with
    // more in flight is being unwound, not left on its normal path.
    std::vector<int> uncaught_at_enter;
};

thread_local thread_state t_state;

// Cuts text that does not fit to size - 1 characters plus the terminator, and turns NULL into an
// empty string. size must be at least 1.
void copy_text(char *dst, size_t size, const char *src)
{
    if (src == nullptr) {
        dst[0] = '\0';
        return;
    }
    snprintf(dst, size, "%s", src);
}

void add_message(qz_exception_t *e, const std::string &text)
{
    // Keep the thrown text; once full, the newest message replaces the last.
    int slot = e->num_msg < QZ_EXCEPTION_MAX_MSGS ? e->num_msg++ : QZ_EXCEPTION_MAX_MSGS - 1;
    copy_text(e->msg[slot], QZ_EXCEPTION_MSG_LEN, text.c_str());
}

}  // namespace

extern "C" {

qz_exception_context_t *qz_get_exception_context(void)
{
    return &t_state.ctx;
}

// file and func are kept as bare pointers, so they must outlive the exception, as __FILE__ and
// __func__ do; expr and the message are copied.
void qz_exception_init(qz_exception_t *e, const char *expr, const char *file, int line, const char *func,
                       apr_status_t status, const char *fmt, ...)
{
    memset(e, 0, sizeof(*e));
    va_list ap;
    va_start(ap, fmt);
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    copy_text(e->msg[0], QZ_EXCEPTION_MSG_LEN, text.c_str());
    e->num_msg = 1;
    e->file = file;
    e->line = line;
    e->func = func;
    e->status = status;
    copy_text(e->expr, sizeof(e->expr), expr);
    e->logsource = QZ_LOGMODULE;
}

void qz_exception_throw(int logsource, const qz_exception_t *e)
{
    // e may be the context's own copy or live in a box being unwound.
    qz::exception_box box;
    memcpy(&box.e, e, sizeof(box.e));
    box.e.logsource = logsource;
    qz_exception_context_t *ctx = &t_state.ctx;
    // Without an open frame there is nobody to catch the box, so the record is logged here while
    // its details are still at hand.
    if (ctx->depth <= 0) {
        qz_log_exception(logsource, &box.e, "FATAL: Uncaught exception.");
        _qz_panic(__FILE__, __LINE__, __func__, logsource, "aborting.");
    }
    ctx->caught = 1;
    // The context gets its own copy, so the record can still be read through
    // qz_get_exception_context() apart from the box in flight.
    memcpy(&ctx->exception, &box.e, sizeof(ctx->exception));
    throw box;
}

void qz_exception_throw_new(int logsource, const char *expr, const char *file, int line, const char *func,
                            apr_status_t status, const char *fmt, ...)
{
    qz_exception_t e;
    // Variable arguments cannot be passed on to another variadic function, so the record is set up
    // with an empty message and msg[0] is filled from the real format below.
    qz_exception_init(&e, expr, file, line, func, status, "%s", "");
    va_list ap;
    va_start(ap, fmt);
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    copy_text(e.msg[0], QZ_EXCEPTION_MSG_LEN, text.c_str());
    qz_exception_throw(logsource, &e);
}

// Works on a copy, so the caller's record keeps its messages. The place and log source of the
// first throw are kept, and a NULL fmt adds no message.
void qz_exception_rethrow(const qz_exception_t *e, const char *file, int line, const char *func, const char *fmt, ...)
{
    (void)file;
    (void)line;
    (void)func;
    qz_exception_t copy;
    memcpy(&copy, e, sizeof(copy));
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        std::string text = qz_vformat(fmt, ap);
        va_end(ap);
        add_message(&copy, text);
    }
    qz_exception_throw(copy.logsource, &copy);
}

const char *qz_exception_get_message(const qz_exception_t *e, int index)
{
    if (e == nullptr || index < 0 || index >= e->num_msg || index >= QZ_EXCEPTION_MAX_MSGS)
        return nullptr;
    return e->msg[index];
}

// With prefix "P", messages "a" and "b", and a status set, the line reads "P a; b: status text (at
// file:line in func())". Empty messages are skipped.
void qz_log_exception(int logsource, const qz_exception_t *e, const char *fmt, ...)
{
    std::string line;
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        line = qz_vformat(fmt, ap);
        va_end(ap);
    }
    if (e == nullptr) {
        qz_log(0, QZ_LOGLEVEL_ERROR, logsource, "%s", line.c_str());
        return;
    }
    int n = e->num_msg < QZ_EXCEPTION_MAX_MSGS ? e->num_msg : QZ_EXCEPTION_MAX_MSGS;
    for (int i = 0; i < n; i++) {
        if (e->msg[i][0] == '\0')
            continue;
        if (!line.empty())
            line += i == 0 ? " " : "; ";
        line.append(e->msg[i], strnlen(e->msg[i], QZ_EXCEPTION_MSG_LEN));
    }
    if (e->status != APR_SUCCESS) {
        char buf[256];
        line += ": ";
        line += qz_strerror(e->status, buf, sizeof(buf));
    }
    if (e->file != nullptr) {
        line += qz_format(" (at %s:%d", e->file, e->line);
        if (e->func != nullptr)
            line += qz_format(" in %s()", e->func);
        line += ')';
    }
    qz_log(0, QZ_LOGLEVEL_ERROR, logsource, "%s", line.c_str());
}

void qz_exception_frame_enter(void)
{
    // Pushed before depth goes up, so a failed allocation here leaves the depth as it was.
    t_state.uncaught_at_enter.push_back(std::uncaught_exceptions());
    t_state.ctx.depth++;
}

void qz_exception_frame_leave(void)
{
    int at_enter = 0;
    if (!t_state.uncaught_at_enter.empty()) {
        at_enter = t_state.uncaught_at_enter.back();
        t_state.uncaught_at_enter.pop_back();
    }
    if (t_state.ctx.depth > 0)
        t_state.ctx.depth--;
    // Entered with 0 in flight and left by a throw, the count is 1 > 0 and the flag stays for the
    // outer frame; left normally, 0 <= 0 clears it.
    if (std::uncaught_exceptions() <= at_enter)
        t_state.ctx.caught = 0;
}

}  // extern "C"
