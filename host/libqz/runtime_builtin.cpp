/* Built-in modules, so that any plug-in runs alone: im_lines reads lines of a
 * file or standard input, om_jsonl writes records as JSON lines. */
#define QZ_LOGMODULE 3
#include "runtime.h"

#include <apr_strings.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qzrt {
namespace {

// The event handlers look at the event's type and not at its subtype, so both values lead to the
// module's one read or write routine.
constexpr int kSubtypeRead = 1;
constexpr int kSubtypeRetry = 2;
// Intervals are in microseconds: this one is 50 ms, the retry below one second.
constexpr apr_interval_time_t kWaitForInput = 50 * 1000;
constexpr apr_interval_time_t kWriteRetry = APR_USEC_PER_SEC;
// What om_jsonl keeps in memory for qzhost_sink_output.
constexpr size_t kSinkLimit = 16u * 1024u * 1024u;

struct FileConf {
    char *path;
    int fd;
    int is_std; /* standard input or output: not ours to close */
    // Set at the end of the input and also after a read error; nothing clears it, so a later start
    // or resume does not read again.
    int eof;
    // Set while om_jsonl cannot write, so that one lasting failure is logged once and not at each
    // retry.
    int failed;
};

// Runs when the module's pool is cleaned up. The -1 makes lines_read and jsonl_write return early
// should they still be called.
apr_status_t close_fd(void *data)
{
    auto *conf = static_cast<FileConf *>(data);
    if (conf->fd >= 0 && !conf->is_std)
        close(conf->fd);
    conf->fd = -1;
    return APR_SUCCESS;
}

FileConf *file_config(qz_module_t *module, bool required)
{
    auto *conf = static_cast<FileConf *>(apr_pcalloc(module->pool, sizeof(FileConf)));
    // The zeroed memory would otherwise name descriptor 0, which is standard input.
    conf->fd = -1;
    const qz_directive_t *file = nullptr;
    for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
        if (qz_module_common_keyword(d->directive))
            continue;
        if (strcasecmp(d->directive, "File") == 0) {
            if (file != nullptr)
                QZ_CONF_ERROR(d, "'File' is already defined");
            file = d;
            conf->path = qz_cfg_unquote_string(d->args, module->pool);
            if (conf->path[0] == '\0')
                QZ_CONF_ERROR(d, "'File' needs a path");
        } else {
            QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
        }
    }
    // When the file is not required, path stays NULL, and jsonl_config takes that as standard
    // output.
    if (file == nullptr && required)
        QZ_CONF_ERROR(module->directives, "'File' is required for module %s", module->name);
    module->config = conf;
    // The cleanup gets the struct and looks at fd only when it runs, so it also closes the
    // descriptor that the caller opens after this.
    apr_pool_cleanup_register(module->pool, conf, close_fd, apr_pool_cleanup_null);
    return conf;
}

void post_module_event(qz_module_t *module, int subtype, apr_interval_time_t delay)
{
    qz_event_t *ev = qz_event_new();
    ev->module = module;
    ev->type = QZ_EVENT_MODULE;
    ev->subtype = subtype;
    ev->delayed = delay > 0 ? 1 : 0;
    ev->time = apr_time_now() + delay;
    ev->priority = module->priority;
    qz_event_add(ev);
}

// ---- im_lines ----

int lines_config(qz_module_t *module)
{
    FileConf *conf = file_config(module, true);
    if (strcmp(conf->path, "-") == 0) {
        conf->fd = STDIN_FILENO;
        conf->is_std = 1;
    } else {
        // Opened while configuring, so a wrong path is reported as a configuration error at the
        // File directive.
        conf->fd = open(conf->path, O_RDONLY | O_CLOEXEC);
        if (conf->fd < 0)
            QZ_CONF_ERROR(qz_cfg_get_directive(module->directives, "File"), "cannot open '%s': %s", conf->path,
                          strerror(errno));
    }
    return TRUE;
}

void lines_start(qz_module_t *module)
{
    if (!static_cast<FileConf *>(module->config)->eof)
        post_module_event(module, kSubtypeRead, 0);
}

// The file stays open (its pool closes it): a stopped instance may start again.
void lines_stop(qz_module_t *module)
{
    qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
}

// Reading is a chain in which each lines_read posts the event for the next. Removing the waiting
// event breaks the chain, and lines_resume begins a new one.
void lines_pause(qz_module_t *module)
{
    qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
}

void lines_resume(qz_module_t *module)
{
    auto *conf = static_cast<FileConf *>(module->config);
    if (!conf->eof)
        post_module_event(module, kSubtypeRead, 0);
}

// For text without a line feed: the end of the input, or a piece of an overlong line. The caller
// clears the buffer afterwards.
void hand_over(qz_module_t *module, const char *text, size_t len)
{
    qz_record_t *record = qz_record_new_raw(text, len);
    qz_module_add_record_input(module, nullptr, record);
}

// One chunk of the file per event, so the loop stays free for the others.
void lines_read(qz_module_t *module)
{
    auto *conf = static_cast<FileConf *>(module->config);
    // Returning without posting an event ends the chain; starting or resuming the module begins it
    // again.
    if (conf->fd < 0 || conf->eof || qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING)
        return;
    qz_module_input_t *in = &module->input;
    if (in->buflen == 0)
        in->bufstart = 0;
    // Moves the unfinished line to the front to make room behind it. With a buffer of 100, 30
    // bytes at offset 60 move to 0, and the read may then take 70. The ranges can overlap, hence
    // memmove.
    if (in->bufstart > 0) {
        memmove(in->buf, in->buf + in->bufstart, in->buflen);
        in->bufstart = 0;
    }
    if (conf->is_std) {
        // A pipe or terminal: read only what is there.
        struct pollfd pfd = {conf->fd, POLLIN, 0};
        // A timeout of zero only asks, so the loop is not blocked in read. At a closed pipe poll
        // reports the descriptor, and the read then finds the end.
        if (poll(&pfd, 1, 0) <= 0) {
            post_module_event(module, kSubtypeRead, kWaitForInput);
            return;
        }
    }
    // There is room for at least one byte, because a full buffer is emptied at the end of each
    // round. A read of zero bytes would return 0 and pass for the end of the file.
    ssize_t n = read(conf->fd, in->buf + in->buflen, in->bufsize - in->buflen);
    if (n < 0) {
        // Nothing is lost in these cases, so the read is tried again; any other error ends this
        // input for good.
        if (errno == EINTR || errno == EAGAIN) {
            post_module_event(module, kSubtypeRead, kWaitForInput);
            return;
        }
        QZ_LOG_ERROR("im_lines %s: cannot read '%s': %s", module->name, conf->path, strerror(errno));
        conf->eof = 1;
        return;
    }
    if (n == 0) {
        // The last line may lack its line feed: it is a line all the same.
        if (in->buflen > 0)
            hand_over(module, in->buf + in->bufstart, in->buflen);
        in->buflen = 0;
        in->bufstart = 0;
        // No further event is posted, so lines added to the file later are not read.
        conf->eof = 1;
        QZ_LOG_DEBUG("im_lines %s: end of '%s'", module->name, conf->path);
        return;
    }
    in->buflen += static_cast<uint32_t>(n);
    // Takes the lines out of the buffer one by one; what remains is the start of a line that the
    // next chunk continues.
    while (qz_record_t *record = reader_line(in, nullptr))
        qz_module_add_record_input(module, in, record);
    // Only a buffer filled from its first byte has no room left to grow. With a buffer of 10
    // bytes, a line of 25 leaves as 10, 10 and 5.
    if (in->bufstart == 0 && in->buflen == in->bufsize) {
        // A line longer than the buffer goes out in pieces rather than being lost.
        QZ_LOG_WARNING("im_lines %s: a line of '%s' is longer than %u bytes; it is split", module->name, conf->path,
                       in->bufsize);
        hand_over(module, in->buf, in->buflen);
        in->buflen = 0;
    }
    post_module_event(module, kSubtypeRead, 0);
}

void lines_event(qz_module_t *module, qz_event_t *event)
{
    if (event->type == QZ_EVENT_MODULE)
        lines_read(module);
    else
        QZ_PANIC("invalid event type: %d", event->type);
}

const qz_module_descriptor_t g_lines = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = lines_config,
    .start = lines_start,
    .stop = lines_stop,
    .pause = lines_pause,
    .resume = lines_resume,
    .init = nullptr,
    .shutdown = nullptr,
    .event = lines_event,
    .reserved = nullptr,
    .exports = nullptr,
};

// ---- om_jsonl ----

int jsonl_config(qz_module_t *module)
{
    FileConf *conf = file_config(module, false);
    if (conf->path == nullptr || strcmp(conf->path, "-") == 0) {
        conf->fd = STDOUT_FILENO;
        conf->is_std = 1;
        // Replaces the path only after the tests above; from here on it serves as the name in
        // error messages.
        conf->path = apr_pstrdup(module->pool, "standard output");
    } else {
        // Appending keeps what the file already holds, and the mode applies only when the file is
        // created.
        conf->fd = open(conf->path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (conf->fd < 0)
            QZ_CONF_ERROR(qz_cfg_get_directive(module->directives, "File"), "cannot open '%s': %s", conf->path,
                          strerror(errno));
    }
    return TRUE;
}

// Drops a waiting retry. The records not yet written stay in the queue.
void jsonl_stop(qz_module_t *module)
{
    qz_module_remove_events_by_type(module, QZ_EVENT_MODULE);
}

// write may take less than asked: of 100 bytes it may accept 60, and the loop sends the other 40.
// On failure errno is left for the caller's message.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// After the first line that does not fit, shorter ones are dropped too, so the text kept is an
// unbroken beginning of the output.
void keep_line(ModuleState *st, const std::string &line)
{
    if (st == nullptr || st->sink_truncated)
        return;
    if (st->sink.size() + line.size() > kSinkLimit) {
        st->sink_truncated = true;
        QZ_LOG_WARNING("om_jsonl %s: more than %zu bytes written; no more lines are kept in memory", st->module->name,
                       kSinkLimit);
        return;
    }
    st->sink += line;
}

void jsonl_write(qz_module_t *module)
{
    auto *conf = static_cast<FileConf *>(module->config);
    if (conf->fd < 0 || qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING)
        return;
    std::vector<qz_record_t *> batch;
    // The batch is collected before anything is removed, because each peek continues from the
    // record before it, which must still be queued.
    for (qz_record_t *r = qz_module_logqueue_peek_batch_record(module, nullptr); r != nullptr;
         r = qz_module_logqueue_peek_batch_record(module, r))
        batch.push_back(r);
    ModuleState *st = state_of(module);
    for (qz_record_t *r : batch) {
        qz_string_t *json = qz_record_to_json_line(r);
        std::string line(json->buf, json->len);
        qz_string_free(json);
        line += '\n';
        if (!write_all(conf->fd, line.data(), line.size())) {
            // The record stays queued and is written again later.
            if (!conf->failed)
                QZ_LOG_ERROR("om_jsonl %s: cannot write to %s: %s", module->name, conf->path, strerror(errno));
            conf->failed = 1;
            // Returning here also leaves the later records of the batch queued, so their order is
            // kept when the retry comes.
            post_module_event(module, kSubtypeRetry, kWriteRetry);
            return;
        }
        conf->failed = 0;
        keep_line(st, line);
        // Removed only once written, and removed before it is freed, so the queue never holds a
        // pointer to a freed record.
        qz_module_logqueue_remove(module, r);
        qz_record_free(r);
    }
    // Asks for another round after each batch that was not empty. The round that finds nothing
    // queued ends the chain.
    if (!batch.empty())
        qz_module_data_available(module);  // more than one batch was waiting
}

void jsonl_event(qz_module_t *module, qz_event_t *event)
{
    if (event->type == QZ_EVENT_DATA_AVAILABLE || event->type == QZ_EVENT_MODULE)
        jsonl_write(module);
    else
        QZ_PANIC("invalid event type: %d", event->type);
}

// While the module is paused, jsonl_write returns without posting anything, so writing has to be
// set going again here.
void jsonl_resume(qz_module_t *module)
{
    qz_module_data_available(module);
}

const qz_module_descriptor_t g_jsonl = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_OUTPUT,
    .capability = nullptr,
    .config = jsonl_config,
    .start = nullptr,
    .stop = jsonl_stop,
    .pause = nullptr,
    .resume = jsonl_resume,
    .init = nullptr,
    .shutdown = nullptr,
    .event = jsonl_event,
    .reserved = nullptr,
    .exports = nullptr,
};

}  // namespace

// Only addresses are handed over; the descriptors are at namespace scope and last as long as the
// program.
void register_host_builtins(void)
{
    qzhost_register_builtin("im_lines", &g_lines, nullptr);
    qzhost_register_builtin("om_jsonl", &g_jsonl, nullptr);
}

}  // namespace qzrt
