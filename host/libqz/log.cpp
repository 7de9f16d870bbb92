/* Log lines, log capture for tests, assertions and panic. */
#define QZ_LOGMODULE 3
#include "internal.h"
#include "qz/host.h"

#include <apr_errno.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

// Turns printf-style calls into single log lines and writes them to a file or to stderr. A logging
// call stores its source number, checks the level against the global context, formats its text
// with qz_vformat and hands it to emit, which adds the time, level, module and tags. A panic skips
// the level check, goes straight to emit and then aborts. The open descriptor, its path and the
// capture buffer are shared between threads and guarded by g_log_mutex, while the module name is
// kept per thread.
struct qz_log_tag_t {
    qz_log_tag_t *next;
    std::string name;
    std::string value;
};

extern "C" QZ_API const size_t qz_logbuf_size = 8192;

namespace {

std::mutex g_log_mutex;
int g_log_fd = -1;       // the open log file, -1 for stderr
std::string g_log_path;  // the path g_log_fd was opened for
bool g_capture = false;
std::string g_captured;
std::atomic<int> g_assertion_failures{0};
// The log-source number of the last log call, for tests.
std::atomic<int> g_last_source{0};
// Only the pointer is kept, so the name must stay valid for as long as this thread may log under
// it.
thread_local const char *t_current_module = nullptr;

const char *level_word(int level)
{
    switch (level) {
    case QZ_LOGLEVEL_DEBUG:
        return "DEBUG";
    case QZ_LOGLEVEL_INFO:
        return "INFO";
    case QZ_LOGLEVEL_WARNING:
        return "WARNING";
    default:
        return "ERROR";
    }
}

// Loops because write may take only part of the data. An interrupted call is retried; on another
// error the rest of the line is dropped, since the logger has nowhere to report it.
void write_all(int fd, const std::string &s)
{
    const char *p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Picks the destination the global context names; reopens when it changed.
int log_fd_locked(const char *path)
{
    // No configured path means stderr. A file still open from an earlier setting is closed first,
    // so that a later return to the same path opens it afresh.
    if (path == nullptr || path[0] == '\0') {
        if (g_log_fd >= 0) {
            close(g_log_fd);
            g_log_fd = -1;
            g_log_path.clear();
        }
        return STDERR_FILENO;
    }
    if (g_log_fd >= 0 && g_log_path == path)
        return g_log_fd;
    if (g_log_fd >= 0)
        close(g_log_fd);
    g_log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // After a failed open the stored path is empty and the descriptor is -1, so the next line
    // tries the open again and this one goes to stderr.
    g_log_path = g_log_fd >= 0 ? path : "";
    return g_log_fd >= 0 ? g_log_fd : STDERR_FILENO;
}

bool level_enabled(int level)
{
    // Levels grow with severity: a message passes when it is at least as severe as the configured
    // threshold.
    return level >= qz_ctx_get()->loglevel;
}

void emit(int level, const std::string &text, const qz_log_tag_t *tags)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);

    std::string line;
    line.reserve(text.size() + 64);
    line += stamp;
    line += ' ';
    line += level_word(level);
    line += ' ';
    if (t_current_module != nullptr) {
        line += '[';
        line += t_current_module;
        line += "] ";
    }
    // One record per line: embedded line breaks would split it.
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    // Tags follow the text as name="value", with quotes and backslashes escaped so that the end of
    // a value can be found: the value a"b is written as "a\"b".
    for (const qz_log_tag_t *t = tags; t != nullptr; t = t->next) {
        line += ' ';
        line += t->name;
        line += "=\"";
        for (char c : t->value) {
            if (c == '"' || c == '\\')
                line += '\\';
            line += (c == '\n' || c == '\r') ? ' ' : c;
        }
        line += '"';
    }
    line += '\n';

    const char *path = qz_ctx_get()->logfile;
    // The lock covers both choosing the descriptor and writing to it. Without it another thread
    // could close the file in between, or mix its line into this one.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    write_all(log_fd_locked(path), line);
    if (g_capture)
        g_captured += line;
}

void free_tags(qz_log_tag_t *tags)
{
    while (tags != nullptr) {
        qz_log_tag_t *next = tags->next;
        delete tags;
        tags = next;
    }
}

}  // namespace

// Formats into a stack buffer first and allocates only for longer results. A null format or a
// formatting error gives an empty string.
std::string qz_vformat(const char *fmt, va_list ap)
{
    if (fmt == nullptr)
        return std::string();
    va_list ap2;
    // The first pass consumes the copy, because a va_list cannot be read twice and ap is still
    // needed if the text turns out too long.
    va_copy(ap2, ap);
    char small[512];
    int n = vsnprintf(small, sizeof(small), fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof(small))
        return std::string(small, static_cast<size_t>(n));
    // The extra byte holds the terminator vsnprintf writes and is cut off afterwards: for n = 600
    // the string has 601 bytes, then 600.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string qz_format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = qz_vformat(fmt, ap);
    va_end(ap);
    return s;
}

void qz_log_set_current_module(const char *name)
{
    t_current_module = name;
}

const char *qz_log_current_module(void)
{
    return t_current_module;
}

extern "C" {

void qz_logv(int flags, int level, int logsource, const char *fmt, va_list ap)
{
    (void)flags;
    // Stored before the level check, so a message that is filtered out still shows up in
    // qzhost_log_last_source.
    g_last_source.store(logsource);
    if (!level_enabled(level))
        return;
    emit(level, qz_vformat(fmt, ap), nullptr);
}

void qz_log(int flags, int level, int logsource, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qz_logv(flags, level, logsource, fmt, ap);
    va_end(ap);
}

char *qz_strerror(apr_status_t status, char *buf, size_t bufsize)
{
    if (buf == nullptr || bufsize == 0)
        return buf;
    return apr_strerror(status, buf, bufsize);
}

void qz_log_aprerror(apr_status_t status, int level, int logsource, const char *fmt, ...)
{
    g_last_source.store(logsource);
    if (!level_enabled(level))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    char buf[256];
    text += ": ";
    text += qz_strerror(status, buf, sizeof(buf));
    emit(level, text, nullptr);
}

// Builds a list from name and value pairs in argument order. A null name ends the arguments, and
// no value is read after it; a null value becomes an empty one. The list is meant for qz_log_tag,
// which frees it.
qz_log_tag_t *qz_log_tags(const char *name, const char *value, ...)
{
    qz_log_tag_t *first = nullptr;
    qz_log_tag_t **tail = &first;
    va_list ap;
    va_start(ap, value);
    while (name != nullptr) {
        auto *t = new qz_log_tag_t{nullptr, name, value != nullptr ? value : ""};
        *tail = t;
        tail = &t->next;
        name = va_arg(ap, const char *);
        if (name == nullptr)
            break;
        value = va_arg(ap, const char *);
    }
    va_end(ap);
    return first;
}

void qz_log_tag(qz_log_tag_t *tags, int flags, int level, int logsource, const char *fmt, ...)
{
    (void)flags;
    g_last_source.store(logsource);
    if (level_enabled(level)) {
        va_list ap;
        va_start(ap, fmt);
        std::string text = qz_vformat(fmt, ap);
        va_end(ap);
        emit(level, text, tags);
    }
    // Outside the level check on purpose: the list is consumed even when nothing is logged, so a
    // caller must not use or free it afterwards.
    free_tags(tags);
}

void qz_assertion_failed(int logsource, const char *file, int line, const char *func, const char *expr)
{
    // Counted apart from logging, so the counter rises even if the level hides the message. The
    // function then returns and the caller goes on.
    g_assertion_failures.fetch_add(1);
    qz_log(0, QZ_LOGLEVEL_ERROR, logsource, "assertion failed at %s:%d in %s(): %s", file != nullptr ? file : "?", line,
           func != nullptr ? func : "?", expr != nullptr ? expr : "");
}

void _qz_panic(const char *file, int line, const char *func, int logsource, const char *fmt, ...)
{
    (void)logsource;
    va_list ap;
    va_start(ap, fmt);
    std::string text = qz_vformat(fmt, ap);
    va_end(ap);
    // A panic is always written, whatever the level.
    emit(QZ_LOGLEVEL_ERROR,
         qz_format("PANIC at %s:%d in %s(): %s", file != nullptr ? file : "?", line, func != nullptr ? func : "?",
                   text.c_str()),
         nullptr);
    abort();
}

int qzhost_assertion_failures(void)
{
    return g_assertion_failures.load();
}

void qzhost_log_capture(int on)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Captured lines are still written to their usual destination. Switching capture off keeps the
    // text gathered so far; only qzhost_log_clear empties it.
    g_capture = on != 0;
}

const char *qzhost_log_captured(void)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The pointer leads into the live buffer and the lock ends with the return, so use it before
    // another line is captured or the buffer is cleared.
    return g_captured.c_str();
}

void qzhost_log_clear(void)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_captured.clear();
}

int qzhost_log_last_source(void)
{
    return g_last_source.load();
}

}  // extern "C"
